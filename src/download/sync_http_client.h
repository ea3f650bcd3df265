#pragma once

#include <QByteArray>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QWaitCondition>

class QNetworkAccessManager;

/**
 * A blocking GET or POST whose network work runs on the thread of a given network manager.
 * One request per client: construct, get() or post() from any thread but the manager's, read
 * the results, release with deleteLater(). An answer of more than 1 MiB is aborted as it
 * arrives (bodyTooLarge()).
 */
class SyncHttpClient: public QObject
{
    Q_OBJECT

public:
    enum State: int
    {
        Queued = 0, //< Set by get()/post(); the issuing slot has not run yet.
        Running = 1, //< The request is on the wire.
        Finished = 2, //< The reply has finished; the caller may leave.
    };

    /** Moves itself to the manager's thread. timeoutMs <= 0 means no time-out. */
    SyncHttpClient(QNetworkAccessManager* manager, int timeoutMs);
    ~SyncHttpClient() override;

    /** Blocks the calling thread until the request has finished. */
    void get(const QNetworkRequest& request);
    void post(const QNetworkRequest& request, const QByteArray& body);

    /** The reply's HTTP status; 0 without one; 200 before any request. */
    int statusCode();
    /** The reply's QNetworkReply::NetworkError; 0 before any request. */
    int networkError();
    /** Sets out to the reply's error text and returns its code; 0 and out unchanged without one. */
    int errorString(QString& out);
    QByteArray responseBody();
    /** Whether the answer was aborted for being larger than 1 MiB; its body is then empty. */
    bool bodyTooLarge();

protected:
    /** Called on the manager's thread when the time-out fires; aborts a running reply. */
    void timerEvent(QTimerEvent* event) override;

private slots:
    void getPriv(QNetworkRequest request);
    void postPriv(QNetworkRequest request, QByteArray data);
    void onHttpFinished();

private:
    void waitFor(const char* slot, QGenericArgument request, QGenericArgument body);
    void issue(QNetworkReply* reply);

    QNetworkAccessManager* m_manager;
    QMutex m_mutex;
    QWaitCondition m_wakeUp;
    QNetworkReply* m_reply = nullptr;
    QByteArray m_responseBody;
    int m_state = Queued;
    const int m_timeoutMs;
    int m_timerId = 0;
    bool m_refused = false; //< A blocking call came on the network thread and was not sent.
};
