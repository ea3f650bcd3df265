/*
 * Runs one https download of the package body with libcurl on its own std::thread, writing into a
 * PartFile and reporting an Outcome back to the owner's thread through a queued call. run()
 * creates the handle and sets the options through configure(); during curl_easy_perform the static
 * callbacks onHeader(), onData() and onProgress() share the member state through the this pointer
 * given as user data. onHeader() records the status and validators of each answer. onData() begins
 * the body once through beginBody(), which checks a 206 range against the part and the disk space,
 * and onProgress() aborts on cancellation or inactivity. outcomeOf() gathers the flags those
 * callbacks set.
 */
#include "package_transfer.h"

#include <chrono>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include <common/files.h>
#include <common/install_progress.h>

#include "curl_support.h"
#include "part_file.h"

namespace {

constexpr long kMaxRedirects = 20;
constexpr long kReceiveBufferBytes = 512 * 1024;

// A steady clock, so a change of the wall clock cannot fake or hide inactivity.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isTlsFailure(CURLcode code)
{
    // Uses the error mapping with status 0, so only the codes mapped there to a handshake failure
    // count.
    return ostrel::curl::networkErrorOf(code, 0) == QNetworkReply::SslHandshakeFailedError;
}

curl_slist* resumeHeaders(const PartFile::Resume& resume)
{
    // Only the rest, and only if the package is still the one whose start the part holds.
    if (resume.offset <= 0)
        return nullptr;
    // E.g. an offset of 1048576 gives "Range: bytes=1048576-" plus If-Range with the part's
    // validator; a server whose package changed answers 200 with the whole body instead.
    curl_slist* headers = curl_slist_append(nullptr,
        ("Range: bytes=" + QByteArray::number(resume.offset) + "-").constData());
    return curl_slist_append(headers, ("If-Range: " + resume.validator).constData());
}

} // namespace

PackageTransfer::PackageTransfer(const QUrl& url, PartFile* part, int inactivityMs,
    InstallProgress* progress, QObject* parent):
    QObject(parent), m_url(url), m_part(part), m_inactivityMs(inactivityMs), m_progress(progress)
{
}

PackageTransfer::~PackageTransfer()
{
    // Set before the join: the next onData() or onProgress() call then stops libcurl, so the join
    // waits only for that callback.
    m_cancelled = true;
    if (m_thread.joinable())
        m_thread.join();
}

void PackageTransfer::start(Done done)
{
    m_thread = std::thread([this, done = std::move(done)] {
        const Outcome outcome = run();
        // The outcome is copied into a lambda queued to this object's thread, so done runs there
        // rather than on the transfer thread.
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
    // The space budget is for the folder that holds the part file.
    m_space = std::make_unique<ostrel::SpaceBudget>(
        QFileInfo(m_part->file().fileName()).absolutePath());
    const PartFile::Resume resume = m_part->resume();
    // An offset of 0 means a fresh start, sent without Range headers.
    m_resumedFrom = resume.offset;
    m_total = resume.total;
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        resumeHeaders(resume), &curl_slist_free_all);
    const QByteArray url = m_url.toEncoded();
    const QByteArray proxy = ostrel::curl::proxyAsQt(m_url);
    // libcurl writes its detailed message here; as a local of run() it outlives curl_easy_perform.
    char detail[CURL_ERROR_SIZE] = {};
    ostrel::curl::Options options(curl);
    configure(options, url, proxy, headers.get(), detail);
    // Checked before anything is sent, so a transfer is never made with only part of its options.
    if (!options.allSet())
    {
        outcome.networkError = QNetworkReply::UnknownNetworkError;
        outcome.errorText = options.refusal();
        return outcome;
    }
    // The inactivity clock starts just before perform, so connecting counts against it too.
    m_lastDataMs = nowMs();
    const CURLcode code = curl_easy_perform(curl);
    long httpStatus = 0;
    // The status of the last answer after redirects, or 0 when none came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
    return outcomeOf(code, httpStatus, detail);
}

void PackageTransfer::configure(ostrel::curl::Options& options, const QByteArray& url,
    const QByteArray& proxy, curl_slist* headers, char* detail)
{
    // Only TLS vouches for the package; a redirect may lead elsewhere, but never to less.
    options.set(CURLOPT_URL, url.constData(), "CURLOPT_URL")
        .set(CURLOPT_PROTOCOLS_STR, "https", "CURLOPT_PROTOCOLS_STR")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "https", "CURLOPT_REDIR_PROTOCOLS_STR")
        .set(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION")
        .set(CURLOPT_MAXREDIRS, kMaxRedirects, "CURLOPT_MAXREDIRS")
        .set(CURLOPT_PROXY, proxy.constData(), "CURLOPT_PROXY")
        .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_inactivityMs),
            "CURLOPT_CONNECTTIMEOUT_MS")
        .set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes, "CURLOPT_BUFFERSIZE")
        .set(CURLOPT_HTTPHEADER, headers, "CURLOPT_HTTPHEADER");
    // Trust settings follow the protocol options in the same Options, so a refusal there also
    // stops the transfer.
    ostrel::curl::trustAsQt(options);
    // Every callback gets this object as user data; onProgress() is only called because NOPROGRESS
    // is 0.
    options.set(CURLOPT_WRITEFUNCTION, &PackageTransfer::onData, "CURLOPT_WRITEFUNCTION")
        .set(CURLOPT_WRITEDATA, this, "CURLOPT_WRITEDATA")
        .set(CURLOPT_HEADERFUNCTION, &PackageTransfer::onHeader, "CURLOPT_HEADERFUNCTION")
        .set(CURLOPT_HEADERDATA, this, "CURLOPT_HEADERDATA")
        .set(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS")
        .set(CURLOPT_XFERINFOFUNCTION, &PackageTransfer::onProgress, "CURLOPT_XFERINFOFUNCTION")
        .set(CURLOPT_XFERINFODATA, this, "CURLOPT_XFERINFODATA")
        .set(CURLOPT_ERRORBUFFER, detail, "CURLOPT_ERRORBUFFER");
}

