// The agent's local REST API: status, registration and removal (blocking, from host threads)
// and the ping (worker thread).

#include "agent_handler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <common/timing.h>
#include <download/reply_limit.h>
#include <download/sync_http_client.h>
#include <net/connection_peer.h>
#include <net/port_owner.h>
#include <process/agent_process.h>

using ostrel::net::ConnectionPeer;

namespace {

// registerAgent's results besides 0: kNotRunning when nothing was sent to the agent, kFailed when
// the exchange failed without an error code of the agent's own.
constexpr int kNotRunning = -2;
constexpr int kFailed = -1;
/** What a request keeps of the request time-out, however long it waited for a start. */
constexpr int kLeastRequestMs = 1000;
constexpr const char* kBusyText = "The Ostrel agent is being installed or updated. Please click "
    "\"apply\" again in a moment.";
constexpr int kMaxAgentTextLength = 200; //< Of what the agent says that reaches a user message.
constexpr const char* kSupervisedElsewhereText = "The Ostrel agent of this recorder is supervised "
    "by another process of the media server; nothing was sent to it.";

/** What a request may still take of its time-out, however long it waited for a start. */
int requestTimeLeftMs(const QDeadlineTimer& deadline)
{
    // Never less than kLeastRequestMs: if only 200 ms of the time-out remain, the request still
    // gets 1000 ms, so it may end after the deadline.
    return static_cast<int>(qMax<qint64>(deadline.remainingTime(), kLeastRequestMs));
}

std::string agentText(const QJsonValue& value)
{
    // The agent's text is cut to its first 200 UTF-16 units before conversion to UTF-8; a value
    // that is not a string gives an empty text.
    return value.toString().left(kMaxAgentTextLength).toUtf8().toStdString();
}

// One body serves both registration and removal; the port goes as a decimal string, not a JSON
// number. It holds passwords, which is why guardConnection must approve the peer first.
QByteArray registrationBody(const RegistrationRequest& request, int mediaServerPort)
{
    const auto text = [](const std::string& value) { return QString::fromUtf8(value.c_str()); };
    const QJsonObject body{
        {"Ostrel_accountNumber", text(request.accountNumber)},
        {"Ostrel_username", text(request.serviceUser)},
        {"Ostrel_password", text(request.servicePassword)},
        {"username", text(request.hostUser)},
        {"password", text(request.hostPassword)},
        {"port", QString::number(mediaServerPort)},
        {"location", text(request.location)},
    };
    return QJsonDocument(body).toJson(QJsonDocument::Indented);
}

const char* listenerText(ostrel::net::ListenerOwner owner)
{
    switch (owner)
    {
        case ostrel::net::ListenerOwner::None: return "none";
        case ostrel::net::ListenerOwner::Agent: return "the agent's only";
        case ostrel::net::ListenerOwner::Foreign: return "another program's";
        case ostrel::net::ListenerOwner::Unnamed: return "unnamed";
    }
    // Reached only for a value outside the listed enumerators, which gives an empty description.
    return "";
}

const char* networkErrorName(int code)
{
    // Turns a numeric QNetworkReply::NetworkError into its enumerator's name for the log.
    return QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
}

} // namespace

QNetworkRequest AgentHandler::agentRequest(const AgentSnapshot& agent, const QString& path)
{
    // The agent serves 127.0.0.1; "localhost" may resolve to ::1 first, where anybody may listen.
    QUrl url("http://127.0.0.1");
    url.setPort(agent.port);
    url.setPath(path);
    QNetworkRequest request(url);
    request.setRawHeader("Host", "localhost:" + QByteArray::number(agent.port));
    ostrel::refuseCompression(request);
    return request;
}

void AgentHandler::guardConnection(SyncHttpClient& client, const AgentSnapshot& agent,
    int budgetMs, ConnectionPeer* peer)
{
    // The check blocks the transfer, whose time-out does not interrupt it: it gets its own bound.
    const int acceptWaitMs = qMin(ostrel::timing().settleMs, budgetMs);
    // The check runs once the connection is made and before any byte is sent. peerOfConnection
    // matches its far end against the agent's process tree, waiting at most acceptWaitMs (settleMs
    // 3000 with a 2000 budget waits 2000). The finding is written through peer for refusalText, so
    // peer must outlive the client; both callers declare it beside the client. The lambda copies
    // the snapshot, so the tree it checks stays the one the request was built for.
    client.setConnectionCheck([agent, peer, acceptWaitMs](int localPort, int remotePort) {
        *peer = ostrel::net::peerOfConnection(agent.port, localPort, remotePort, *agent.tree,
            acceptWaitMs);
        return ostrel::net::mayCarryPasswords(*peer) ? SyncHttpClient::Verdict::Send
                                                     : SyncHttpClient::Verdict::Refuse;
    });
}

