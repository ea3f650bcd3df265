#include "sync_http_client.h"

#include <QDebug>
#include <QNetworkReply>
#include <QThread>

#include "curl_support.h"
#include "reply_limit.h"

namespace {

constexpr const char* kRefusedText = "The request was made on the network thread and was not sent";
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
        m_error = QNetworkReply::UnknownNetworkError;
        m_errorText = "libcurl could not make a transfer";
        return;
    }
    CURL* const curl = easy.get();
    const QByteArray url = request.url().toEncoded();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); //< Not even one named in the environment.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    if (m_timeoutMs > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeoutMs));
    if (request.url().scheme() == "https")
        ostrel::curl::trustAsQt(curl);

    curl_slist* headers = curl_slist_append(nullptr, "Expect:"); //< No 100-continue round trip.
    for (const QByteArray& name: request.rawHeaderList())
        headers = curl_slist_append(headers, (name + ": " + request.rawHeader(name)).constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body)
    {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->constData());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &SyncHttpClient::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &SyncHttpClient::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    if (m_check)
    {
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &SyncHttpClient::onConnected);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
    }
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &m_status);
    m_error = ostrel::curl::networkErrorOf(code, m_status);
    m_errorText = ostrel::curl::errorText(code, m_status, detail);
    if (code != CURLE_OK)
        m_responseBody.clear(); //< An aborted answer is no answer.
}

size_t SyncHttpClient::onBody(char* data, size_t size, size_t count, void* self)
{
    auto* client = static_cast<SyncHttpClient*>(self);
    const size_t bytes = size * count;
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
    if (client->m_check(localPort, remotePort) == Verdict::Send)
        return CURL_PREREQFUNC_OK;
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
    return m_refused ? QNetworkReply::UnknownNetworkError : m_error;
}

int SyncHttpClient::errorString(QString& out) const
{
    if (m_refused)
    {
        out = kRefusedText;
        return QNetworkReply::UnknownNetworkError;
    }
    if (!m_requested)
        return 0;
    out = m_errorText;
    return m_error;
}
