/*
 * Supervises the agent executable: it downloads the package, installs it through a staged install,
 * starts the agent on a free port from 37001 to 37009, polls until it listens, and restarts it,
 * rolls it back or reinstalls it when it ends. The work runs as queued calls on the handler's
 * thread. m_mutex and m_downloadDone guard m_downloading and m_phase, so waitWhileBusy() on
 * another thread can block until both are idle; m_stateMutex guards the published snapshot and
 * m_errorMutex the last error. A supervisor lock on the base directory lets one process act on the
 * agent, and the others retry after each restart delay.
 */
#include "agent_handler.h"

#include <utility>

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QTimer>

#include <common/timing.h>
#include <download/agent_downloader.h>
#include <install/extract_package.h>
#include <install/file_system.h>
#include <install/install_layout.h>
#include <install/previous_agent.h>
#include <install/staged_install.h>
#include <net/port_owner.h>
#include <process/agent_log.h>
#include <process/agent_process.h>
#include <process/stray_agents.h>

#include "agent_folder.h"

namespace {

// The agent's ports are 37001 to 37009; kPastLastAgentPort itself is never tried.
constexpr int kFirstAgentPort = 37001;
constexpr int kPastLastAgentPort = 37010;
// With this exit code the agent asks to be updated; handleAgentTermination() honours it only while
// updateWaits().
constexpr int kUpdateExitCode = 200;
constexpr const char* kPackageName = "/agent_download.zip";
constexpr int kListenPollMs = 20;

} // namespace

// The folder is resolved before any member is built, so the lock, log and paths all name the base
// directory that resolve() chose, which may be the sibling's.
AgentHandler::AgentHandler(std::string deviceId, std::string homeDir):
    AgentHandler(std::move(deviceId), AgentFolder::resolve(QString::fromUtf8(homeDir.c_str())))
{
}

AgentHandler::AgentHandler(std::string deviceId, const AgentFolder& folder):
    m_lock(std::make_unique<SupervisorLock>(folder.baseDir)),
    m_networkManager(new QNetworkAccessManager(this)),
    m_deviceId(QString::fromUtf8(deviceId.c_str())),
    m_baseDir(folder.baseDir),
    m_packagePath(folder.baseDir + kPackageName),
    m_agentPath(AgentFolder::agentExecutableIn(folder.baseDir)),
    m_pluginDirs(folder.pluginDirs),
    m_discoverySocket(this)
{
    qInfo() << "[Ostrel] AgentHandler ctor.";
    m_log = std::make_unique<AgentLog>(m_baseDir);
    // The timer repeats every 20 ms while an agent settles; beginSettle() starts it and
    // endSettle() stops it.
    m_settleTimer = new QTimer(this);
    m_settleTimer->setInterval(kListenPollMs);
    connect(m_settleTimer, &QTimer::timeout, this, &AgentHandler::onSettleTick);
    // The timer is single-shot; an agent's end stops it.
    m_provingTimer = new QTimer(this);
    m_provingTimer->setSingleShot(true);
    connect(m_provingTimer, &QTimer::timeout, this, &AgentHandler::onProvingTimeUp);
}

void AgentHandler::requestStop()
{
    // Only the flag is set. installAndRunAgent() and downloadAgentPriv() read it, and
    // StagedInstall and PreviousAgent receive its address, so work already under way stops at its
    // next check.
    m_stop = true;
}

void AgentHandler::start()
{
    // Both calls are queued, so they run in this order on the handler's thread once its event loop
    // turns.
    QMetaObject::invokeMethod(this, "installAndRunAgent", Qt::QueuedConnection);
    // The media server's port is followed from its announcements, once on the worker thread.
    QMetaObject::invokeMethod(this, "setupDiscovery", Qt::QueuedConnection);
}

AgentHandler::~AgentHandler()
{
    qInfo() << "[Ostrel] AgentHandler dtor.";
    // stopAgentForGood() dereferences m_agentProcess, so it is called only when a process object
    // exists.
    if (m_agentProcess)
        stopAgentForGood();
    qInfo() << "[Ostrel] AgentHandler dtor. return";
}

