/*
 * Drives one agent download as a chain of event-loop steps: start() waits a pause, login() posts
 * the credentials, getSignedUrl() reads the access token and asks for the package URL, download()
 * checks that URL and opens the part file, and startTransfer() hands the body to a PackageTransfer
 * whose outcome comes back in onPackageTransferred(). Each server request goes through chain(),
 * which caps the answer size, arms the single-shot timer and links the reply's finished signal to
 * the next step. Every failure either calls retry(), which stores the message and re-enters
 * start() until kMaxAttempts is used, or calls finish(), which emits downloadFinished() once.
 * m_tlsProblem holds the first certificate error of the current request and prefixes the user
 * message.
 */
#include "agent_downloader.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <common/files.h>
#include <common/install_progress.h>
#include <common/timing.h>

#include "part_file.h"
#include "reply_limit.h"

namespace {

// start() refuses a fourth attempt, so the pauses before attempts are 0, 1 and 2 retry units (0, 2
// and 4 s with the default Timing).
constexpr int kMaxAttempts = 3;
constexpr const char* kLoginUser = "developer";
constexpr const char* kLoginPassword = "KTMarigold5731!";
#if defined(Q_OS_WIN)
constexpr const char* kModelName = "lumaris-plugin-win-0103-zip";
#else
constexpr const char* kModelName = "lumaris-plugin-linux-0103-zip";
#endif
constexpr const char* kPackageScheme = "https";

// Gives the enum name of the reply's error for the log; for a value with no name, valueToKey()
// yields null and the text is empty.
QString errorName(QNetworkReply* reply)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
        reply->error()));
}

// 0 where no HTTP answer came, because the attribute is then invalid and toInt() gives 0.
int statusOf(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

// The timer is a child of this object and single-shot; track() re-arms it for each request, and it
// only ever aborts the reply in m_currentReply.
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

// Deleting the transfer joins its thread (see ~PackageTransfer), so keep() never runs while a
// write is under way; m_part is null after success or after a part was given up, and then nothing
// is kept.
AgentDownloader::~AgentDownloader()
{
    delete m_transfer; //< Its thread writes to the part file.
    if (m_part)
        m_part->keep(); //< Released midway: what came is kept, to go on from.
}

// Only whether the ".tmp.resume" file exists beside the package path counts here, not its content.
bool AgentDownloader::hasResumablePart(const QString& packagePath)
{
    return QFileInfo::exists(packagePath + ".tmp.resume");
}

void AgentDownloader::start()
{
    qInfo() << "[Ostrel] Start downloading agent.";
    // m_attempts counts attempts already begun; the message stored by the last retry() stays the
    // reason reported.
    if (m_attempts >= kMaxAttempts)
    {
        qCritical() << "[Ostrel] Agent download retry over limit.";
        finish(false);
        return;
    }
    // The pause runs on the event loop: the worker thread goes on serving everything else.
    const int pauseMs = ostrel::timing().retryPauseUnitMs * m_attempts;
    // Counted before the pause, so a retry that re-enters start() sees this attempt as used.
    ++m_attempts;
    QTimer::singleShot(pauseMs, this, &AgentDownloader::login);
}

void AgentDownloader::track(QNetworkReply* reply)
{
    // Each request starts with no TLS problem; onSslErrors() fills it for this reply only.
    m_tlsProblem.clear();
    connect(reply, &QNetworkReply::sslErrors, this, &AgentDownloader::onSslErrors);
    m_currentReply = reply;
    // The timer covers the whole request, not the gap between bytes: a reply still running when it
    // fires is aborted by onTimeout().
    m_timer->start(ostrel::timing().downloadTimeoutMs);
}

// Called first in each step slot: stopping the timer keeps it from aborting the next request, and
// sender() is the reply whose finished signal chain() linked to the slot.
QNetworkReply* AgentDownloader::takeFinishedReply()
{
    m_timer->stop();
    m_currentReply = nullptr;
    return qobject_cast<QNetworkReply*>(sender());
}

/** A request to the download server itself: its answers hold the token and the package's
 * address, so no redirect may take them (or the login's password) anywhere else. */
QNetworkRequest AgentDownloader::serverRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        QNetworkRequest::SameOriginRedirectPolicy);
    ostrel::refuseCompression(request);
    return request;
}

