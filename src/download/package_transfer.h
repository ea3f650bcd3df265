#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <common/space_budget.h>

class InstallProgress;
class PartFile;
struct curl_slist;
namespace ostrel::curl { class Options; }

/**
 * The package request of a download: one GET, made with libcurl on a thread of its own and
 * streamed from its write callback straight into the part file, so that a package of any size
 * holds up no other work and crosses no thread. The same trust as the rest of the plug-in (Qt's
 * CA set; Schannel's store on Windows), redirects only to https, at most 20; an inactivity
 * time-out; and a free-space budget: a Content-Length that does not fit the free space minus
 * the reserve ends it before the first byte, and it stops as soon as a write would take the
 * free space below the reserve. Lives on the downloader's thread, which done() is called on.
 *
 * Where the part file holds the start of the package (its record names a strong validator), it
 * asks only for the rest: "Range: bytes=N-" with "If-Range". It appends only to a 206 whose
 * Content-Range starts at N and names the same total; a 200 is the whole package again, written
 * from the start; a 416, or a range that does not fit, ends it asking to start over from 0.
 */
class PackageTransfer: public QObject
{
public:
    struct Outcome
    {
        long httpStatus = 0;
        int networkError = 0; //< As Qt's QNetworkReply::NetworkError would say it.
        QString errorText; //< libcurl's account of a failure, for the log.
        QString tlsProblem; //< What failed in the TLS handshake, if that did.
        QString writeError; //< The part file's error, if a write failed.
        bool diskFull = false; //< A write failed for want of space.
        QString noRoom; //< Why the package does not fit, when it does not.
        bool startOver = false; //< What the part holds cannot be gone on from: fetch it whole.
        qint64 received = 0; //< Bytes of the package this transfer fetched.
    };
    using Done = std::function<void(const Outcome& outcome)>;

    /** part: open; written only by the transfer's thread while it runs. progress: may be null. */
    PackageTransfer(const QUrl& url, PartFile* part, int inactivityMs, InstallProgress* progress,
        QObject* parent);
    /** Stops a transfer still under way and waits for its thread. */
    ~PackageTransfer() override;

    /** Starts the transfer; done is called once, on this object's thread. */
    void start(Done done);

private:
    Outcome run();
    /** Sets the request's options, each checked: what the transfer trusts depends on them. */
    void configure(ostrel::curl::Options& options, const QByteArray& url,
        const QByteArray& proxy, curl_slist* headers, char* detail);
    Outcome outcomeOf(int curlCode, long httpStatus, const char* detail) const;
    /** At the first byte of the body: whether it is the package from where the part ends. */
    bool beginBody();
    static size_t onData(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, qint64, qint64, qint64, qint64);

    const QUrl m_url;
    PartFile* const m_part;
    const int m_inactivityMs;
    InstallProgress* const m_progress;
    std::thread m_thread;
    std::atomic<bool> m_cancelled{false};
    // Transfer thread only.
    std::unique_ptr<ostrel::SpaceBudget> m_space;
    qint64 m_lastDataMs = 0;
    int m_status = 0; //< Of the answer whose headers came last.
    qint64 m_announcedLength = -1;
    QByteArray m_etag;
    QByteArray m_lastModified;
    QByteArray m_contentRange;
    qint64 m_resumedFrom = 0; //< What the part held when this transfer asked for the rest.
    qint64 m_written = 0; //< Bytes of the package in the part file.
    qint64 m_received = 0;
    qint64 m_total = -1;
    bool m_bodyStarted = false;
    bool m_timedOut = false;
    bool m_startOver = false;
    QString m_writeError;
    bool m_diskFull = false;
    QString m_noRoom;
};