void AgentHandler::stopAgentForGood()
{
    qInfo() << "[Ostrel] disconnecting agent event";
    // The signal is disconnected before the kill, so that this end is not taken for a crash and
    // restarted.
    if (disconnect(m_agentProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
            this, &AgentHandler::handleAgentTermination))
    {
        qInfo() << "[Ostrel] Successfully disconnected agent termination signal.";
    }
    else
    {
        qInfo() << "[Ostrel] Failed to disconnect agent termination signal";
    }
    qInfo() << "[Ostrel] terminating agent process";
    m_agentProcess->killTree();
    qInfo() << "[Ostrel] waiting for finished";
    // The wait is bounded by kKillWaitMs, which keeps a hung agent from blocking the release for
    // long.
    if (m_agentProcess->waitForFinished(ostrel::kKillWaitMs))
    {
        qInfo() << "[Ostrel] Successfully terminated agent.";
    }
    else
    {
        qInfo() << "[Ostrel] Agent termination timed out, or agent already terminated";
        if (m_agentProcess->state() != QProcess::NotRunning)
        {
            // A process that a kill does not end (stuck in the kernel) would hold the release
            // for another 30 s in its object's destructor: the object is let go instead.
            qWarning() << "[Ostrel] The agent process did not end; its object is left behind";
            // Without a parent, the object is not deleted along with the handler; clearing the
            // pointer keeps the handler from touching it again.
            m_agentProcess->setParent(nullptr);
            m_agentProcess = nullptr;
        }
    }
    // The empty snapshot reports that no agent runs.
    publish({});
}

std::string AgentHandler::lastError() const
{
    QMutexLocker lock(&m_errorMutex);
    return m_lastError;
}

void AgentHandler::setLastError(const std::string& text)
{
    QMutexLocker lock(&m_errorMutex);
    m_lastError = text;
}

void AgentHandler::downloadAgent(bool force)
{
    QMutexLocker lock(&m_mutex);
    // A request is dropped while a download is queued or running. Without force, it is also
    // dropped while the executable exists.
    if (!m_downloading && (force || !QFile::exists(m_agentPath)))
    {
        m_downloading = true;
        m_userPackage = !force; //< The owner's install; the reinstall after crashes forces.
        QMetaObject::invokeMethod(this, "downloadAgentPriv", Qt::QueuedConnection);
    }
}

void AgentHandler::setPhase(Phase phase)
{
    // Progress is reset before m_mutex is taken, so the lock is never held around the progress
    // object.
    if (phase == Phase::Idle)
        m_progress.begin(InstallProgress::Phase::None);
    QMutexLocker lock(&m_mutex);
    m_phase = phase;
    // Every waiter in waitWhileBusy() wakes and checks both conditions again.
    m_downloadDone.wakeAll();
}

void AgentHandler::finishAttempt()
{
    // While an agent settles on its port, the phase stays Starting; endSettle() sets it to Idle
    // later.
    setPhase(m_settling.port != 0 ? Phase::Starting : Phase::Idle);
}

bool AgentHandler::waitWhileBusy(const QDeadlineTimer& deadline)
{
    QMutexLocker lock(&m_mutex);
    // The loop waits until both conditions clear, and it also absorbs spurious wakeups. When the
    // deadline passes, it returns false.
    while (m_downloading || m_phase != Phase::Idle)
    {
        if (!m_downloadDone.wait(&m_mutex, deadline))
            return false;
    }
    return true;
}

bool AgentHandler::isInstalling()
{
    QMutexLocker lock(&m_mutex);
    return m_downloading || m_phase == Phase::Installing;
}

void AgentHandler::downloadAgentPriv()
{
    // Even when nothing is downloaded, m_downloading is cleared and waiters are woken; otherwise
    // waitWhileBusy() would block until its deadline.
    if (m_stop || !m_lock->tryAcquire())
    {
        qInfo() << "[Ostrel] No download: another process of the media server supervises the "
                   "agent";
        QMutexLocker lock(&m_mutex);
        m_downloading = false;
        m_downloadDone.wakeAll();
        return;
    }
    // The downloader is parented to the handler and removed with deleteLater() once it reports.
    auto* downloader = new AgentDownloader(m_networkManager, m_packagePath, m_deviceId, this);
    m_progress.begin(InstallProgress::Phase::Downloading);
    downloader->setProgress(&m_progress);
    connect(downloader, &AgentDownloader::downloadFinished,
        this, &AgentHandler::onDownloadAgentFinished, Qt::QueuedConnection);
    downloader->start();
}

void AgentHandler::onDownloadAgentFinished(bool success)
{
    auto* downloader = qobject_cast<AgentDownloader*>(sender());
    if (downloader)
        downloader->deleteLater();
    if (success)
    {
        // m_downloading stays true during the install, so a waiter never sees the handler as idle
        // between the download and the install.
        installAndRunAgent();
    }
    else
    {
        m_progress.begin(InstallProgress::Phase::None);
        if (downloader)
            setLastError(downloader->errorMessage().toUtf8().toStdString());
    }
    QMutexLocker lock(&m_mutex);
    m_downloading = false;
    m_downloadDone.wakeAll();
}