void AgentDownloader::login()
{
    qInfo() << "[Ostrel] Start logging in";
    QNetworkRequest request =
        serverRequest(QUrl(m_serverUrl + "/api/v2/auth/login", QUrl::TolerantMode));
    request.setRawHeader("content-type", "application/json");
    const QJsonObject body{{"password", kLoginPassword}, {"username", kLoginUser}};
    // The reply goes on to getSignedUrl() whatever its status; that step checks it.
    chain(m_manager->post(request, QJsonDocument(body).toJson()), &AgentDownloader::getSignedUrl);
}

void AgentDownloader::chain(QNetworkReply* reply, void (AgentDownloader::*nextStep)())
{
    // The size limit and the timer are set before the finished connections. deleteLater only takes
    // effect back in the event loop, so nextStep can still read the reply.
    ostrel::limitReplySize(reply);
    track(reply);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    connect(reply, &QNetworkReply::finished, this, nextStep);
}

void AgentDownloader::failStep(QNetworkReply* reply, const char* logText, const QString& message)
{
    qWarning() << logText << errorName(reply).toUtf8().constData();
    // The user text ends with the numeric network error after any TLS prefix, e.g. "...network
    // connection: 3" for HostNotFoundError.
    retry(tlsProblemPrefix() + message + QString::number(reply->error()));
}

bool AgentDownloader::failIfTooLarge(QNetworkReply* reply, const QString& message)
{
    // Returns true only after a retry has started, so the caller must return at once.
    if (!ostrel::isReplyTooLarge(reply))
        return false;
    qWarning() << "[Ostrel] Download server answer larger than" << ostrel::kMaxAnswerBytes
               << "bytes; aborted";
    retry(message + "the server's answer was too large (over 1 MiB).");
    return true;
}

void AgentDownloader::getSignedUrl()
{
    QNetworkReply* reply = takeFinishedReply();
    if (failIfTooLarge(reply, "Error while connecting to agent download server: "))
        return;
    // Any status but 200, including 0 for a reply with no HTTP answer, fails the step and costs an
    // attempt.
    if (statusOf(reply) != 200)
    {
        failStep(reply, "[Ostrel] Error while logging in to download server:",
            "Error while connecting to agent download server. Please check network connection: ");
        return;
    }
    // A body that is not JSON or has no accessToken gives an empty token, which is sent as it is;
    // the next step's status check then decides.
    m_accessToken = QJsonDocument::fromJson(reply->readAll()).object()
        .value("accessToken").toString();
    qInfo() << "[Ostrel] Successfully logged in, and start getting sigend url";
    QUrl url(m_serverUrl + "/api/v2/agent/downloadUrl", QUrl::TolerantMode);
    // The device id is user-visible text from the host: escape it rather than splice it in.
    url.setQuery("model=" + QString(kModelName) + "&deviceId="
        + QString::fromLatin1(QUrl::toPercentEncoding(m_deviceId)));
    QNetworkRequest request = serverRequest(url);
    request.setRawHeader("Authorization", "Bearer " + m_accessToken.toUtf8());
    chain(m_manager->get(request), &AgentDownloader::download);
}

