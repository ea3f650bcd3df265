#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

/**
 * The package's part file (packagePath + ".tmp") and beside it the record of what it holds
 * (".tmp.resume": the validator of the answer its bytes came from, the package's total size, how
 * many of its bytes it holds, and a checksum of the last kTailBytes of them), so that a download
 * broken off, by the network or by the end of the host, goes on where it stopped instead of from
 * the first byte. The record is replaced whole or not at all. While a transfer runs it is written
 * every kRecordEveryBytes without waiting for the disk (a killed process loses nothing the
 * system has); when a transfer breaks, the part and then the record are put on the disk. A
 * record whose bytes the part file does not hold (its size, the checksum of their end: what a
 * power cut may leave), or one older than kMaxAgeDays, goes with the part file.
 *
 * Made and opened on the downloader's thread; written by the transfer's thread while a transfer
 * runs, and by nobody else meanwhile.
 */
class PartFile
{
public:
    static constexpr int kMaxAgeDays = 7;
    /** Bytes written between two records: what a host killed midway fetches again at most. */
    static constexpr qint64 kRecordEveryBytes = 8 * 1024 * 1024;
    /** The end of what a record counts that its checksum covers. */
    static constexpr qint64 kTailBytes = 64 * 1024;

    /** Where a transfer may go on from: nothing (offset 0), or the end of what the part holds. */
    struct Resume
    {
        qint64 offset = 0;
        QByteArray validator; //< A strong ETag, or a Last-Modified date.
        qint64 total = -1;
    };

    explicit PartFile(const QString& packagePath);

    /** Opens the part file where a valid record says what it holds (cut to what it counts),
     * else anew (whatever was at its path goes, unfollowed). False with errorString(). */
    bool open();
    Resume resume() const { return m_resume; }
    QFile& file() { return m_file; }
    QString errorString() const { return m_file.errorString(); }

    /** Transfer thread: the body that comes is the package from offset on (0: anew, and what
     * the part held goes), as the answer's validator (empty: none usable) and total tell. */
    bool beginAt(qint64 offset, const QByteArray& validator, qint64 total);
    /** Transfer thread: bytes now written in all; every kRecordEveryBytes recorded. */
    void written(qint64 bytes);
    /** What was written is put on the disk and recorded, to be gone on from. */
    void keep();
    /** The part file and its record go. */
    void discard();
    /** The part file, complete, becomes the package; its record goes. */
    bool complete(QString* error);

private:
    bool writeRecord(bool durable);
    /** The checksum of the kTailBytes before end in the part file; 0 where they cannot be read. */
    quint32 tailChecksum(qint64 end) const;
    void removeRecord();

    const QString m_packagePath;
    QFile m_file;
    QString m_recordPath;
    Resume m_resume;
    qint64 m_bytes = 0;
    qint64 m_recorded = 0;
};
