#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <QObject>
#include <QString>
#include <QUrl>

#include <common/space_budget.h>

class QFile;

/**
 * The package request of a download: one GET, made with libcurl on a thread of its own and
 * streamed from its write callback straight into the part file, so that a package of any size
 * holds up no other work and crosses no thread. The same trust as the rest of the plug-in (Qt's
 * CA set; Schannel's store on Windows), redirects only to https, at most 20; an inactivity
 * time-out; and a free-space budget: a Content-Length that does not fit the free space minus
 * the reserve ends it before the first byte, and it stops as soon as a write would take the
 * free space below the reserve. Lives on the downloader's thread, which done() is called on.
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
    };
    using Done = std::function<void(const Outcome& outcome)>;

    /** partFile: open for writing, unbuffered; written only by the transfer's thread. */
    PackageTransfer(const QUrl& url, QFile* partFile, int inactivityMs, QObject* parent);
    /** Stops a transfer still under way and waits for its thread. */
    ~PackageTransfer() override;

    /** Starts the transfer; done is called once, on this object's thread. */
    void start(Done done);

private:
    Outcome run();
    static size_t onData(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, qint64, qint64, qint64, qint64);

    const QUrl m_url;
    QFile* const m_partFile;
    const int m_inactivityMs;
    std::thread m_thread;
    std::atomic<bool> m_cancelled{false};
    // Transfer thread only.
    std::unique_ptr<ostrel::SpaceBudget> m_space;
    qint64 m_lastDataMs = 0;
    int m_status = 0; //< Of the answer whose headers came last.
    qint64 m_announcedLength = -1;
    bool m_bodyStarted = false;
    bool m_timedOut = false;
    QString m_writeError;
    bool m_diskFull = false;
    QString m_noRoom;
};