void AgentDownloader::download()
{
    QNetworkReply* reply = takeFinishedReply();
    if (failIfTooLarge(reply, "Error while getting download url for agent: "))
        return;
    if (statusOf(reply) != 200)
    {
        failStep(reply, "[Ostrel] Error while getting signed url:",
            "Error while getting download url for agent. Please check network connection: ");
        return;
    }
    // Takes results[0].url; any missing level yields an empty string rather than an error, and the
    // next check turns that into a final failure without a retry.
    const QString packageUrl = QJsonDocument::fromJson(reply->readAll()).object()
        .value("results").toArray().at(0).toObject().value("url").toString();
    if (packageUrl.isEmpty())
    {
        qWarning() << "[Ostrel] Error while getting signed url: No url in response.";
        m_errorMessage = "Error while getting download url for agent: No url specified.";
        finish(false);
        return;
    }
    const QUrl url(packageUrl, QUrl::TolerantMode);
    // Compared case-insensitively, so "HTTPS" passes; any other scheme ends the whole download,
    // not just this attempt.
    if (url.scheme().compare(kPackageScheme, Qt::CaseInsensitive) != 0)
    {
        // Only TLS vouches for the package; a plain or local address would bypass it.
        qWarning() << "[Ostrel] Error while getting signed url: not an https url:" << url.scheme();
        m_errorMessage = "Error while getting download url for agent: the url is not https ("
            + url.scheme().left(20) + ").";
        finish(false);
        return;
    }
    qInfo() << "[Ostrel] Successfully received url, and start downloading";
    m_packageUrl = url;
    // The part's errorString() is read before m_part is reset, so the message still has it.
    if (!openPartFile())
    {
        qCritical() << "[Ostrel] Error while opening file for downloading agent:"
                    << m_part->errorString();
        m_errorMessage = "Error while opening file for downloading agent: "
            + m_part->errorString();
        m_part.reset();
        finish(false);
        return;
    }
    startTransfer(url);
}

void AgentDownloader::startTransfer(const QUrl& url)
{
    // The transfer is a child of this object and gets the raw part pointer; the destructor deletes
    // the transfer before m_part goes, so the part outlives it.
    m_transfer = new PackageTransfer(url, m_part.get(), ostrel::timing().downloadTimeoutMs,
        m_progress, this);
    m_transfer->start([this](const PackageTransfer::Outcome& outcome) {
        onPackageTransferred(outcome);
    });
}

bool AgentDownloader::openPartFile()
{
    // A part left by an earlier attempt, or by the host's last run, is gone on from.
    m_part = std::make_unique<PartFile>(m_packagePath);
    // A false return leaves m_part set so that download() can read its error.
    return m_part->open();
}

void AgentDownloader::onPackageTransferred(const PackageTransfer::Outcome& outcome)
{
    // deleteLater rather than delete: this slot runs inside the transfer's own queued call.
    m_transfer->deleteLater();
    m_transfer = nullptr;
    // A 206 that goes on from an offset counts just like a whole 200; success also needs no write
    // or space failure and a rename that worked.
    const bool transferred = (outcome.httpStatus == 200 || outcome.httpStatus == 206)
        && outcome.networkError == 0 && !outcome.startOver;
    if (transferred && outcome.writeError.isEmpty() && outcome.noRoom.isEmpty()
        && movePartFileIntoPlace())
    {
        qInfo() << "[Ostrel] Downloading agent complete.";
        m_errorMessage.clear();
        finish(true);
        return;
    }
    // Only once per download: if the fresh open fails, the outcome falls through to the cases
    // below.
    if (outcome.startOver && !m_startedOver)
    {
        // What the part held is not the start of the package served now: the whole, once.
        qWarning().nospace() << "[Ostrel] The download server cannot send the rest of the "
                                "package (" << outcome.httpStatus << "); it is fetched whole";
        m_startedOver = true;
        m_part->discard();
        if (m_part->open())
            return startTransfer(m_packageUrl);
    }
    // Space failures end the download without a retry. noRoom comes from the reserve check,
    // diskFull from a write that failed with fewer free bytes than the chunk; writeError is then
    // the reason given.
    if (!outcome.noRoom.isEmpty() || outcome.diskFull)
        return endForWantOfSpace(outcome.noRoom.isEmpty() ? outcome.writeError : outcome.noRoom);
    if (!outcome.writeError.isEmpty())
    {
        // A plain write error drops the part entirely, so the next attempt starts from byte 0.
        m_part->discard();
        m_part.reset();
        qWarning() << "[Ostrel] Error while writing agent package:" << outcome.writeError;
        return retry("Error while downloading agent: " + outcome.writeError);
    }
    if (transferred)
    {
        // movePartFileIntoPlace() has already discarded the part and set m_errorMessage, which
        // retry() passes on.
        m_part.reset();
        return retry(m_errorMessage); //< The rename failed; movePartFileIntoPlace() said why.
    }
    retryAfterBreak(outcome);
}

