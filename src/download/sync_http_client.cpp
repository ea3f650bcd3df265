/*
 * Runs one blocking HTTP request with libcurl and keeps its status, body and error for the
 * readers. perform() builds the easy handle and the header list, and configure() sets each option
 * through Options. perform() sends only if allSet() reports that all of them were taken. The
 * static callbacks get `this` through the *DATA options: onHeader and onBody cap the answer at
 * kMaxAnswerBytes, onRead feeds a POST body, and onConnected applies the connection check. A call
 * on the refused thread, a missing handle or a refused option ends the request before any
 * connection, with UnknownNetworkError.
 */
#include "sync_http_client.h"

#include <cstring>
#include <memory>

#include <QDebug>
#include <QNetworkReply>
#include <QThread>

#include "curl_support.h"
#include "reply_limit.h"

namespace {

constexpr const char* kRefusedText = "The request was made on the network thread and was not sent";
// Matched against lower-cased header lines. sizeof counts the terminating null, hence the - 1
// where the value is cut out.
constexpr const char kContentLength[] = "content-length:";

} // namespace

SyncHttpClient::SyncHttpClient(int timeoutMs, const QThread* refusedThread):
    m_timeoutMs(timeoutMs), m_refusedThread(refusedThread)
{
}

void SyncHttpClient::get(const QNetworkRequest& request)
{
    perform(request, nullptr);
}

void SyncHttpClient::post(const QNetworkRequest& request, const QByteArray& body)
{
    perform(request, &body);
}

void SyncHttpClient::perform(const QNetworkRequest& request, const QByteArray* body)
{
    // Set before any early return, so that statusCode() reports m_status (0) rather than 200 for a
    // refused or unsent call.
    m_requested = true;
    m_responseBody.clear();
    if (m_refusedThread && QThread::currentThread() == m_refusedThread)
    {
        qCritical() << "[Ostrel] SyncHttpClient called on its network thread; request dropped";
        m_refused = true;
        return;
    }
    const ostrel::curl::Easy easy = ostrel::curl::newEasy();
    if (!easy)
    {
        failUnsent(ostrel::curl::unusableReason());
        return;
    }
    CURL* const curl = easy.get();
    const QByteArray url = request.url().toEncoded();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:"); //< No 100-continue round trip.
    for (const QByteArray& name: request.rawHeaderList())
        headers = curl_slist_append(headers, (name + ": " + request.rawHeader(name)).constData());
    // Frees the list on every way out of perform(), after curl_easy_perform() has finished using
    // it.
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> held(headers,
        &curl_slist_free_all);
    // libcurl writes its message into this buffer; zeroed, it reads as empty when libcurl writes
    // nothing.
    char detail[CURL_ERROR_SIZE] = {};
    ostrel::curl::Options options(curl);
    configure(options, url, request.url().scheme() == "https", headers, detail);
    if (body)
    {
        // The body is handed out by onRead(), which gives nothing to a connection that the
        // check has not passed: whatever libcurl does, the passwords stay here.
        m_body = body;
        // With the size known, libcurl sends a Content-Length and asks onRead() for exactly that
        // many bytes.
        options.set(CURLOPT_POST, 1L, "CURLOPT_POST")
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()),
                "CURLOPT_POSTFIELDSIZE_LARGE")
            .set(CURLOPT_READFUNCTION, &SyncHttpClient::onRead, "CURLOPT_READFUNCTION")
            .set(CURLOPT_READDATA, this, "CURLOPT_READDATA");
    }
    if (options.allSet())
    {
        const CURLcode code = curl_easy_perform(curl);
        // Read even after a failure; it stays 0 when no answer came.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &m_status);
        m_error = ostrel::curl::networkErrorOf(code, m_status);
        m_errorText = ostrel::curl::errorText(code, m_status, detail);
        if (code != CURLE_OK)
            m_responseBody.clear(); //< An aborted answer is no answer.
    }
    else
    {
        failUnsent(options.refusal());
    }
    // m_body points at the caller's body, which is valid only during this call.
    m_body = nullptr;
}

