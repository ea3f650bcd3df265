#include "agent_handler.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimer>

#include <common/timing.h>
#include <download/agent_downloader.h>

#include <install/extract_package.h>
#include <install/staged_install.h>

#include "agent_process.h"
#include "local_port.h"
#include "platform.h"
#include "stray_agents.h"

namespace {

constexpr int kFirstAgentPort = 37001;
constexpr int kPastLastAgentPort = 37010;
constexpr int kUpdateExitCode = 200;
constexpr int kRestartLimit = 1000;
constexpr int kKillWaitMs = 3000;
constexpr const char* kPackageName = "/agent_download.zip";
constexpr const char* kAgentRelativePath = "/ostrel-agent/ostrel-agent";
constexpr const char* kOwnBuildDir = "ostrel_service_plugin6";
constexpr const char* kOtherBuildDir = "ostrel_service_plugin5";
constexpr const char* kAgentLogName = "/ostrel-agent/ostrel-agent.log";
constexpr int kListenPollMs = 20;

QString agentExecutableIn(const QString& dir)
{
    return dir + kAgentRelativePath + ostrel::platform::executableSuffix();
}

} // namespace

AgentHandler::AgentHandler(std::string deviceId, std::string homeDir):
    m_networkManager(new QNetworkAccessManager(this)),
    m_deviceId(QString::fromUtf8(deviceId.c_str())),
    m_discoverySocket(this)
{
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    qInfo() << "[Ostrel] AgentHandler ctor.";
    resolveDirectories(QString::fromUtf8(homeDir.c_str()));
    installAndRunAgent();
}

void AgentHandler::resolveDirectories(const QString& homeDir)
{
    if (homeDir.isEmpty())
    {
        m_baseDir = ostrel::platform::defaultBaseDir();
    }
    else
    {
        m_baseDir = QString(homeDir).replace('\\', '/');
        if (m_baseDir.endsWith('/'))
            m_baseDir.chop(1);
    }
    // Both builds install side by side; an agent that the other build installed is reused
    // unless this build's own directory holds one.
    QString sibling;
    for (const QString& name: {QString(kOwnBuildDir), QString(kOtherBuildDir)})
    {
        if (m_baseDir.endsWith(name))
        {
            sibling = m_baseDir;
            sibling[sibling.size() - 1] = name.endsWith('6') ? QChar('5') : QChar('6');
        }
    }
    m_pluginDirs = QStringList{m_baseDir};
    if (!sibling.isEmpty())
        m_pluginDirs << sibling;
    // An update that a crash interrupted may have left our own agent aside: put it back before
    // the sibling rule looks for one.
    StagedInstall(m_baseDir).recover();
    if (!sibling.isEmpty() && !QFile::exists(agentExecutableIn(m_baseDir))
        && QFile::exists(agentExecutableIn(sibling)))
    {
        m_baseDir = sibling;
    }
    m_packagePath = m_baseDir + kPackageName;
    m_agentPath = agentExecutableIn(m_baseDir);
}

AgentHandler::~AgentHandler()
{
    qInfo() << "[Ostrel] AgentHandler dtor.";
    if (m_agentProcess)
    {
        qInfo() << "[Ostrel] disconnecting agent event";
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
        if (m_agentProcess->waitForFinished(kKillWaitMs))
            qInfo() << "[Ostrel] Successfully terminated agent.";
        else
            qInfo() << "[Ostrel] Agent termination timed out, or agent already terminated";
        publish({});
    }
    qInfo() << "[Ostrel] AgentHandler dtor. return";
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
    if (!m_downloading && (force || !QFile::exists(m_agentPath)))
    {
        m_downloading = true;
        QMetaObject::invokeMethod(this, "downloadAgentPriv", Qt::QueuedConnection);
    }
}

void AgentHandler::downloadAgentPriv()
{
    auto* downloader = new AgentDownloader(m_networkManager, m_packagePath, m_deviceId, this);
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
        installAndRunAgent();
    else if (downloader)
        setLastError(downloader->errorMessage().toUtf8().toStdString());
    QMutexLocker lock(&m_mutex);
    m_downloading = false;
    m_downloadDone.wakeAll();
}

