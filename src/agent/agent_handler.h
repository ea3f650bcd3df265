#pragma once

#include <atomic>
#include <string>

#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUdpSocket>
#include <QWaitCondition>

#include "agent_status.h"
#include "registration_request.h"

class AgentProcess;
class QNetworkAccessManager;
class QNetworkRequest;

/**
 * Supervises the companion agent: where it lives on disk, installing a downloaded package,
 * starting it on a free local port, restarting it, and its local REST API. Created on a host
 * thread, then moved to the engine's worker thread, where all its slots run. The public
 * operations are called directly from host threads.
 */
class AgentHandler: public QObject
{
    Q_OBJECT

public:
    /** Works out its directories and starts an installed agent, on the constructing thread. */
    explicit AgentHandler(std::string deviceId = {}, std::string homeDir = {});
    ~AgentHandler() override;

    /** Any thread; returns at once. Starts a download if none runs and the agent is missing
     * (or force is set). */
    void downloadAgent(bool force);

    /** Host threads only (blocks on the worker thread). Fills status; ok false when unreachable. */
    void getAgentStatus(AgentStatus& status);

    /**
     * Host threads only. Waits for a running download, then registers or removes the system
     * through the agent. Returns 0 on success, else a failure code with userMessage set.
     */
    int registerAgent(const RegistrationRequest& request, std::string& userMessage);

    QString baseDir() const { return m_baseDir; }
    /** Where the agent's standard output and error go. */
    QString agentLogPath() const;
    QString packagePath() const { return m_packagePath; }
    QString agentPath() const { return m_agentPath; }
    /** Any thread. */
    std::string lastError() const;
    bool isAgentRunning() const { return m_agentRunning.load(); }
    int agentPort() const { return m_agentPort.load(); }
    int mediaServerPort() const { return m_mediaServerPort.load(); }
    /** Any thread. Abnormal ends since the last update exit or reinstall. */
    int restartCount() const { return m_restartCount.load(); }
    /** Lets supervision tests reach the restart limit without a thousand real crashes. */
    void setRestartCount(int count) { m_restartCount = count; }

protected:
    /** Every timer event pings the agent, whatever the timer. */
    void timerEvent(QTimerEvent* event) override;

private slots:
    void downloadAgentPriv();
    void onDownloadAgentFinished(bool success);
    void installAndRunAgent();
    void handleAgentTermination(int exitCode, QProcess::ExitStatus exitStatus);
    void sendPingToAgent();
    void recvPongFromAgent();
    void setupDiscovery();
    void processDiscoveryDatagram();

private:
    void resolveDirectories(const QString& homeDir);
    void installWaitingPackage();
    bool findFreePort();
    void startAgentProcess();
    /** Waits up to the settle time for the agent to listen on its port; false if it does not. */
    bool waitUntilListening();
    void setLastError(const std::string& text);
    /** A request to the agent's REST API on 127.0.0.1, named to it as localhost:PORT. */
    QNetworkRequest agentRequest(const QString& path) const;
    /** Any thread. Whether the agent's own process tree holds the port that requests reach. */
    bool isPortHeldByAnother() const;

    QNetworkAccessManager* m_networkManager;
    QString m_deviceId;
    QString m_baseDir;
    QString m_packagePath;
    QString m_agentPath;
    QStringList m_pluginDirs; //< This build's directory and the sibling's, for stray agents.
    bool m_downloading = false;
    std::string m_lastError;
    QMutex m_mutex; //< Guards m_downloading.
    QWaitCondition m_downloadDone;
    AgentProcess* m_agentProcess = nullptr;
    std::atomic<int> m_agentPort{0};
    std::atomic<int> m_restartCount{0};
    QUdpSocket m_discoverySocket;
    std::atomic<int> m_mediaServerPort{7001};

    // Copies that host threads read while the worker thread changes the originals.
    mutable QMutex m_errorMutex; //< Guards m_lastError.
    std::atomic<bool> m_agentRunning{false};
    std::atomic<qint64> m_agentPid{0};
};
