#include "curl_support.h"

#include <mutex>

#include <QByteArray>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace ostrel::curl {

namespace {

/** libcurl's global state, made on first use and released when the library is unloaded, when
 * no engine (and so no transfer) is left. */
class GlobalState
{
public:
    GlobalState() { m_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }
    ~GlobalState()
    {
        if (m_ok)
            curl_global_cleanup();
    }

private:
    bool m_ok = false;
};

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
        default:
            return status > 500 ? QNetworkReply::UnknownServerError
                                : QNetworkReply::UnknownContentError;
    }
}

} // namespace

Easy newEasy()
{
    static GlobalState state;
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (easy)
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    return easy;
}

void trustAsQt(CURL* easy)
{
#if defined(_WIN32)
    // Schannel verifies against the system store, as Qt's Schannel backend does; a revocation
    // list that cannot be fetched (an offline recorder) is no reason to refuse.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#else
    const QList<QSslCertificate> set = QSslConfiguration::defaultConfiguration().caCertificates();
    if (set.isEmpty())
        return; //< Qt loads the system's set on demand; so does libcurl.
    QByteArray pem;
    for (const QSslCertificate& certificate: set)
        pem += certificate.toPem();
    curl_blob blob{pem.data(), static_cast<size_t>(pem.size()), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
#endif
}

int networkErrorOf(CURLcode code, long httpStatus)
{
    switch (code)
    {
        case CURLE_OK:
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
