#include "sync_http_client.h"

#include <QDebug>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimerEvent>

#include "reply_limit.h"

SyncHttpClient::SyncHttpClient(QNetworkAccessManager* manager, int timeoutMs):
    m_manager(manager), m_timeoutMs(timeoutMs)
{
    moveToThread(manager->thread());
}

SyncHttpClient::~SyncHttpClient()
{
    if (m_reply)
        m_reply->deleteLater();
}

void SyncHttpClient::get(const QNetworkRequest& request)
{
    waitFor("getPriv", Q_ARG(QNetworkRequest, request), QGenericArgument());
}

void SyncHttpClient::post(const QNetworkRequest& request, const QByteArray& body)
{
    waitFor("postPriv", Q_ARG(QNetworkRequest, request), Q_ARG(QByteArray, body));
}

void SyncHttpClient::waitFor(const char* slot, QGenericArgument request, QGenericArgument body)
{
    // On the manager's own thread the queued slot could never run: refuse instead of hanging.
    if (QThread::currentThread() == thread())
    {
        qCritical() << "[Ostrel] SyncHttpClient called on its network thread; request dropped";
        QMutexLocker lock(&m_mutex);
        m_refused = true;
        return;
    }
    QMutexLocker lock(&m_mutex);
    m_state = Queued;
    QMetaObject::invokeMethod(this, slot, Qt::QueuedConnection, request, body);
    while (m_state != Finished)
        m_wakeUp.wait(&m_mutex);
}

void SyncHttpClient::getPriv(QNetworkRequest request)
{
    QMutexLocker lock(&m_mutex);
    issue(m_manager->get(request));
}

void SyncHttpClient::postPriv(QNetworkRequest request, QByteArray data)
{
    QMutexLocker lock(&m_mutex);
    issue(m_manager->post(request, data));
}

void SyncHttpClient::issue(QNetworkReply* reply)
{
    if (reply != m_reply)
    {
        if (m_reply)
            m_reply->deleteLater();
        m_reply = reply;
    }
    ostrel::limitReplySize(reply);
    connect(reply, &QNetworkReply::finished, this, &SyncHttpClient::onHttpFinished);
    m_state = Running;
    if (m_timeoutMs > 0)
        m_timerId = startTimer(m_timeoutMs, Qt::CoarseTimer);
}

void SyncHttpClient::onHttpFinished()
{
    QMutexLocker lock(&m_mutex);
    if (m_timerId != 0)
        killTimer(m_timerId);
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && m_reply->error() != QNetworkReply::OperationCanceledError)
        m_responseBody = m_reply->readAll();
    m_state = Finished;
    m_wakeUp.wakeAll();
}

void SyncHttpClient::timerEvent(QTimerEvent* /*event*/)
{
    killTimer(m_timerId);
    m_timerId = 0;
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

int SyncHttpClient::statusCode()
{
    QMutexLocker lock(&m_mutex);
    if (m_refused)
        return 0;
    return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 200;
}

int SyncHttpClient::networkError()
{
    QMutexLocker lock(&m_mutex);
    if (m_refused)
        return QNetworkReply::UnknownNetworkError;
    return m_reply ? static_cast<int>(m_reply->error()) : 0;
}

int SyncHttpClient::errorString(QString& out)
{
    QMutexLocker lock(&m_mutex);
    if (m_refused)
    {
        out = "The request was made on the network thread and was not sent";
        return QNetworkReply::UnknownNetworkError;
    }
    if (!m_reply)
        return 0;
    out = m_reply->errorString();
    return static_cast<int>(m_reply->error());
}

QByteArray SyncHttpClient::responseBody()
{
    QMutexLocker lock(&m_mutex);
    return m_responseBody;
}

bool SyncHttpClient::bodyTooLarge()
{
    QMutexLocker lock(&m_mutex);
    return m_reply && ostrel::isReplyTooLarge(m_reply);
}