void AgentHandler::installWaitingPackage()
{
    if (!QFile::exists(m_packagePath))
        return;
    qInfo() << "[Ostrel] Agent download package found and start unpackaging";
    const QByteArray hash = PreviousAgent::hashOf(m_packagePath);
    PreviousAgent previous(m_baseDir, &m_stop);
    // If the package's hash matches the recorded failed package, a forced reinstall drops it,
    // while the owner's install clears the record and goes ahead. An empty hash never matches.
    if (!hash.isEmpty() && hash == previous.failedPackage())
    {
        if (!m_userPackage)
        {
            qWarning() << "[Ostrel] The package is the one whose agent could not start; it is "
                          "not installed again on its own";
            QFile::remove(m_packagePath);
            return;
        }
        previous.forgetFailed();
    }
    std::string detail;
    StagedInstall installation(m_baseDir, {}, &m_stop);
    installation.setProgress(&m_progress);
    m_progress.begin(InstallProgress::Phase::Unpacking);
    const int code = installation.install(m_packagePath, &detail, hash);
    m_progress.begin(InstallProgress::Phase::None);
    // The package is kept on disk and m_userPackage is left unchanged, so the next start installs
    // the same package in the same way.
    if (code == kExtractStopped)
    {
        qInfo() << "[Ostrel] Unpacking stopped: the plug-in is being released; the package is "
                   "installed at its next start";
        return;
    }
    // After any other outcome, success or failure, the package is removed and is not tried again.
    m_userPackage = false;
    QFile::remove(m_packagePath);
    if (code != kExtractOk)
    {
        reportInstallFailure(code, detail);
    }
    else
    {
        qInfo() << "[Ostrel] Unpackaging complete.";
        m_failedTrials = 0;
        m_previousVersion = lastVersion();
    }
    // The execute bits are added to whatever executable is now in place, after a success or a
    // failure.
    QFile::setPermissions(m_agentPath, QFile::permissions(m_agentPath)
        | QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup);
}

void AgentHandler::reportInstallFailure(int code, const std::string& detail)
{
    qCritical() << "[Ostrel] Failed to unpackage agent download file. code:" << code;
    std::string text = "Error while unpackaging download file.";
    if (!detail.empty())
    {
        qCritical() << "[Ostrel] Unpackaging failed because:" << QString::fromStdString(detail);
        text += " " + detail;
    }
    setLastError(text);
}

AgentHandler::AgentSnapshot AgentHandler::snapshot() const
{
    QMutexLocker lock(&m_stateMutex);
    return m_agent;
}

void AgentHandler::publish(const AgentSnapshot& agent)
{
    QMutexLocker lock(&m_stateMutex);
    m_agent = agent;
}

// The first free port is returned. 0 means none was found, and the error is recorded for
// lastError().
int AgentHandler::findFreePort()
{
    // Candidates stay private: requests only ever go to the port an agent was started on.
    for (int port = kFirstAgentPort; port < kPastLastAgentPort; ++port)
    {
        if (ostrel::net::isPortFree(port))
            return port;
    }
    setLastError("Available port for agent not found.");
    qCritical() << "[Ostrel] Available port for agent not found.";
    return 0;
}

void AgentHandler::installAndRunAgent()
{
    // When another process holds the lock, superviseOrWait() has already scheduled the retry, so
    // here the attempt only ends.
    if (m_stop || !superviseOrWait())
    {
        finishAttempt();
        return;
    }
    // downloadAgent() only queues the download, so it resumes after this call returns;
    // m_downloading keeps waiters blocked until it ends.
    if (AgentDownloader::hasResumablePart(m_packagePath))
        downloadAgent(/*force*/ true); //< Broken off by the host's last end: it goes on.
    // The phase is Installing only while a package waits to be unpacked.
    setPhase(QFile::exists(m_packagePath) ? Phase::Installing : Phase::Starting);
    installWaitingPackage();
    qInfo() << "[Ostrel] Starting agent process";
    if (m_agentProcess && m_agentProcess->state() != QProcess::NotRunning)
    {
        qInfo() << "[Ostrel] Agent already running";
        finishAttempt();
        return;
    }
    // agentIsInPlace() also swaps in a pending agent, so the existence check sees the agent that
    // will run.
    if (m_stop || !agentIsInPlace())
    {
        finishAttempt();
        return;
    }
    setPhase(Phase::Starting);
    m_progress.begin(InstallProgress::Phase::Starting);
    // Strays are swept before the port search, so a port that one of them held can be found free
    // again.
    killOwnStrays();
    if (const int port = findFreePort())
        startAgentProcess(port);
    else
        finishAttempt();
}

