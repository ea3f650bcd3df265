#pragma once

#include <functional>

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

class QThread;
struct curl_slist;
namespace ostrel::curl { class Options; }

/**
 * A blocking HTTP GET or POST, made on the calling thread with libcurl over a connection of its
 * own that is never reused, through no proxy and without following redirects. Every option that
 * this depends on must be taken by libcurl, else no connection is made. One request per
 * client: construct, get() or post(), then read the results. An answer of more than 1 MiB is
 * aborted as it arrives (bodyTooLarge()). A connection check, where set, vets the connection
 * once it is made and before a byte is sent on it. Readers report in Qt's terms (the HTTP status,
 * QNetworkReply::NetworkError codes), so that the texts built from them read as before.
 */
class SyncHttpClient
{
public:
    /** What a connection check decides about a connection that has just been made. */
    enum class Verdict: int
    {
        Send = 0, //< The far end may have the request.
        Refuse = 1, //< Close the connection without writing a byte.
    };
    /** Called on the calling thread with the ports of both ends of the new connection. */
    using ConnectionCheck = std::function<Verdict(int localPort, int remotePort)>;

    /**
     * timeoutMs <= 0: no time-out. A call made on refusedThread (a thread whose work callers
     * wait for, which must not be held up for a request) is refused instead.
     */
    explicit SyncHttpClient(int timeoutMs, const QThread* refusedThread = nullptr);

    void setConnectionCheck(ConnectionCheck check) { m_check = std::move(check); }

    /** Block the calling thread until the request has finished, failed or timed out. */
    void get(const QNetworkRequest& request);
    void post(const QNetworkRequest& request, const QByteArray& body);

    /** The answer's HTTP status; 0 without one; 200 before any request. */
    int statusCode() const;
    /** The QNetworkReply::NetworkError that Qt would report; 0 before any request. */
    int networkError() const;
    /** Sets out to the error's text and returns its code; 0 and out unchanged without one. */
    int errorString(QString& out) const;
    QByteArray responseBody() const { return m_responseBody; }
    /** Whether the answer was aborted for being larger than 1 MiB; its body is then empty. */
    bool bodyTooLarge() const { return m_tooLarge; }
    /** Whether the connection check refused the connection: nothing was sent. */
    bool connectionRefused() const { return m_checkRefused; }
    /** Whether the connection check could not be set up (libcurl too old, or an option it
     * refused): no connection was made. errorString() says why. */
    bool connectionUnchecked() const { return m_unchecked; }

private:
    void perform(const QNetworkRequest& request, const QByteArray* body);
    /** Sets the request's options, each checked: the connection check depends on them. */
    void configure(ostrel::curl::Options& options, const QByteArray& url, bool tls,
        curl_slist* headers, char* detail);
    void failUnsent(const QString& reason);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onRead(char* buffer, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static int onConnected(void* self, char* remoteIp, char* localIp, int remotePort,
        int localPort);

    const int m_timeoutMs;
    const QThread* const m_refusedThread;
    ConnectionCheck m_check;
    bool m_requested = false;
    bool m_refused = false; //< A call on the refused thread: nothing was sent.
    bool m_checkRefused = false;
    bool m_checkPassed = false;
    bool m_unchecked = false;
    const QByteArray* m_body = nullptr; //< While a post runs.
    size_t m_bodySent = 0;
    bool m_tooLarge = false;
    long m_status = 0;
    int m_error = 0;
    QString m_errorText;
    QByteArray m_responseBody;
};