std::string AgentHandler::refusalText(const AgentSnapshot& agent, const SyncHttpClient& client,
    ConnectionPeer peer)
{
    const std::string port = std::to_string(agent.port);
    // Checked in order: the peer could not be told (or the check never ran), the agent did not
    // accept, and otherwise another program took the connection; only the last case logs who
    // listens on the port.
    if (client.connectionUnchecked() || peer == ConnectionPeer::CannotTell)
    {
        QString reason;
        client.errorString(reason);
        qWarning() << "[Ostrel] Who holds the connection to the agent's port" << agent.port
                   << "cannot be told here; nothing was sent."
                   << (client.connectionUnchecked() ? reason : QString());
        return "This system cannot show who answers on the agent's port " + port
            + "; nothing was sent to it.";
    }
    if (peer == ConnectionPeer::NotAccepted)
    {
        qWarning() << "[Ostrel] The connection to the agent's port" << agent.port
                   << "was not accepted; nothing was sent";
        return "The agent does not answer on its port " + port + "; nothing was sent to it.";
    }
    qWarning() << "[Ostrel] The connection to the agent's port" << agent.port
               << "was taken by another program; nothing was sent. Listeners there:"
               << listenerText(ostrel::net::ownerOfListener(agent.port, agent.tree.get()));
    return "The agent's port " + port + " is held by another program; nothing was sent to it.";
}

void AgentHandler::getAgentStatus(AgentStatus& status)
{
    qInfo() << "[Ostrel] getAgentStatus()";
    const QDeadlineTimer deadline(ostrel::timing().requestTimeoutMs);
    status.ok = false;
    // An install answers at once without waiting; a start is waited for, leaving kLeastRequestMs
    // of the time-out for the request. A wait that runs out also reads as installing, with the
    // current progress text.
    if (isInstalling() || !waitWhileBusy(deadline - kLeastRequestMs))
    {
        qInfo() << "[Ostrel] The agent is being installed or updated";
        status.installing = true;
        status.progress = m_progress.text().toStdString();
        return;
    }
    // ok stays false here: a handler that does not supervise, or an agent that is not running,
    // reports unreachable without sending any request.
    status.supervisedElsewhere = !m_supervising;
    const AgentSnapshot agent = snapshot();
    if (status.supervisedElsewhere || !agent.running)
        return;
    const int requestMs = requestTimeLeftMs(deadline);
    SyncHttpClient client(requestMs, thread());
    ConnectionPeer peer = ConnectionPeer::Agent;
    // The connection check may wait for the agent to accept for half of the request time at most,
    // leaving the rest for the transfer; e.g. 4000 ms gives 2000.
    guardConnection(client, agent, requestMs / 2, &peer);
    QNetworkRequest request = agentRequest(agent, "/agent/status");
    request.setRawHeader("Accept", "application/json");
    qInfo() << "[Ostrel] http get started";
    client.get(request);
    qInfo() << "[Ostrel] http get returned";
    // A refused or unchecked connection is never read as an answer, so ok stays false; refusalText
    // is called here only for its log line.
    if (client.connectionRefused() || client.connectionUnchecked())
        refusalText(agent, client, peer); //< A foreign answer is never shown as the agent's.
    else
        readStatusAnswer(client, status);
}

