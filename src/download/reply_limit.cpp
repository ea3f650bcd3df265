#include "reply_limit.h"

#include <QNetworkReply>
#include <QVariant>

namespace ostrel {

namespace {

constexpr const char* kTooLargeProperty = "ostrelTooLarge";
// Qt's flow control may hold a reply back a little short of its buffer size; with this much
// room above the limit, an answer too large always shows itself as one.
constexpr qint64 kBufferSlack = 256 * 1024;

void abortIfOver(QNetworkReply* reply, qint64 bytes, qint64 maxBytes)
{
    if (bytes <= maxBytes || !reply->isRunning())
        return;
    reply->setProperty(kTooLargeProperty, true);
    reply->abort();
}

} // namespace

void limitReplySize(QNetworkReply* reply, qint64 maxBytes)
{
    // Qt hands the cap to its HTTP thread only once the request has been started there, which
    // for a request with a body happens in a queued call after the reply was made: set it now
    // and once more after that call.
    const qint64 bufferSize = maxBytes + kBufferSlack;
    reply->setReadBufferSize(bufferSize);
    QMetaObject::invokeMethod(reply, [reply, bufferSize] { reply->setReadBufferSize(bufferSize); },
        Qt::QueuedConnection);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            abortIfOver(reply, length.toLongLong(), maxBytes);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes] {
        abortIfOver(reply, reply->bytesAvailable(), maxBytes);
    });
}

void refuseCompression(QNetworkRequest& request)
{
    // A header set here turns Qt's own "gzip, deflate" and its inflating off.
    request.setRawHeader("Accept-Encoding", "identity");
}

bool isReplyTooLarge(const QNetworkReply* reply)
{
    return reply->property(kTooLargeProperty).toBool();
}

} // namespace ostrel
