#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUdpSocket>
#include <QWaitCondition>

#include <common/install_progress.h>
#include <common/stop_flag.h>
#include <net/connection_peer.h>
#include <net/port_owner.h>
#include <process/agent_tree.h>

#include "agent_folder.h"
#include "agent_status.h"
#include "registration_request.h"
#include "supervisor_lock.h"

class AgentLog;
class AgentProcess;
class QNetworkAccessManager;
class QTimer;
class QNetworkRequest;
class SyncHttpClient;

/**
 * Supervises the companion agent: where it lives on disk, installing a downloaded package,
 * starting it on a free local port, restarting it, its log, and its local REST API. Created on
 * a host thread, then moved to its worker thread and started there, where all its slots run and
 * where nothing sleeps. The public operations are called directly from host threads; none of
 * them waits for the worker thread, and none waits longer than the request time-out.
 *
 * One process of the media server supervises the agent of a plug-in folder: the handler that
 * holds the folder's SupervisorLock. A handler that finds it held by another process leaves the
 * agent alone (no start, end or sweep, no download), answers that another process supervises
 * it, sends no password anywhere, and looks again every restart delay, so that it takes over
 * when the other process ends.
 */
class AgentHandler: public QObject
{
    Q_OBJECT

public:
    /** Works out its directories (repairing what an interrupted update left there). */
    explicit AgentHandler(std::string deviceId = {}, std::string homeDir = {});
    /** With the directories worked out already. */
    AgentHandler(std::string deviceId, const AgentFolder& folder);
    ~AgentHandler() override;

    /** Any thread. Asks long work on the worker thread (an unpacking, a removal of leftovers) to
     * stop at its next step, and no new attempt to begin: the handler is being released. */
    void requestStop();

    /** Once the handler is on its worker thread: queues the first install and start there.
     * Until that attempt is over, host calls wait for it as for any start. */
    void start();

    /** Any thread; returns at once. Starts a download if none runs and the agent is missing
     * (or force is set). */
    void downloadAgent(bool force);

    /**
     * Host threads. Fills status; ok false when unreachable. While the agent is downloaded or
     * unpacked it answers at once with installing set; while it starts, it waits for that.
     */
    void getAgentStatus(AgentStatus& status);

    /**
     * Host threads. Waits (within the request time-out) for a download, install or start under
     * way, then registers or removes the system through the agent. Returns 0 on success, else a
     * failure code with userMessage set.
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
    /** Any thread. Whether this handler supervises the agent (holds the folder's lock). */
    bool isSupervising() const { return m_supervising.load(); }

    /** Who reads a notice for the owner, each once. */
    enum class NoticeFor: int
    {
        Status = 0, //< The next "check status".
        Registration = 1, //< The next registration's answer.
    };
    /** Host threads. What the owner is to be told once (an update rolled back), or empty. */
    std::string takeNotice(NoticeFor reader);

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

    /** What the worker thread is doing that host calls wait for. */
    enum class Phase: int
    {
        Idle = 0, //< Nothing: the agent runs, or waits for its restart, or is missing.
        Installing = 1, //< A package is being unpacked and swapped in.
        Starting = 2, //< The agent is being started and settles.
    };

    /** Whether an announced port is the media server's own: sent from this machine, and one
     * that this very process listens on. Logs each port it rejects once. */
    bool isOwnMediaServer(const QHostAddress& sender, int port);
    /** The end of the handler: the agent is killed without a restart. */
    void stopAgentForGood();
    /** Whether this handler may supervise the agent now: it holds the folder's lock, or takes
     * it; else it looks again after the restart delay. */
    bool superviseOrWait();
    /** Sweeps strays from the agent folders of every plug-in folder whose lock is ours now. */
    void killOwnStrays();
    // One attempt: install what waits, then start and settle.
    void installWaitingPackage();
    void reportInstallFailure(int code, const std::string& detail);
    /** Swaps in a folder kept pending; whether the agent executable is there to start. */
    bool agentIsInPlace();
    /** The first free port of the agent's range; 0 when there is none. */
    int findFreePort();
    /** A new agent process object whose ends reach handleAgentTermination(). */
    AgentProcess* newAgentProcess();
    void startAgentProcess(int port);
    /** The settle after a start: ends when the agent listens, exits or the settle time is up,
     * each looked at on the worker thread's events. */
    void beginSettle(const AgentSnapshot& agent);
    void onSettleTick();
    void endSettle(bool listening);
    // The trial of an updated agent, while the previous one is kept (agent_handler_trial.cpp).
    /** After a start settled: the trial goes on, or fails where the agent does not listen. */
    void continueTrial(bool listening);
    /** A failure of the agent on trial; true when it was the last, and the update rolled back. */
    bool failTrial(const QString& why);
    void onProvingTimeUp();
    void onProvingStatus();
    void acceptUpdate();
    void rollBackUpdate();
    void setNotice(const std::string& text);
    void rememberVersion(const std::string& version);
    std::string lastVersion() const;