bool AgentHandler::superviseOrWait()
{
    if (m_lock->tryAcquire())
    {
        // exchange() makes the message appear only the first time this process takes over after
        // having waited.
        if (!m_supervising.exchange(true) && m_lookedElsewhere)
            qInfo() << "[Ostrel] This process now supervises the agent in" << m_baseDir;
        return true;
    }
    if (!m_lookedElsewhere)
    {
        qInfo() << "[Ostrel] Another process of the media server supervises the agent in"
                << m_baseDir << "; this one leaves it alone and looks again every"
                << ostrel::timing().restartDelayMs << "ms";
        m_lookedElsewhere = true;
    }
    QTimer::singleShot(ostrel::timing().restartDelayMs, this, &AgentHandler::installAndRunAgent);
    return false;
}

void AgentHandler::killOwnStrays()
{
    // Only folders whose lock is ours: another process's agent is that process's own.
    QStringList swept{m_baseDir};
    // held keeps each sibling's lock object alive until the sweep has run.
    std::vector<std::unique_ptr<SupervisorLock>> held;
    for (const QString& dir: m_pluginDirs)
    {
        // The own base directory is already covered by m_lock.
        if (dir == m_baseDir)
            continue;
        held.push_back(std::make_unique<SupervisorLock>(dir));
        if (held.back()->tryAcquire())
            swept << dir;
    }
    ostrel::killStrayAgents(swept);
}

bool AgentHandler::agentIsInPlace()
{
    // The pending agent is swapped in before the existence check, so a waiting update counts as
    // the agent in place.
    StagedInstall(m_baseDir, {}, &m_stop).swapPending();
    if (QFile::exists(m_agentPath))
        return true;
    qInfo() << "[Ostrel] Agent binary does not exist";
    return false;
}

AgentProcess* AgentHandler::newAgentProcess()
{
    auto* process = new AgentProcess(this);
    // The old object is deleted later, not now, because this can run inside its own finished
    // signal, through handleAgentTermination() and installAndRunAgent().
    if (m_agentProcess)
        m_agentProcess->deleteLater();
    m_agentProcess = process;
    // Direct, on this thread: a metatype registered for a queued one would stay in Qt's
    // registry after the host unloads the library, pointing into it.
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
        this, &AgentHandler::handleAgentTermination);
    connect(process, &QProcess::stateChanged, this, [this, process](QProcess::ProcessState state) {
        // Only the current process publishes. A replaced object's end is ignored, and the last
        // snapshot's port is kept.
        if (process == m_agentProcess && state == QProcess::NotRunning)
            publish({false, snapshot().port, {}});
    });
    return process;
}

void AgentHandler::startAgentProcess(int port)
{
    AgentProcess* process = newAgentProcess();
    process->setProgram(m_agentPath);
    process->setArguments({QString::number(port)});
    const qintptr output = m_log->openChannel();
    process->setOutputChannel(output);
    process->start(QIODevice::ReadWrite);
    // The handler's thread blocks for up to startWaitMs.
    const bool started = process->waitForStarted(ostrel::timing().startWaitMs);
    m_log->closeWriteEnd(output); //< The agent has its own; ours would keep the pipe open.
    if (started)
    {
        // The process tree is kept so that settling and stopping act on the agent's children too.
        const AgentSnapshot agent{true, port, process->tree()};
        publish(agent);
        beginSettle(agent);
        return;
    }
    // A failed start still publishes its port, with the agent marked as not running.
    publish({false, port, {}});
    setLastError("Failed to run agent: " + process->errorString().toUtf8().toStdString());
    qCritical() << "[Ostrel] Failed to start agent process:" << process->errorString();
    finishAttempt();
}

void AgentHandler::beginSettle(const AgentSnapshot& agent)
{
    // A nonzero m_settling.port marks the handler as settling; finishAttempt() and endSettle()
    // test for it.
    m_settling = agent;
    m_settleClock.start();
    m_settleTimer->start();
    onSettleTick(); //< An agent that listens at once ends it at once.
}