void SyncHttpClient::configure(ostrel::curl::Options& options, const QByteArray& url,
    bool tls, curl_slist* headers, char* detail)
{
    options.set(CURLOPT_URL, url.constData(), "CURLOPT_URL")
        .set(CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR")
        .set(CURLOPT_PROXY, "", "CURLOPT_PROXY") //< Not even one named in the environment.
        .set(CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION")
        .set(CURLOPT_FORBID_REUSE, 1L, "CURLOPT_FORBID_REUSE")
        .set(CURLOPT_FRESH_CONNECT, 1L, "CURLOPT_FRESH_CONNECT")
        .set(CURLOPT_HTTPHEADER, headers, "CURLOPT_HTTPHEADER")
        .set(CURLOPT_WRITEFUNCTION, &SyncHttpClient::onBody, "CURLOPT_WRITEFUNCTION")
        .set(CURLOPT_WRITEDATA, this, "CURLOPT_WRITEDATA")
        .set(CURLOPT_HEADERFUNCTION, &SyncHttpClient::onHeader, "CURLOPT_HEADERFUNCTION")
        .set(CURLOPT_HEADERDATA, this, "CURLOPT_HEADERDATA")
        .set(CURLOPT_ERRORBUFFER, detail, "CURLOPT_ERRORBUFFER");
    if (m_timeoutMs > 0)
        options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeoutMs), "CURLOPT_TIMEOUT_MS");
    if (tls)
        ostrel::curl::trustAsQt(options);
    if (m_check)
    {
        options.set(CURLOPT_PREREQFUNCTION, &SyncHttpClient::onConnected,
            "CURLOPT_PREREQFUNCTION").set(CURLOPT_PREREQDATA, this, "CURLOPT_PREREQDATA");
    }
}

void SyncHttpClient::failUnsent(const QString& reason)
{
    qCritical() << "[Ostrel] No request was made:" << reason;
    // Marked unchecked only when a check was set; a client without one just reports the failure.
    m_unchecked = m_check != nullptr;
    m_error = QNetworkReply::UnknownNetworkError;
    m_errorText = reason;
}

size_t SyncHttpClient::onRead(char* buffer, size_t size, size_t count, void* self)
{
    auto* client = static_cast<SyncHttpClient*>(self);
    if (client->m_check && !client->m_checkPassed)
        return CURL_READFUNC_ABORT;
    // m_bodySent persists across calls, so a 10-byte body read into a 4-byte buffer goes out as 4,
    // 4, 2, and then 0, which ends the upload.
    const size_t left = static_cast<size_t>(client->m_body->size()) - client->m_bodySent;
    const size_t piece = qMin(left, size * count);
    std::memcpy(buffer, client->m_body->constData() + client->m_bodySent, piece);
    client->m_bodySent += piece;
    return piece;
}

size_t SyncHttpClient::onBody(char* data, size_t size, size_t count, void* self)
{
    auto* client = static_cast<SyncHttpClient*>(self);
    const size_t bytes = size * count;
    // With 1048000 bytes held, a 1000-byte chunk passes 1048576 and is refused. Returning less
    // than was handed in makes libcurl fail the transfer, and perform() then clears the body.
    if (client->m_responseBody.size() + static_cast<qint64>(bytes) > ostrel::kMaxAnswerBytes)
    {
        client->m_tooLarge = true;
        return 0; //< Ends the transfer.
    }
    client->m_responseBody.append(data, static_cast<int>(bytes));
    return bytes;
}

size_t SyncHttpClient::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* client = static_cast<SyncHttpClient*>(self);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray::fromRawData(data, static_cast<int>(bytes));
    // A value that is not a number parses as 0 and passes. An answer without Content-Length is
    // capped by onBody() alone.
    if (line.toLower().startsWith(kContentLength)
        && line.mid(sizeof(kContentLength) - 1).trimmed().toLongLong() > ostrel::kMaxAnswerBytes)
    {
        client->m_tooLarge = true;
        return 0; //< Announced too large: not one byte of it is read.
    }
    return bytes;
}

int SyncHttpClient::onConnected(void* self, char* /*remoteIp*/, char* /*localIp*/,
    int remotePort, int localPort)
{
    auto* client = static_cast<SyncHttpClient*>(self);
    // libcurl passes the remote port first; the check takes the local port first, hence the swap.
    if (client->m_check(localPort, remotePort) == Verdict::Send)
    {
        client->m_checkPassed = true;
        return CURL_PREREQFUNC_OK;
    }
    client->m_checkRefused = true;
    return CURL_PREREQFUNC_ABORT;
}

int SyncHttpClient::statusCode() const
{
    if (!m_requested)
        return 200;
    return static_cast<int>(m_status);
}

int SyncHttpClient::networkError() const
{
    // A refused call never set m_error, so its error is given here.
    return m_refused ? QNetworkReply::UnknownNetworkError : m_error;
}

int SyncHttpClient::errorString(QString& out) const
{
    if (m_refused)
    {
        out = kRefusedText;
        return QNetworkReply::UnknownNetworkError;
    }
    // Before any request, out is left as it was.
    if (!m_requested)
        return 0;
    out = m_errorText;
    return m_error;
}
