/*
 * Wraps what package transfers need from libcurl: a count of the holders of its global state, easy
 * handles that are never given out by a library older than kLeastVersion, option setting that
 * records the first refusal, trust and proxy settings taken from Qt, and the translation of
 * libcurl results into QNetworkReply error codes and short texts. acquireGlobal() and
 * releaseGlobal() share globalMutex, globalUsers and globalOk with newEasy(), which takes the
 * state itself when no GlobalUse holds it. The version check runs once per process, at the first
 * newEasy() call.
 */
#include "curl_support.h"

#include <mutex>

#include <QByteArray>
#include <QDebug>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

namespace ostrel::curl {

namespace {

/** Counts the holders of libcurl's global state. */
std::mutex globalMutex;
// The first holder to raise this initialises libcurl, and the last to drop it cleans up.
int globalUsers = 0;
// Cleanup runs only after an init that worked; a failed init is not tried again until the count is
// back to zero.
bool globalOk = false;

void acquireGlobal()
{
    std::lock_guard<std::mutex> lock(globalMutex);
    if (globalUsers++ == 0)
        globalOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

void releaseGlobal()
{
    std::lock_guard<std::mutex> lock(globalMutex);
    if (--globalUsers == 0 && globalOk)
    {
        curl_global_cleanup();
        globalOk = false;
    }
}

bool isRecentEnough()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // version_num holds major, minor and patch one byte each, so 7.85.0 compares as 0x075500.
    return info && info->version_num >= kLeastVersion;
}

/** Qt's mapping of an HTTP error status, which only statuses from 400 get. */
int httpStatusError(long status)
{
    switch (status)
    {
        case 400: return QNetworkReply::ProtocolInvalidOperationError;
        case 401: return QNetworkReply::AuthenticationRequiredError;
        case 403: return QNetworkReply::ContentAccessDenied;
        case 404: return QNetworkReply::ContentNotFoundError;
        case 405: return QNetworkReply::ContentOperationNotPermittedError;
        case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
        case 409: return QNetworkReply::ContentConflictError;
        case 410: return QNetworkReply::ContentGoneError;
        case 418: return QNetworkReply::ProtocolInvalidOperationError;
        case 500: return QNetworkReply::InternalServerError;
        case 501: return QNetworkReply::OperationNotImplementedError;
        case 503: return QNetworkReply::ServiceUnavailableError;
        // Unlisted statuses above 500 count as server errors and the rest as content errors, e.g.
        // 502 gives UnknownServerError and 429 UnknownContentError.
        default:
            return status > 500 ? QNetworkReply::UnknownServerError
                                : QNetworkReply::UnknownContentError;
    }
}

} // namespace

GlobalUse::GlobalUse()
{
    acquireGlobal();
}

GlobalUse::~GlobalUse()
{
    releaseGlobal();
}

QString unusableReason()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // Names the loaded version, or "(unknown)" when libcurl gives none, so the text is never
    // without one.
    return QString("libcurl %1 is in use, but the plug-in needs %2 or later for its checks")
        .arg(QString::fromLatin1(info && info->version ? info->version : "(unknown)"),
            kLeastVersionText);
}

Easy newEasy()
{
    // Decided once per process by a thread-safe static; only the first caller writes the log line.
    static const bool usable = [] {
        const bool recent = isRecentEnough();
        if (recent)
            qInfo() << "[Ostrel] libcurl" << curl_version_info(CURLVERSION_NOW)->version;
        else
            qCritical() << "[Ostrel]" << unusableReason() << "; no request is made";
        return recent;
    }();
    if (!usable)
        return Easy(nullptr, &curl_easy_cleanup);
    {
        std::lock_guard<std::mutex> lock(globalMutex);
        // No GlobalUse matches this increment, so the count never falls back to zero and
        // releaseGlobal() never cleans up in such a process.
        if (globalUsers == 0)
        {
            // Nobody holds it (a test of its own): taken once, for the rest of the process.
            ++globalUsers;
            globalOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        }
    }
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    // NOSIGNAL keeps libcurl from using signals; a handle that refuses it is dropped, and null is
    // returned as for any other failure.
    if (easy && curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L) != CURLE_OK)
        easy.reset();
    return easy;
}