void AgentHandler::readStatusAnswer(const SyncHttpClient& client, AgentStatus& status)
{
    // Any status other than 200, a transport error or an oversize body leaves ok false and logs
    // the network error's name.
    if (client.statusCode() != 200 || client.networkError() != 0 || client.bodyTooLarge())
    {
        qInfo() << "[Ostrel]"
                << QString("QNetworkReply::%1").arg(networkErrorName(client.networkError()))
                       .toUtf8().constData();
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(client.responseBody(), &error);
    // ok means only that the body parsed as JSON; missing fields then take defaults: version
    // empty, registered false, allowDereg true.
    status.ok = error.error == QJsonParseError::NoError;
    if (!status.ok)
        return;
    const QJsonObject object = document.object();
    status.version = agentText(object.value("version"));
    // The reported version is kept so that a failing trial's rollback notice can name it.
    rememberVersion(status.version);
    status.registered = object.value("registered").toBool(false);
    status.allowDereg = object.value("allowDereg").toBool(true);
}

int AgentHandler::registerAgent(const RegistrationRequest& request, std::string& userMessage)
{
    // A download, install or start under way is waited for, but never past the time-out.
    const QDeadlineTimer deadline(ostrel::timing().requestTimeoutMs);
    AgentSnapshot agent;
    // When this fails, userMessage already holds why: the busy text, the supervised-elsewhere text
    // or the last error.
    if (!mayRegisterNow(deadline, &agent, userMessage))
        return kNotRunning;
    qInfo() << "[Ostrel] registerAgent()  download completed";
    const int requestMs = requestTimeLeftMs(deadline);
    SyncHttpClient client(requestMs, thread());
    ConnectionPeer peer = ConnectionPeer::Agent;
    guardConnection(client, agent, requestMs / 2, &peer);
    QNetworkRequest httpRequest = agentRequest(agent,
        request.doRegister ? "/registration/register" : "/registration/remove");
    httpRequest.setRawHeader("Content-Type", "application/json");
    qInfo() << "[Ostrel] http post started";
    // The media server port is read at send time, so the agent registers the port that discovery
    // last accepted.
    client.post(httpRequest, registrationBody(request, m_mediaServerPort.load()));
    qInfo() << "[Ostrel] http post returned";
    // A connection the guard refused or could not check means nothing reached the agent, and it is
    // reported like an agent that is not running.
    if (client.connectionRefused() || client.connectionUnchecked())
    {
        userMessage = refusalText(agent, client, peer);
        return kNotRunning;
    }
    return registrationOutcome(client, userMessage);
}

bool AgentHandler::mayRegisterNow(const QDeadlineTimer& deadline, AgentSnapshot* agent,
    std::string& userMessage)
{
    // With a progress text, the message is that text followed by the retry advice; without one,
    // the fixed busy text is used.
    if (!waitWhileBusy(deadline - kLeastRequestMs))
    {
        qInfo() << "[Ostrel] The agent is still being installed or updated";
        const QString progress = m_progress.text();
        userMessage = progress.isEmpty() ? std::string(kBusyText)
            : (progress + " Please click \"apply\" again in a moment.").toStdString();
        return false;
    }
    // Checked only after the wait, so a handler that takes over the lock during the wait goes on
    // to register.
    if (!m_supervising)
    {
        qInfo() << "[Ostrel] Not registered here: another process supervises the agent";
        userMessage = kSupervisedElsewhereText;
        return false;
    }
    *agent = snapshot();
    if (agent->running)
        return true;
    const std::string error = lastError();
    userMessage = error.empty() ? "Agent is not running due to unknown reason." : error;
    return false;
}

int AgentHandler::registrationOutcome(const SyncHttpClient& client, std::string& userMessage)
{
    const int status = client.statusCode();
    // An oversize body fails whatever the status, before 200 is looked at.
    if (client.bodyTooLarge())
    {
        userMessage = "Wrong response format from the Agent.";
        return kFailed;
    }
    if (status == 200)
        return 0;
    // A 300-599 answer carries the agent's own error. Any other status, such as 0 or 201, goes to
    // the transport error: a 0 from errorString is reported as unknown, else the network error
    // code goes into advice to check status and retry.
    if (status >= 300 && status <= 599)
        return agentRefusal(client.responseBody(), userMessage);
    QString errorText;
    if (client.errorString(errorText) == 0)
    {
        userMessage = "unknown error";
        return kFailed;
    }
    qInfo() << "[Ostrel]" << errorText;
    userMessage = "Error while connecting to Ostrel Agent.("
        + std::to_string(client.networkError())
        + ") Please check the status of the Agent with \"check status\" button, and "
          "then click \"apply\" button to retry.";
    return kFailed;
}

int AgentHandler::agentRefusal(const QByteArray& body, std::string& userMessage)
{
    QJsonParseError error{};
    const QJsonDocument answer = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
    {
        userMessage = "Wrong response format from the Agent.";
        return kFailed;
    }
    const QJsonValue code = answer.object().value("error");
    userMessage = agentText(answer.object().value("errorString"));
    // The agent's code counts only when it is an integral JSON number: 42 gives 42, while 4.5 or
    // the string "42" gives kFailed, and 0 becomes kFailed.
    const int result = code.isDouble() && code.toDouble() == code.toInt() ? code.toInt() : kFailed;
    return result == 0 ? kFailed : result; //< A refusal must never read as success.
}

void AgentHandler::sendPingToAgent()
{
    // Runs on the worker thread; a process that is missing or not running is not pinged.
    if (!m_agentProcess || m_agentProcess->state() != QProcess::Running)
        return;
    if (m_settling.port != 0)
    {
        // Not listening yet: a ping now would find it deaf and end it, so it waits for the end
        // of the settle.
        m_pingAfterSettle = true;
        return;
    }
    QNetworkRequest request = agentRequest(snapshot(), "/agent/ping");
    request.setRawHeader("content-type", "application/json");
    // Each ping carries the current media server port, so a port changed by discovery reaches the
    // agent with it.
    const QJsonObject body{{"mediaserver_port", m_mediaServerPort.load()}};
    QNetworkReply* reply = m_networkManager->post(request, QJsonDocument(body).toJson());
    ostrel::limitReplySize(reply);
    // recvPongFromAgent judges the reply when it finishes and finds it through sender().
    connect(reply, &QNetworkReply::finished, this, &AgentHandler::recvPongFromAgent);
}

void AgentHandler::recvPongFromAgent()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    // deleteLater comes before the checks, so the reply is freed on every path.
    reply->deleteLater();
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200
        && !ostrel::isReplyTooLarge(reply))
    {
        return;
    }
    // Any other status (0 when the transfer failed) or an oversize body kills the agent's whole
    // process tree.
    qWarning() << "[Ostrel] Invalid ping response from agent...restarting agent.";
    if (m_agentProcess)
        m_agentProcess->killTree();
}