PackageTransfer::Outcome PackageTransfer::outcomeOf(int curlCode, long httpStatus,
    const char* detail) const
{
    const auto code = static_cast<CURLcode>(curlCode);
    Outcome outcome;
    outcome.httpStatus = httpStatus;
    // m_timedOut overrides libcurl's own code so that an inactivity abort reads as Qt's abort.
    outcome.networkError = m_timedOut ? static_cast<int>(QNetworkReply::OperationCanceledError)
                                      : ostrel::curl::networkErrorOf(code, outcome.httpStatus);
    outcome.errorText = ostrel::curl::errorText(code, outcome.httpStatus, detail);
    if (isTlsFailure(code))
        outcome.tlsProblem = outcome.errorText;
    outcome.writeError = m_writeError;
    outcome.diskFull = m_diskFull;
    outcome.noRoom = m_noRoom;
    // A 416 also starts over, as the part's offset does not fit the package served now.
    outcome.startOver = m_startOver || outcome.httpStatus == 416;
    outcome.received = m_received;
    return outcome;
}

size_t PackageTransfer::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<PackageTransfer*>(self);
    const size_t bytes = size * count;
    transfer->m_lastDataMs = nowMs();
    const QByteArray line = QByteArray::fromRawData(data, static_cast<int>(bytes)).trimmed();
    const int colon = line.indexOf(':');
    const QByteArray name = colon < 0 ? QByteArray() : line.left(colon).trimmed().toLower();
    // Without a colon the value is the whole line; only lines with a known name use it.
    const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
    // Each answer on the way (a redirect, then the package) begins with its status line.
    if (line.startsWith("HTTP/"))
    {
        // "HTTP/1.1 206 Partial Content" gives 206. Each new answer also forgets the length and
        // validators of the one before it, such as a redirect.
        transfer->m_status = line.split(' ').value(1).toInt();
        transfer->m_announcedLength = -1;
        transfer->m_etag.clear();
        transfer->m_lastModified.clear();
        transfer->m_contentRange.clear();
    }
    else if (name == "content-length")
    {
        bool valid = false;
        const qint64 length = value.toLongLong(&valid);
        // An unreadable length counts as unknown (-1), which skips the space check in beginBody()
        // for a 200.
        transfer->m_announcedLength = valid ? length : -1;
    }
    else if (name == "etag")
    {
        transfer->m_etag = value;
    }
    else if (name == "last-modified")
    {
        transfer->m_lastModified = value;
    }
    else if (name == "content-range")
    {
        transfer->m_contentRange = value;
    }
    // Every header line is accepted; returning fewer bytes would abort the transfer.
    return bytes;
}