QString Options::refusal() const
{
    // Only the first refused option is named, because set() stops calling libcurl after one
    // refusal.
    return m_refused.isEmpty() ? QString() : "libcurl refused " + m_refused;
}

void trustAsQt(Options& options)
{
#if defined(_WIN32)
    // Schannel verifies against the system store, as Qt's Schannel backend does; a revocation
    // list that cannot be fetched (an offline recorder) is no reason to refuse.
    options.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT),
        "CURLOPT_SSL_OPTIONS");
#else
    const QList<QSslCertificate> set = QSslConfiguration::defaultConfiguration().caCertificates();
    if (set.isEmpty())
        return; //< Qt loads the system's set on demand; so does libcurl.
    QByteArray pem;
    for (const QSslCertificate& certificate: set)
        pem += certificate.toPem();
    // CURL_BLOB_COPY has libcurl copy the bytes, so pem may go out of scope when this function
    // returns.
    curl_blob blob{pem.data(), static_cast<size_t>(pem.size()), CURL_BLOB_COPY};
    // libcurl adds its built-in CA file and folder to a blob: exactly Qt's set, nothing more.
    options.set(CURLOPT_CAINFO_BLOB, &blob, "CURLOPT_CAINFO_BLOB")
        .set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), "CURLOPT_CAINFO")
        .set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CURLOPT_CAPATH");
#endif
    // Set on every platform after the CA choice: the peer certificate is verified and its host
    // name must match (2 is the checking value).
    options.set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER")
        .set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
}

QByteArray proxyAsQt(const QUrl& url)
{
    // value(0) takes the first proxy Qt proposes, or a default-constructed one for an empty list,
    // whose type maps to no proxy below.
    const QNetworkProxy proxy =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url)).value(0);
    const char* scheme = proxy.type() == QNetworkProxy::HttpProxy
            || proxy.type() == QNetworkProxy::HttpCachingProxy ? "http"
        : proxy.type() == QNetworkProxy::Socks5Proxy ? "socks5h" : nullptr;
    if (!scheme || proxy.hostName().isEmpty())
        return QByteArray(""); //< None; and an empty text keeps the environment's out too.
    QUrl address;
    address.setScheme(scheme);
    address.setHost(proxy.hostName());
    address.setPort(proxy.port());
    address.setUserName(proxy.user());
    address.setPassword(proxy.password());
    return address.toEncoded();
}

int networkErrorOf(CURLcode code, long httpStatus)
{
    switch (code)
    {
        case CURLE_OK:
            // A transfer that completed at the HTTP level is an error only from status 400, since
            // configure() sets nothing that fails on such statuses.
            return httpStatus >= 400 ? httpStatusError(httpStatus) : QNetworkReply::NoError;
        case CURLE_COULDNT_CONNECT:
            return QNetworkReply::ConnectionRefusedError;
        case CURLE_COULDNT_RESOLVE_HOST:
            return QNetworkReply::HostNotFoundError;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
            return QNetworkReply::OperationCanceledError; //< Qt's answer to an abort().
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return QNetworkReply::SslHandshakeFailedError;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return QNetworkReply::RemoteHostClosedError;
        case CURLE_TOO_MANY_REDIRECTS:
            return QNetworkReply::TooManyRedirectsError;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return QNetworkReply::InsecureRedirectError; //< Only a refused redirect gets here.
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return QNetworkReply::ProtocolFailure;
        default:
            return QNetworkReply::UnknownNetworkError;
    }
}

QString errorText(CURLcode code, long httpStatus, const char* curlDetail)
{
    // Status errors get a composed text. libcurl failures prefer the error buffer's detail, else
    // libcurl's generic text for the code, cut to 300 characters.
    if (code == CURLE_OK)
    {
        return httpStatus >= 400 ? QString("The server replied with status %1").arg(httpStatus)
                                 : QString();
    }
    const QString detail = curlDetail && *curlDetail ? QString::fromUtf8(curlDetail)
                                                     : QString::fromUtf8(curl_easy_strerror(code));
    return detail.left(300);
}

} // namespace ostrel::curl
