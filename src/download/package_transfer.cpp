#include "package_transfer.h"

#include <chrono>

#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include <common/files.h>

#include "curl_support.h"

namespace {

constexpr long kMaxRedirects = 20;
constexpr long kReceiveBufferBytes = 512 * 1024;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isTlsFailure(CURLcode code)
{
    return ostrel::curl::networkErrorOf(code, 0) == QNetworkReply::SslHandshakeFailedError;
}

} // namespace

PackageTransfer::PackageTransfer(const QUrl& url, QFile* partFile, int inactivityMs,
    QObject* parent):
    QObject(parent), m_url(url), m_partFile(partFile), m_inactivityMs(inactivityMs)
{
}

PackageTransfer::~PackageTransfer()
{
    m_cancelled = true;
    if (m_thread.joinable())
        m_thread.join();
}

void PackageTransfer::start(Done done)
{
    m_thread = std::thread([this, done = std::move(done)] {
        const Outcome outcome = run();
        QMetaObject::invokeMethod(this, [done, outcome] { done(outcome); }, Qt::QueuedConnection);
    });
}

PackageTransfer::Outcome PackageTransfer::run()
{
    Outcome outcome;
    const ostrel::curl::Easy easy = ostrel::curl::newEasy();
    if (!easy)
    {
        outcome.networkError = QNetworkReply::UnknownNetworkError;
        outcome.errorText = ostrel::curl::unusableReason();
        return outcome;
    }
    CURL* const curl = easy.get();
    m_space = std::make_unique<ostrel::SpaceBudget>(QFileInfo(m_partFile->fileName()).absolutePath());
    const QByteArray url = m_url.toEncoded();
    const QByteArray proxy = ostrel::curl::proxyAsQt(m_url);
    char detail[CURL_ERROR_SIZE] = {};
    ostrel::curl::Options options(curl);
    // Only TLS vouches for the package; a redirect may lead elsewhere, but never to less.
    options.set(CURLOPT_URL, url.constData(), "CURLOPT_URL")
        .set(CURLOPT_PROTOCOLS_STR, "https", "CURLOPT_PROTOCOLS_STR")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "https", "CURLOPT_REDIR_PROTOCOLS_STR")
        .set(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION")
        .set(CURLOPT_MAXREDIRS, kMaxRedirects, "CURLOPT_MAXREDIRS")
        .set(CURLOPT_PROXY, proxy.constData(), "CURLOPT_PROXY")
        .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_inactivityMs),
            "CURLOPT_CONNECTTIMEOUT_MS")
        .set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes, "CURLOPT_BUFFERSIZE");
    ostrel::curl::trustAsQt(options);
    options.set(CURLOPT_WRITEFUNCTION, &PackageTransfer::onData, "CURLOPT_WRITEFUNCTION")
        .set(CURLOPT_WRITEDATA, this, "CURLOPT_WRITEDATA")
        .set(CURLOPT_HEADERFUNCTION, &PackageTransfer::onHeader, "CURLOPT_HEADERFUNCTION")
        .set(CURLOPT_HEADERDATA, this, "CURLOPT_HEADERDATA")
        .set(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS")
        .set(CURLOPT_XFERINFOFUNCTION, &PackageTransfer::onProgress, "CURLOPT_XFERINFOFUNCTION")
        .set(CURLOPT_XFERINFODATA, this, "CURLOPT_XFERINFODATA")
        .set(CURLOPT_ERRORBUFFER, detail, "CURLOPT_ERRORBUFFER");
    if (!options.allSet())
    {
        outcome.networkError = QNetworkReply::UnknownNetworkError;
        outcome.errorText = options.refusal();
        return outcome;
    }

    m_lastDataMs = nowMs();
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.httpStatus);
    outcome.networkError = m_timedOut ? static_cast<int>(QNetworkReply::OperationCanceledError)
                                      : ostrel::curl::networkErrorOf(code, outcome.httpStatus);
    outcome.errorText = ostrel::curl::errorText(code, outcome.httpStatus, detail);
    if (isTlsFailure(code))
        outcome.tlsProblem = outcome.errorText;
    outcome.writeError = m_writeError;
    outcome.diskFull = m_diskFull;
    outcome.noRoom = m_noRoom;
    return outcome;
}

size_t PackageTransfer::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<PackageTransfer*>(self);
    const size_t bytes = size * count;
    transfer->m_lastDataMs = nowMs();
    const QByteArray line = QByteArray::fromRawData(data, static_cast<int>(bytes)).trimmed();
    // Each answer on the way (a redirect, then the package) begins with its status line.
    if (line.startsWith("HTTP/"))
    {
        transfer->m_status = line.split(' ').value(1).toInt();
        transfer->m_announcedLength = -1;
    }
    else if (line.toLower().startsWith("content-length:"))
    {
        bool valid = false;
        const qint64 length = line.mid(15).trimmed().toLongLong(&valid);
        transfer->m_announcedLength = valid ? length : -1;
    }
    return bytes;
}

size_t PackageTransfer::onData(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<PackageTransfer*>(self);
    const qint64 bytes = static_cast<qint64>(size * count);
    transfer->m_lastDataMs = nowMs();
    if (transfer->m_cancelled)
        return 0;
    if (transfer->m_status != 200)
        return static_cast<size_t>(bytes); //< An error page is no package.
    if (!transfer->m_bodyStarted)
    {
        transfer->m_bodyStarted = true;
        // The announced length must fit before any of the body is written.
        const qint64 length = transfer->m_announcedLength;
        if (length > 0 && !transfer->m_space->admits(length))
        {
            transfer->m_noRoom =
                ostrel::noRoomText("the package", length, transfer->m_space->freeBytes());
            return 0;
        }
    }
    if (!transfer->m_space->take(bytes))
    {
        transfer->m_noRoom = QString("the disk has no room for the rest of the package (%1 MB "
            "of free space are kept in reserve).")
            .arg(ostrel::kFreeSpaceReserve / ostrel::kMegabyte);
        return 0;
    }
    if (!ostrel::writeFully(*transfer->m_partFile, data, bytes))
    {
        // A full disk must not end as a truncated package that looks complete.
        transfer->m_writeError = transfer->m_partFile->errorString();
        const qint64 free =
            ostrel::freeBytesAt(QFileInfo(transfer->m_partFile->fileName()).absolutePath());
        transfer->m_diskFull = free >= 0 && free < bytes;
        return 0;
    }
    return static_cast<size_t>(bytes);
}

int PackageTransfer::onProgress(void* self, qint64, qint64, qint64, qint64)
{
    auto* transfer = static_cast<PackageTransfer*>(self);
    if (transfer->m_cancelled)
        return 1;
    if (nowMs() - transfer->m_lastDataMs > transfer->m_inactivityMs)
    {
        transfer->m_timedOut = true;
        return 1;
    }
    return 0;
}