void AgentHandler::onSettleTick()
{
    if (m_settling.port == 0)
        return;
    // Only a listener owned by the agent, or one without a name, counts; another program on the
    // port does not.
    const auto owner = ostrel::net::ownerOfListener(m_settling.port, m_settling.tree.get());
    const bool listening = owner == ostrel::net::ListenerOwner::Agent
        || owner == ostrel::net::ListenerOwner::Unnamed;
    // Settling ends at the first of three events: the agent listens, the tree dies, or settleMs
    // elapses.
    if (listening || !m_settling.tree->isAlive()
        || m_settleClock.elapsed() >= ostrel::timing().settleMs)
    {
        // alive is read before endSettle() clears m_settling, because the tree cannot be reached
        // after that.
        const bool alive = m_settling.tree->isAlive();
        endSettle(listening);
        if (alive)
            continueTrial(listening); //< An end is judged by handleAgentTermination().
    }
}

void AgentHandler::endSettle(bool listening)
{
    // The guard makes the call idempotent. handleAgentTermination() calls it again after
    // onSettleTick() may already have ended settling.
    if (m_settling.port == 0)
        return;
    m_settleTimer->stop();
    if (!listening)
    {
        qWarning() << "[Ostrel] Agent is not listening on its port" << m_settling.port << "after"
                   << m_settleClock.elapsed() << "ms";
    }
    const bool alive = m_settling.tree->isAlive();
    m_settling = {};
    qInfo() << "[Ostrel] New agent process started";
    setPhase(Phase::Idle);
    // Deaf still, it ends as any agent that fails a ping; one that died meanwhile and is not yet
    // reaped is not "restarted" by a ping that cannot succeed, its end restarts it.
    if (std::exchange(m_pingAfterSettle, false) && alive)
        sendPingToAgent();
}

QString AgentHandler::agentLogPath() const
{
    return m_log->path();
}

bool AgentHandler::updateWaits() const
{
    // An update waits while a downloaded package or a real pending folder exists.
    return QFile::exists(m_packagePath)
        || ostrel::install::isRealFolder(m_baseDir + "/" + ostrel::layout::kPendingFolder);
}

void AgentHandler::handleAgentTermination(int exitCode, QProcess::ExitStatus /*exitStatus*/)
{
    // Settling, the log pipes and the trial timer are ended first, whatever the handler does next.
    endSettle(false);
    m_log->closeChannels(); //< Whatever of the agent's tree still holds its pipe.
    m_provingTimer->stop();
    // An agent that says "update" with nothing to update from would be restarted at once, for
    // ever: it is restarted as after any other end instead.
    if (exitCode == kUpdateExitCode && updateWaits())
    {
        restartForUpdate();
        return;
    }
    // A kill made for a failed trial is expected, so it is not judged as a failure of the trial
    // again.
    if (std::exchange(m_killedForTrial, false))
        qInfo() << "[Ostrel] The updated agent was ended after a failure of its trial";
    else if (PreviousAgent(m_baseDir).isKept()
        && failTrial(QString("it ended with code %1").arg(exitCode)))
    {
        return; //< Rolled back, and the previous agent started.
    }
    if (exitCode == kUpdateExitCode)
        qInfo() << "[Ostrel] Agent ended for an update, but no update waits";
    qWarning() << "[Ostrel] Agent terminated for unknown reason:" << exitCode;
    // scheduleRestart() increments after this check. With a restartLimit of 3, counts 0 to 3 give
    // four delayed restarts, and the fifth end reinstalls.
    if (m_restartCount <= ostrel::timing().restartLimit)
        scheduleRestart();
    else
        reinstall();
}

void AgentHandler::restartForUpdate()
{
    qInfo() << "[Ostrel] Agent terminated for update";
    // An update resets the count and runs the install at once, without the restart delay.
    m_restartCount = 0;
    installAndRunAgent();
}

void AgentHandler::scheduleRestart()
{
    qInfo() << "[Ostrel] restart count:" << m_restartCount.load();
    ++m_restartCount;
    QTimer::singleShot(ostrel::timing().restartDelayMs, this, &AgentHandler::installAndRunAgent);
}

void AgentHandler::reinstall()
{
    qCritical() << "[Ostrel] Agent restart count over limit...reinstalling";
    // The reinstalled agent starts with a fresh count. force downloads the package even though the
    // executable exists.
    m_restartCount = 0;
    downloadAgent(/*force*/ true);
}

void AgentHandler::timerEvent(QTimerEvent* /*event*/)
{
    // The timer id is not checked, so any timer started on this object sends a ping.
    sendPingToAgent();
}
