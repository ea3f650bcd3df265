#include "agent_downloader.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <common/timing.h>

namespace {

constexpr int kMaxAttempts = 3;
constexpr const char* kLoginUser = "developer";
constexpr const char* kLoginPassword = "KTMarigold5731!";
#if defined(Q_OS_WIN)
constexpr const char* kModelName = "lumaris-plugin-win-0103-zip";
#else
constexpr const char* kModelName = "lumaris-plugin-linux-0103-zip";
#endif
constexpr const char* kPartSuffix = ".tmp";
// Bounds what one reply buffers while the disk catches up, whatever the package's size.
constexpr qint64 kPackageReadBufferSize = 1024 * 1024;

QString errorName(QNetworkReply* reply)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
        reply->error()));
}

int statusOf(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

AgentDownloader::AgentDownloader(QNetworkAccessManager* manager, QString packagePath,
    QString deviceId, QObject* parent):
    QObject(parent),
    m_manager(manager),
    m_packagePath(std::move(packagePath)),
    m_deviceId(std::move(deviceId)),
    m_timer(new QTimer(this)),
    m_serverUrl(QStringLiteral(OSTREL_DOWNLOAD_SERVER_URL))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &AgentDownloader::onTimeout);
}

void AgentDownloader::start()
{
    qInfo() << "[Ostrel] Start downloading agent.";
    if (m_attempts >= kMaxAttempts)
    {
        qCritical() << "[Ostrel] Agent download retry over limit.";
        finish(false);
        return;
    }
    QThread::msleep(static_cast<unsigned long>(ostrel::timing().retryPauseUnitMs) * m_attempts);
    ++m_attempts;
    QMetaObject::invokeMethod(this, "login", Qt::QueuedConnection);
}

void AgentDownloader::track(QNetworkReply* reply)
{
    m_tlsProblem.clear();
    connect(reply, &QNetworkReply::sslErrors, this, &AgentDownloader::onSslErrors);
    m_currentReply = reply;
    m_timer->start(ostrel::timing().downloadTimeoutMs);
}

QNetworkReply* AgentDownloader::takeFinishedReply()
{
    m_timer->stop();
    m_currentReply = nullptr;
    return qobject_cast<QNetworkReply*>(sender());
}

void AgentDownloader::login()
{
    qInfo() << "[Ostrel] Start logging in";
    QNetworkRequest request(QUrl(m_serverUrl + "/api/v2/auth/login", QUrl::TolerantMode));
    request.setRawHeader("content-type", "application/json");
    const QJsonObject body{{"password", kLoginPassword}, {"username", kLoginUser}};
    chain(m_manager->post(request, QJsonDocument(body).toJson()), &AgentDownloader::getSignedUrl);
}

void AgentDownloader::chain(QNetworkReply* reply, void (AgentDownloader::*nextStep)())
{
    track(reply);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    connect(reply, &QNetworkReply::finished, this, nextStep);
}

void AgentDownloader::failStep(QNetworkReply* reply, const char* logText, const QString& message)
{
    qWarning() << logText << errorName(reply).toUtf8().constData();
    retry(tlsProblemPrefix() + message + QString::number(reply->error()));
}

void AgentDownloader::getSignedUrl()
{
    QNetworkReply* reply = takeFinishedReply();
    if (statusOf(reply) != 200)
    {
        failStep(reply, "[Ostrel] Error while logging in to download server:",
            "Error while connecting to agent download server. Please check network connection: ");
        return;
    }
    m_accessToken = QJsonDocument::fromJson(reply->readAll()).object()
        .value("accessToken").toString();
    qInfo() << "[Ostrel] Successfully logged in, and start getting sigend url";
    QUrl url(m_serverUrl + "/api/v2/agent/downloadUrl", QUrl::TolerantMode);
    // The device id is user-visible text from the host: escape it rather than splice it in.
    url.setQuery("model=" + QString(kModelName) + "&deviceId="
        + QString::fromLatin1(QUrl::toPercentEncoding(m_deviceId)));
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_accessToken.toUtf8());
    chain(m_manager->get(request), &AgentDownloader::download);
}

