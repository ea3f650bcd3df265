#pragma once

#include <QtGlobal>

class QNetworkReply;
class QNetworkRequest;

namespace ostrel {

/** What one answer of the download server's login and URL steps or of the agent may hold. */
constexpr qint64 kMaxAnswerBytes = 1024 * 1024;

/**
 * Bounds what a reply may hold: it is aborted (finishing with OperationCanceledError) once its
 * Content-Length or the bytes that arrived pass maxBytes, and Qt buffers little more than
 * maxBytes meanwhile. Call right after sending, on the reply's thread.
 */
void limitReplySize(QNetworkReply* reply, qint64 maxBytes = kMaxAnswerBytes);

/** Whether limitReplySize() aborted the reply. */
bool isReplyTooLarge(const QNetworkReply* reply);

/**
 * Asks for the answer as it is, without compression: Qt would otherwise inflate a compressed
 * answer ahead of the reader (several MiB at a time, whatever the cap), so that the cap would
 * count what it made of the answer rather than what arrived.
 */
void refuseCompression(QNetworkRequest& request);

} // namespace ostrel
