// The trial of an updated agent: while the agent that was installed before is kept, the new one
// must stay alive and listening for the proving time and then answer a status request; three
// failures (an end, a start that never listens, a bad answer) roll the update back.

#include "agent_handler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <common/timing.h>
#include <download/reply_limit.h>
#include <install/previous_agent.h>
#include <process/agent_process.h>
#include <process/stray_agents.h>

namespace {

// m_failedTrials counts failures across restarts of the agent on trial; reaching this count rolls
// the update back.
constexpr int kTrialFailuresToRollBack = 3;
constexpr const char* kRolledBackText =
    "The updated Ostrel agent could not start; the previous agent was restored.";

} // namespace

void AgentHandler::continueTrial(bool listening)
{
    // There is a trial only while the previous agent is kept; otherwise a settle changes nothing
    // here.
    if (!PreviousAgent(m_baseDir).isKept())
        return;
    if (!listening)
    {
        failTrial("it did not listen on its port within the settle time");
        return;
    }
    // A listening agent must now stay alive for provingMs while the proving timer runs.
    m_provingTimer->start(ostrel::timing().provingMs);
}

bool AgentHandler::failTrial(const QString& why)
{
    m_provingTimer->stop();
    ++m_failedTrials;
    qWarning() << QString("[Ostrel] The updated agent failed its trial (%1 of %2): %3")
        .arg(m_failedTrials).arg(kTrialFailuresToRollBack).arg(why).toUtf8().constData();
    // The first and second failures kill a running agent so that it restarts and is tried again;
    // the third rolls back.
    if (m_failedTrials >= kTrialFailuresToRollBack)
    {
        rollBackUpdate();
        return true;
    }
    if (m_agentProcess && m_agentProcess->state() != QProcess::NotRunning)
    {
        m_killedForTrial = true; //< Its end is this failure; it restarts as after any other.
        m_agentProcess->killTree();
    }
    return false;
}

void AgentHandler::onProvingTimeUp()
{
    const AgentSnapshot agent = snapshot();
    if (!agent.running)
        return;
    QNetworkRequest request = agentRequest(agent, "/agent/status");
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = m_networkManager->get(request);
    ostrel::limitReplySize(reply);
    // Aborting after requestTimeoutMs makes a hung agent finish the reply with status 0, a
    // failure; the timer is tied to the reply, so it is dropped along with it.
    QTimer::singleShot(ostrel::timing().requestTimeoutMs, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::finished, this, &AgentHandler::onProvingStatus);
}

void AgentHandler::onProvingStatus()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonParseError error{};
    const QJsonDocument answer = QJsonDocument::fromJson(reply->readAll(), &error);
    // All four must hold, the agent still running included; anything else fails the trial with the
    // status in the log.
    if (status == 200 && error.error == QJsonParseError::NoError
        && !ostrel::isReplyTooLarge(reply) && snapshot().running)
    {
        rememberVersion(answer.object().value("version").toString().left(200).toStdString());
        acceptUpdate();
        return;
    }
    failTrial(QString("it answered its status request with %1").arg(status));
}

void AgentHandler::acceptUpdate()
{
    m_failedTrials = 0;
    // The log line is written only when accept succeeds.
    if (PreviousAgent(m_baseDir, &m_stop).accept())
        qInfo() << "[Ostrel] The updated agent has proven itself; the previous agent is removed";
}

void AgentHandler::rollBackUpdate()
{
    m_provingTimer->stop();
    // Read before rememberVersion overwrites it with the previous version, so the notice can name
    // the version that failed.
    const std::string failedVersion = lastVersion();
    if (m_agentProcess && m_agentProcess->state() != QProcess::NotRunning)
    {
        // Its folder is renamed next, which Windows refuses while a program runs from it.
        m_killedForTrial = true;
        m_agentProcess->killTree();
        // Waits up to kKillWaitMs for the end, so the folder is free before the rename.
        m_agentProcess->waitForFinished(ostrel::kKillWaitMs);
    }
    QString error;
    // On failure the counters stay at three or more, so the next failure calls rollBackUpdate
    // again.
    if (!PreviousAgent(m_baseDir, &m_stop).rollBack(&error))
    {
        qWarning() << "[Ostrel] The previous agent could not be put back yet:" << error
                   << "; tried again at the next failure";
        return;
    }
    m_failedTrials = 0;
    m_restartCount = 0;
    std::string text = kRolledBackText;
    // E.g. a failed 2.1 with a kept 2.0 gives the text plus " (updated version 2.1) Restored
    // version: 2.0.".
    if (!failedVersion.empty() && failedVersion != m_previousVersion)
        text += " (updated version " + failedVersion + ")";
    if (!m_previousVersion.empty())
        text += " Restored version: " + m_previousVersion + ".";
    qWarning() << "[Ostrel]" << text.c_str();
    setNotice(text);
    rememberVersion(m_previousVersion);
    // The restored agent goes through a whole install-and-start attempt, with its failure and
    // restart counts already reset.
    installAndRunAgent();
}

void AgentHandler::setNotice(const std::string& text)
{
    QMutexLocker lock(&m_noticeMutex);
    m_notice = text;
    // Each reader gets the new notice once, whether or not it read the one before.
    m_noticeUnread[0] = m_noticeUnread[1] = true;
}

std::string AgentHandler::takeNotice(NoticeFor reader)
{
    QMutexLocker lock(&m_noticeMutex);
    // Each reader has its own unread flag, so a second take by the same reader returns empty until
    // setNotice runs again.
    bool& unread = m_noticeUnread[static_cast<int>(reader)];
    const std::string notice = unread ? m_notice : std::string();
    unread = false;
    return notice;
}

void AgentHandler::rememberVersion(const std::string& version)
{
    QMutexLocker lock(&m_noticeMutex);
    m_lastVersion = version;
}

std::string AgentHandler::lastVersion() const
{
    QMutexLocker lock(&m_noticeMutex);
    return m_lastVersion;
}