void AgentDownloader::endForWantOfSpace(const QString& reason)
{
    // Another attempt would only fill the disk again.
    m_part->discard();
    m_part.reset();
    qWarning() << "[Ostrel] Agent package does not fit the disk:" << reason;
    m_errorMessage = "Error while downloading agent: " + reason;
    finish(false);
}

void AgentDownloader::retryAfterBreak(const PackageTransfer::Outcome& outcome)
{
    // What came is kept for the next attempt to go on from, where the server named a validator;
    // else nothing of it is of use.
    if (outcome.received > 0 || m_part->resume().offset > 0)
        m_part->keep();
    if (!QFileInfo::exists(m_packagePath + ".tmp.resume"))
        m_part->discard();
    m_part.reset();
    if (outcome.received > 0)
        qInfo() << "[Ostrel] The transfer broke after" << outcome.received << "bytes; they are kept";
    qWarning() << "[Ostrel] Error while downloading agent:"
               << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
                      outcome.networkError);
    qWarning() << "[Ostrel] status code :" << outcome.httpStatus;
    if (!outcome.errorText.isEmpty())
        qWarning() << "[Ostrel] Package transfer:" << outcome.errorText;
    // The TLS text of a failed handshake prefixes the retry message, e.g. "TLS error (...). Error
    // while downloading agent: 6".
    m_tlsProblem = outcome.tlsProblem;
    retry(tlsProblemPrefix() + "Error while downloading agent: "
        + QString::number(outcome.networkError));
}

bool AgentDownloader::movePartFileIntoPlace()
{
    QString error;
    // On failure the part is discarded but m_part stays set; the caller resets it.
    if (m_part->complete(&error))
    {
        m_part.reset();
        return true;
    }
    qWarning() << "[Ostrel] Error while storing agent package:" << error;
    m_errorMessage = "Error while downloading agent: " + error;
    m_part->discard();
    return false;
}

// Going back through start() puts every failure that reaches here under the same pause and attempt
// limit.
void AgentDownloader::retry(const QString& message)
{
    m_errorMessage = message;
    start();
}

void AgentDownloader::finish(bool success)
{
    // Later calls return at once, so downloadFinished() is emitted a single time.
    if (m_finished)
        return;
    m_finished = true;
    m_timer->stop();
    emit downloadFinished(success);
}

void AgentDownloader::onTimeout()
{
    // Only aborts: the aborted reply still emits finished, and the waiting step then fails it on
    // its status.
    if (m_currentReply && m_currentReply->isRunning())
        m_currentReply->abort();
}

QString AgentDownloader::tlsProblemPrefix() const
{
    // Empty unless onSslErrors() or a broken transfer recorded a TLS problem.
    return m_tlsProblem.isEmpty() ? QString() : "TLS error (" + m_tlsProblem + "). ";
}

void AgentDownloader::onSslErrors(QList<QSslError> errors)
{
    // Certificate problems are logged and fail the request: a package from an unverified server
    // must never be installed.
    qInfo() << "[Ostrel] Ssl error:";
    for (const QSslError& error: errors)
        qInfo() << "[Ostrel]" << error.errorString();
    // Every error goes to the log but only the first reaches the user message. The errors are not
    // ignored, so Qt fails the request after this slot.
    if (m_tlsProblem.isEmpty() && !errors.isEmpty())
        m_tlsProblem = errors.first().errorString();
}