void AgentHandler::installWaitingPackage()
{
    if (!QFile::exists(m_packagePath))
        return;
    qInfo() << "[Ostrel] Agent download package found and start unpackaging";
    std::string detail;
    const int code = StagedInstall(m_baseDir).install(m_packagePath, &detail);
    QFile::remove(m_packagePath);
    if (code != kExtractOk)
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
    else
    {
        qInfo() << "[Ostrel] Unpackaging complete.";
    }
    QFile::setPermissions(m_agentPath, QFile::permissions(m_agentPath)
        | QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup);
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

int AgentHandler::findFreePort()
{
    // Candidates stay private: requests only ever go to the port an agent was started on.
    for (int port = kFirstAgentPort; port < kPastLastAgentPort; ++port)
    {
        if (ostrel::platform::isPortFree(port))
            return port;
    }
    setLastError("Available port for agent not found.");
    qCritical() << "[Ostrel] Available port for agent not found.";
    return 0;
}

void AgentHandler::installAndRunAgent()
{
    StagedInstall(m_baseDir).recover();
    installWaitingPackage();
    qInfo() << "[Ostrel] Starting agent process";
    if (m_agentProcess && m_agentProcess->state() != QProcess::NotRunning)
    {
        qInfo() << "[Ostrel] Agent already running";
        return;
    }
    StagedInstall(m_baseDir).swapPending();
    if (!QFile::exists(m_agentPath))
    {
        qInfo() << "[Ostrel] Agent binary does not exist";
        return;
    }
    ostrel::killStrayAgents(m_pluginDirs);
    if (const int port = findFreePort())
        startAgentProcess(port);
}

void AgentHandler::startAgentProcess(int port)
{
    auto* process = new AgentProcess(this);
    if (m_agentProcess)
        m_agentProcess->deleteLater();
    m_agentProcess = process;
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
        this, &AgentHandler::handleAgentTermination);
    connect(process, &QProcess::stateChanged, this, [this, process](QProcess::ProcessState state) {
        if (process == m_agentProcess && state == QProcess::NotRunning)
            publish({false, snapshot().port, {}});
    });
    process->setProgram(m_agentPath);
    process->setArguments({QString::number(port)});
    process->setLogFile(agentLogPath());
    process->start(QIODevice::ReadWrite);
    if (process->waitForStarted(ostrel::timing().startWaitMs))
    {
        const AgentSnapshot agent{true, port, process->tree()};
        publish(agent);
        if (!waitUntilListening(agent))
        {
            qWarning() << "[Ostrel] Agent is not listening on its port" << port << "after"
                       << ostrel::timing().settleMs << "ms";
        }
        qInfo() << "[Ostrel] New agent process started";
        return;
    }
    publish({false, port, {}});
    setLastError("Failed to run agent: " + process->errorString().toUtf8().toStdString());
    qCritical() << "[Ostrel] Failed to start agent process:" << process->errorString();
}

bool AgentHandler::waitUntilListening(const AgentSnapshot& agent)
{
    // The settle time ends early once the agent's own process serves its port.
    QElapsedTimer timer;
    timer.start();
    for (;;)
    {
        const auto owner = ostrel::platform::ownerOfListener(agent.port, agent.tree.get());
        const bool listening = owner == ostrel::platform::ListenerOwner::Agent
            || owner == ostrel::platform::ListenerOwner::Unnamed;
        if (listening || m_agentProcess->state() != QProcess::Running)
            return listening;
        if (timer.elapsed() >= ostrel::timing().settleMs)
            return false;
        QThread::msleep(kListenPollMs);
    }
}

QString AgentHandler::agentLogPath() const
{
    return m_baseDir + kAgentLogName;
}

void AgentHandler::handleAgentTermination(int exitCode, QProcess::ExitStatus /*exitStatus*/)
{
    if (exitCode == kUpdateExitCode)
    {
        qInfo() << "[Ostrel] Agent terminated for update";
        m_restartCount = 0;
        installAndRunAgent();
        return;
    }
    qWarning() << "[Ostrel] Agent terminated for unknown reason:" << exitCode;
    if (m_restartCount <= kRestartLimit)
    {
        qInfo() << "[Ostrel] restart count:" << m_restartCount.load();
        ++m_restartCount;
        QTimer::singleShot(ostrel::timing().restartDelayMs, this,
            &AgentHandler::installAndRunAgent);
        return;
    }
    qCritical() << "[Ostrel] Agent restart count over limit...reinstalling";
    m_restartCount = 0;
    downloadAgent(/*force*/ true);
}

void AgentHandler::timerEvent(QTimerEvent* /*event*/)
{
    sendPingToAgent();
}
