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
#include "agent_tree.h"
#include "local_port.h"
#include "registration_request.h"

class AgentProcess;
class QNetworkAccessManager;
class QNetworkRequest;
class SyncHttpClient;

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
    bool isAgentRunning() const { return snapshot().running; }
    /** The port of the agent's latest start. */
    int agentPort() const { return snapshot().port; }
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
    /** What host threads act on for one request, read once under m_stateMutex. */
    struct AgentSnapshot
    {
        bool running = false;
        int port = 0;
        AgentTreePtr tree;
    };

    void resolveDirectories(const QString& homeDir);
    void installWaitingPackage();
    /** The first free port of the agent's range; 0 when there is none. */
    int findFreePort();
    void startAgentProcess(int port);
    /** Waits up to the settle time for the agent to listen on its port; false if it does not. */
    bool waitUntilListening(const AgentSnapshot& agent);
    void setLastError(const std::string& text);
    /** Any thread. */
    AgentSnapshot snapshot() const;
    void publish(const AgentSnapshot& agent);
    /** A request to the agent's REST API on 127.0.0.1, named to it as localhost:PORT. */
    static QNetworkRequest agentRequest(const AgentSnapshot& agent, const QString& path);
    /**
     * Lets the client send only over a connection whose far end the agent's own tree holds;
     * peer receives who held it.
     */
    static void guardConnection(SyncHttpClient& client, const AgentSnapshot& agent,
        ostrel::platform::ConnectionPeer* peer);
    /** The user's text for a request that was not sent, and its log line. */
    static std::string refusalText(const AgentSnapshot& agent,
        ostrel::platform::ConnectionPeer peer);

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
    std::atomic<int> m_restartCount{0};
    QUdpSocket m_discoverySocket;
    std::atomic<int> m_mediaServerPort{7001};

    // What host threads read while the worker thread changes it.
    mutable QMutex m_errorMutex; //< Guards m_lastError.
    mutable QMutex m_stateMutex; //< Guards m_agent.
    AgentSnapshot m_agent;
};
