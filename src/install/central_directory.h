#pragma once

#include <QByteArray>
#include <QString>

namespace ostrel::install {

class ArchiveFile;

/**
 * Reads a ZIP archive's central directory one entry at a time, holding only the entry at hand:
 * a package of any number of entries costs the reader no more memory than one of a few. Reads
 * what QuaZip's unzip reads (the end record, ZIP64 end record and extra fields, and the offset
 * of data prepended to the archive), so that both see the same entries in the same order.
 */
class CentralDirectory
{
public:
    /** One entry as the central directory records it. */
    struct Entry
    {
        QString name; //< UTF-8 where the archive says so or the bytes are valid UTF-8; else Latin-1.
        quint16 versionMadeBy = 0;
        quint32 externalAttributes = 0;
        quint64 uncompressedSize = 0;
    };

    explicit CentralDirectory(ArchiveFile& archive): m_archive(archive) {}

    /** Finds the directory; false (with error()) where the file holds no readable one. */
    bool open();
    /** Entries the archive declares. */
    quint64 count() const { return m_count; }
    /** The next entry; false at the end (error() empty) or on a broken record (error() set). */
    bool next(Entry* entry);
    QString error() const { return m_error; }

private:
    bool fail(const QString& reason);
    bool readZip64End(qint64 endRecord);

    ArchiveFile& m_archive;
    quint64 m_count = 0;
    quint64 m_read = 0;
    qint64 m_at = 0; //< The next record.
    qint64 m_end = 0; //< Past the last record.
    qint64 m_zip64End = 0; //< Where the ZIP64 end record begins, where there is one.
    QByteArray m_record; //< Reused for every record.
    QString m_error;
};

} // namespace ostrel::install