void AgentDownloader::download()
{
    QNetworkReply* reply = takeFinishedReply();
    if (statusOf(reply) != 200)
    {
        failStep(reply, "[Ostrel] Error while getting signed url:",
            "Error while getting download url for agent. Please check network connection: ");
        return;
    }
    const QString packageUrl = QJsonDocument::fromJson(reply->readAll()).object()
        .value("results").toArray().at(0).toObject().value("url").toString();
    if (packageUrl.isEmpty())
    {
        qWarning() << "[Ostrel] Error while getting signed url: No url in response.";
        m_errorMessage = "Error while getting download url for agent: No url specified.";
        finish(false);
        return;
    }
    qInfo() << "[Ostrel] Successfully received url, and start downloading";
    m_writeError.clear();
    m_partFile = new QFile(m_packagePath + kPartSuffix, this);
    if (!m_partFile->open(QIODevice::WriteOnly))
    {
        qCritical() << "[Ostrel] Error while opening file for downloading agent:"
                    << m_partFile->errorString();
        m_errorMessage = "Error while opening file for downloading agent: "
            + m_partFile->errorString();
        delete m_partFile;
        m_partFile = nullptr;
        finish(false);
        return;
    }
    QNetworkRequest request(QUrl(packageUrl, QUrl::TolerantMode));
    // Over HTTP/2 Qt does not hold the stream back when the read buffer is full, and a 1 GiB
    // package would sit in memory; HTTP/1.1 honours the cap.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* package = m_manager->get(request);
    package->setReadBufferSize(kPackageReadBufferSize);
    connect(package, &QNetworkReply::finished, m_partFile, &QObject::deleteLater);
    connect(package, &QNetworkReply::finished, package, &QObject::deleteLater);
    connect(package, &QNetworkReply::finished, this, &AgentDownloader::onDownloadFinished);
    connect(package, &QNetworkReply::readyRead, this, &AgentDownloader::onDownloadReadyRead);
    track(package);
}

void AgentDownloader::onDownloadReadyRead()
{
    m_timer->start(ostrel::timing().downloadTimeoutMs);
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const QByteArray data = reply->readAll();
    if (!m_partFile || !m_writeError.isEmpty())
        return;
    if (m_partFile->write(data) != data.size())
    {
        // A full disk must not end as a truncated package that looks complete.
        m_writeError = m_partFile->errorString();
        reply->abort();
    }
}

void AgentDownloader::onDownloadFinished()
{
    QNetworkReply* reply = takeFinishedReply();
    const bool transferred = statusOf(reply) == 200 && reply->error() == QNetworkReply::NoError;
    if (transferred && m_writeError.isEmpty() && movePartFileIntoPlace())
    {
        qInfo() << "[Ostrel] Downloading agent complete.";
        m_errorMessage.clear();
        finish(true);
        return;
    }
    discardPartFile();
    if (!m_writeError.isEmpty())
    {
        qWarning() << "[Ostrel] Error while writing agent package:" << m_writeError;
        retry("Error while downloading agent: " + m_writeError);
        return;
    }
    if (transferred)
        return retry(m_errorMessage); //< The rename failed; movePartFileIntoPlace() said why.
    qWarning() << "[Ostrel] Error while downloading agent:" << errorName(reply).toUtf8().constData();
    qWarning() << "[Ostrel] status code : " << statusOf(reply);
    retry(tlsProblemPrefix() + "Error while downloading agent: " + QString::number(reply->error()));
}

bool AgentDownloader::movePartFileIntoPlace()
{
    if (!m_partFile)
        return true;
    if (!m_partFile->flush())
    {
        m_errorMessage = "Error while downloading agent: " + m_partFile->errorString();
        return false;
    }
    m_partFile->close();
    QFile::remove(m_packagePath);
    if (!m_partFile->rename(m_packagePath))
    {
        qWarning() << "[Ostrel] Error while storing agent package:" << m_partFile->errorString();
        m_errorMessage = "Error while downloading agent: " + m_partFile->errorString();
        return false;
    }
    return true;
}

void AgentDownloader::discardPartFile()
{
    if (m_partFile)
        m_partFile->remove();
}

void AgentDownloader::retry(const QString& message)
{
    m_errorMessage = message;
    start();
}

void AgentDownloader::finish(bool success)
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer->stop();
    emit downloadFinished(success);
}

void AgentDownloader::onTimeout()
{
    if (m_currentReply && m_currentReply->isRunning())
        m_currentReply->abort();
}

QString AgentDownloader::tlsProblemPrefix() const
{
    return m_tlsProblem.isEmpty() ? QString() : "TLS error (" + m_tlsProblem + "). ";
}

void AgentDownloader::onSslErrors(QList<QSslError> errors)
{
    // Certificate problems are logged and fail the request: a package from an unverified server
    // must never be installed.
    qInfo() << "[Ostrel] Ssl error:";
    for (const QSslError& error: errors)
        qInfo() << "[Ostrel]" << error.errorString();
    if (m_tlsProblem.isEmpty() && !errors.isEmpty())
        m_tlsProblem = errors.first().errorString();
}
