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
#include <download/sync_http_client.h>

namespace {

constexpr int kNotRunning = -2;
constexpr int kFailed = -1;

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

const char* networkErrorName(int code)
{
    return QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
}

} // namespace

QUrl AgentHandler::agentUrl(const QString& path) const
{
    QUrl url("http://localhost");
    url.setPort(m_agentPort.load());
    url.setPath(path);
    return url;
}

void AgentHandler::getAgentStatus(AgentStatus& status)
{
    qInfo() << "[Ostrel] getAgentStatus()";
    auto* client = new SyncHttpClient(m_networkManager, ostrel::timing().requestTimeoutMs);
    QNetworkRequest request(agentUrl("/agent/status"));
    request.setRawHeader("Accept", "application/json");
    qInfo() << "[Ostrel] http get started";
    client->get(request);
    qInfo() << "[Ostrel] http get returned";
    if (client->statusCode() == 200 && client->networkError() == 0)
    {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(client->responseBody(), &error);
        status.ok = error.error == QJsonParseError::NoError;
        if (status.ok)
        {
            const QJsonObject object = document.object();
            status.version = object.value("version").toString().toUtf8().toStdString();
            status.registered = object.value("registered").toBool(false);
            status.allowDereg = object.value("allowDereg").toBool(true);
        }
    }
    else
    {
        qInfo() << "[Ostrel]"
                << QString("QNetworkReply::%1").arg(networkErrorName(client->networkError()))
                       .toUtf8().constData();
        status.ok = false;
    }
    client->deleteLater();
}

int AgentHandler::registerAgent(const RegistrationRequest& request, std::string& userMessage)
{
    {
        QMutexLocker lock(&m_mutex);
        while (m_downloading)
            m_downloadDone.wait(&m_mutex);
    }
    if (!m_agentRunning.load())
    {
        const std::string error = lastError();
        userMessage = error.empty() ? "Agent is not running due to unknown reason." : error;
        return kNotRunning;
    }
    qInfo() << "[Ostrel] registerAgent()  download completed";
    auto* client = new SyncHttpClient(m_networkManager, ostrel::timing().requestTimeoutMs);
    QNetworkRequest httpRequest(agentUrl(
        request.doRegister ? "/registration/register" : "/registration/remove"));
    httpRequest.setRawHeader("Content-Type", "application/json");
    qInfo() << "[Ostrel] http post started";
    client->post(httpRequest, registrationBody(request, m_mediaServerPort.load()));
    qInfo() << "[Ostrel] http post returned";

    int result = kFailed;
    const int status = client->statusCode();
    if (status == 200)
    {
        result = 0;
    }
    else if (status >= 300 && status <= 599)
    {
        QJsonParseError error{};
        const QJsonDocument answer = QJsonDocument::fromJson(client->responseBody(), &error);
        if (error.error != QJsonParseError::NoError)
        {
            userMessage = "Wrong response format from the Agent.";
        }
        else
        {
            const QJsonValue code = answer.object().value("error");
            result = code.isDouble() && code.toDouble() == code.toInt() ? code.toInt() : kFailed;
            userMessage = answer.object().value("errorString").toString().toUtf8().toStdString();
        }
    }
    else
    {
        QString errorText;
        if (client->errorString(errorText) != 0)
        {
            qInfo() << "[Ostrel]" << errorText;
            userMessage = "Error while connecting to Ostrel Agent.("
                + std::to_string(client->networkError())
                + ") Please check the status of the Agent with \"check status\" button, and "
                  "then click \"apply\" button to retry.";
        }
        else
        {
            userMessage = "unknown error";
        }
    }
    client->deleteLater();
    return result;
}

void AgentHandler::sendPingToAgent()
{
    if (!m_agentProcess || m_agentProcess->state() != QProcess::Running)
        return;
    QNetworkRequest request(agentUrl("/agent/ping"));
    request.setRawHeader("content-type", "application/json");
    const QJsonObject body{{"mediaserver_port", m_mediaServerPort.load()}};
    QNetworkReply* reply = m_networkManager->post(request, QJsonDocument(body).toJson());
    connect(reply, &QNetworkReply::finished, this, &AgentHandler::recvPongFromAgent);
}

void AgentHandler::recvPongFromAgent()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
        return;
    qWarning() << "[Ostrel] Invalid ping response from agent...restarting agent.";
    if (m_agentProcess)
        m_agentProcess->kill();
}