    // One end of the agent: restarted at once for an update, after a pause, or reinstalled.
    /** Whether an update waits to be installed: a package, or a folder kept pending. */
    bool updateWaits() const;
    void restartForUpdate();
    void scheduleRestart();
    void reinstall();
    void setPhase(Phase phase);
    /** The phase an attempt ends in: still starting while the running agent settles. */
    void finishAttempt();
    /** Host threads: waits while a download, install or start is under way, at most until
     * deadline; true when none is under way any more. */
    bool waitWhileBusy(const QDeadlineTimer& deadline);
    /** Host threads: whether the agent is being downloaded or unpacked. */
    bool isInstalling();
    void setLastError(const std::string& text);
    /** Any thread. */
    AgentSnapshot snapshot() const;
    void publish(const AgentSnapshot& agent);
    /** A request to the agent's REST API on 127.0.0.1, named to it as localhost:PORT. */
    static QNetworkRequest agentRequest(const AgentSnapshot& agent, const QString& path);
    /**
     * Lets the client send only over a connection whose far end the agent's own tree holds;
     * peer receives who held it. The wait for the agent to accept stays within budgetMs, the
     * request's own time.
     */
    static void guardConnection(SyncHttpClient& client, const AgentSnapshot& agent,
        int budgetMs, ostrel::net::ConnectionPeer* peer);
    /** Host threads: whether a registration may be sent now, else the user's text why. */
    bool mayRegisterNow(const QDeadlineTimer& deadline, AgentSnapshot* agent,
        std::string& userMessage);
    /** The registration's result code and text from the agent's answer. */
    static int registrationOutcome(const SyncHttpClient& client, std::string& userMessage);
    /** The agent's code and text of a refused registration; never 0. */
    static int agentRefusal(const QByteArray& body, std::string& userMessage);
    /** Fills status from the agent's answer to a status request. */
    void readStatusAnswer(const SyncHttpClient& client, AgentStatus& status);
    /** The user's text for a request that was not sent, and its log line. */
    static std::string refusalText(const AgentSnapshot& agent, const SyncHttpClient& client,
        ostrel::net::ConnectionPeer peer);

    std::unique_ptr<SupervisorLock> m_lock;
    std::atomic<bool> m_supervising{false};
    bool m_lookedElsewhere = false; //< Found the lock held at least once (worker thread).
    ostrel::StopFlag m_stop{false};
    QNetworkAccessManager* m_networkManager;
    QString m_deviceId;
    QString m_baseDir;
    QString m_packagePath;
    QString m_agentPath;
    QStringList m_pluginDirs; //< This build's directory and the sibling's, for stray agents.
    bool m_downloading = false;
    Phase m_phase = Phase::Starting; //< Until the first attempt of start() is over.
    std::string m_lastError;
    QMutex m_mutex; //< Guards m_downloading and m_phase.
    QWaitCondition m_downloadDone; //< Woken whenever either changes.
    AgentProcess* m_agentProcess = nullptr;
    std::unique_ptr<AgentLog> m_log;
    QTimer* m_settleTimer;
    QTimer* m_provingTimer;
    InstallProgress m_progress; //< Written on the worker and transfer threads, read anywhere.
    int m_failedTrials = 0; //< Failures of the agent on trial since it went in.
    bool m_killedForTrial = false; //< Its end is counted already.
    bool m_userPackage = false; //< The package was asked for by the owner: tried whatever it is.
    std::string m_previousVersion; //< Of the agent kept while an update is on trial.
    mutable QMutex m_noticeMutex; //< Guards the notice and the last version.
    std::string m_notice;
    bool m_noticeUnread[2] = {false, false};
    std::string m_lastVersion; //< The agent's last status answer said so.
    QElapsedTimer m_settleClock;
    AgentSnapshot m_settling; //< The start that settles; port 0 when none does.
    bool m_pingAfterSettle = false; //< The media server's port changed while it settled.
    std::atomic<int> m_restartCount{0};
    QUdpSocket m_discoverySocket;
    QSet<int> m_rejectedPorts; //< Announced ports that were not the media server's, logged once.
    std::atomic<int> m_mediaServerPort{7001};

    // What host threads read while the worker thread changes it.
    mutable QMutex m_errorMutex; //< Guards m_lastError.
    mutable QMutex m_stateMutex; //< Guards m_agent.
    AgentSnapshot m_agent;
};