bool PackageTransfer::beginBody()
{
    // What a later transfer can go on from: a strong validator only, as a weak one may name
    // another object of the same meaning.
    const QByteArray validator = !m_etag.isEmpty() ? (m_etag.startsWith("W/") ? QByteArray()
        : m_etag) : m_lastModified;
    qint64 from = 0;
    qint64 total = m_announcedLength;
    if (m_status == 206)
    {
        // "bytes FIRST-LAST/TOTAL": the rest of the very package that the part began.
        const QByteArray spec = m_contentRange.startsWith("bytes ") ? m_contentRange.mid(6)
                                                                     : QByteArray();
        bool firstValid = false;
        bool totalValid = false;
        const int dash = spec.indexOf('-');
        const int slash = spec.indexOf('/');
        // E.g. "bytes 1000-4999/5000" gives from 1000 and total 5000, with dash at 4 and slash at
        // 9 passing the position checks.
        from = spec.left(dash).toLongLong(&firstValid);
        total = spec.mid(slash + 1).toLongLong(&totalValid);
        firstValid = firstValid && dash > 0 && slash > dash;
        // A range that was not asked for or does not start at the part's end, a different total,
        // or no validator to go on from next time all make the whole package start over; false
        // aborts libcurl.
        if (m_resumedFrom == 0 || !firstValid || !totalValid || from != m_resumedFrom
            || total != m_total || validator.isEmpty())
        {
            m_startOver = true;
            return false;
        }
    }
    else if (m_resumedFrom > 0)
    {
        qInfo() << "[Ostrel] The download server sends the whole package again";
    }
    // For a 200 the part restarts at 0 and total is the announced length, -1 if none came.
    m_total = total;
    m_written = from;
    // The part learns its offset, validator and total before any byte is written.
    if (!m_part->beginAt(from, validator, total))
    {
        m_writeError = m_part->errorString();
        return false;
    }
    // The announced length must fit before any of the body is written.
    const qint64 rest = m_status == 206 ? total - from : m_announcedLength;
    // E.g. a 206 from 1000 of 5000 needs room for 4000 bytes; with no known length the check is
    // skipped and onData() counts bytes as they come.
    if (rest > 0 && !m_space->admits(rest))
    {
        m_noRoom = ostrel::noRoomText("the package", rest, m_space->freeBytes());
        return false;
    }
    if (m_progress)
        m_progress->downloaded(m_written, m_total);
    return true;
}

size_t PackageTransfer::onData(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<PackageTransfer*>(self);
    const qint64 bytes = static_cast<qint64>(size * count);
    transfer->m_lastDataMs = nowMs();
    // Returning 0, fewer than given, makes libcurl stop with a write error, which outcomeOf() maps
    // to a cancelled operation.
    if (transfer->m_cancelled)
        return 0;
    if (transfer->m_status != 200 && transfer->m_status != 206)
        return static_cast<size_t>(bytes); //< An error page is no package.
    if (!transfer->m_bodyStarted)
    {
        transfer->m_bodyStarted = true;
        // Only the first body chunk runs beginBody(); when it fails, its flag is already set for
        // the outcome.
        if (!transfer->beginBody())
            return 0;
    }
    // Each chunk is taken from the budget too, so a body longer than announced still stops at the
    // reserve.
    if (!transfer->m_space->take(bytes))
    {
        transfer->m_noRoom = QString("the disk has no room for the rest of the package (%1 MB "
            "of free space are kept in reserve).")
            .arg(ostrel::kFreeSpaceReserve / ostrel::kMegabyte);
        return 0;
    }
    QFile& file = transfer->m_part->file();
    if (!ostrel::writeFully(file, data, bytes))
    {
        // A full disk must not end as a truncated package that looks complete.
        transfer->m_writeError = file.errorString();
        const qint64 free = ostrel::freeBytesAt(QFileInfo(file.fileName()).absolutePath());
        // Counted as a full disk only when the free space is known (not negative) and smaller than
        // this chunk.
        transfer->m_diskFull = free >= 0 && free < bytes;
        return 0;
    }
    // m_written is the part's size including the start it resumed from; m_received is only what
    // this transfer brought, which decides whether the owner keeps the bytes.
    transfer->m_written += bytes;
    transfer->m_received += bytes;
    transfer->m_part->written(transfer->m_written);
    if (transfer->m_progress)
        transfer->m_progress->downloaded(transfer->m_written, transfer->m_total);
    return static_cast<size_t>(bytes);
}

int PackageTransfer::onProgress(void* self, qint64, qint64, qint64, qint64)
{
    auto* transfer = static_cast<PackageTransfer*>(self);
    // Returning 1 aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
    if (transfer->m_cancelled)
        return 1;
    // E.g. with 10000 ms, a stretch of more than 10 s without a header or data sets m_timedOut;
    // connecting has its own limit of the same length.
    if (nowMs() - transfer->m_lastDataMs > transfer->m_inactivityMs)
    {
        transfer->m_timedOut = true;
        return 1;
    }
    return 0;
}
