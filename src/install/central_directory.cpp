/*
 * Locates a ZIP central directory and walks it record by record. open() scans the last 65,557
 * bytes at most (the 22-byte end record plus the longest comment) for the end record. It takes the
 * count, size and offset from that record, or from a ZIP64 end record when one is found, and
 * shifts them by any bytes prepended to the archive. next() then reads one record at m_at, checks
 * that it stays below m_end, fills an Entry and steps past the name, extra field and comment,
 * stopping after count() records.
 */
#include "central_directory.h"

#include <cstring>

#include <QtEndian>

#include "archive_file.h"

namespace ostrel::install {

namespace {

constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kRecordSignature = 0x02014b50;
constexpr qint64 kEndRecordBytes = 22;
constexpr qint64 kZip64LocatorBytes = 20;
constexpr qint64 kZip64EndBytes = 56;
constexpr qint64 kRecordBytes = 46;
constexpr qint64 kLongestComment = 0xFFFF;
constexpr quint16 kZip64ExtraId = 0x0001;
constexpr quint16 kUtf8NameFlag = 1 << 11;

quint16 u16(const char* at)
{
    return qFromLittleEndian<quint16>(at);
}

quint32 u32(const char* at)
{
    return qFromLittleEndian<quint32>(at);
}

quint64 u64(const char* at)
{
    return qFromLittleEndian<quint64>(at);
}

QString nameOf(const QByteArray& bytes, bool utf8Flag)
{
    if (utf8Flag)
        return QString::fromUtf8(bytes);
    // Tools that set no flag write UTF-8 as often as anything else; what is not valid UTF-8
    // is taken byte for byte.
    const QString decoded = QString::fromUtf8(bytes);
    // The round trip rejects bytes that UTF-8 decoding would alter: a lone 0xE9 fails it and
    // becomes Latin-1 é, while valid multibyte text passes.
    if (decoded.toUtf8() == bytes && !decoded.contains(QChar::ReplacementCharacter))
        return decoded;
    return QString::fromLatin1(bytes);
}

} // namespace

bool CentralDirectory::fail(const QString& reason)
{
    m_error = reason;
    return false;
}

bool CentralDirectory::open()
{
    const qint64 size = m_archive.size();
    const qint64 tail = qMin(size, kEndRecordBytes + kLongestComment);
    if (tail < kEndRecordBytes)
        return fail("the file is too short to be a ZIP archive");
    QByteArray bytes(static_cast<int>(tail), '\0');
    if (!m_archive.readAt(size - tail, bytes.data(), tail))
        return fail(m_archive.error());
    qint64 found = -1;
    // Scanning from the end back, the signature nearest the end is taken.
    for (qint64 at = tail - kEndRecordBytes; at >= 0; --at)
    {
        if (u32(bytes.constData() + at) == kEndSignature)
        {
            found = at;
            break;
        }
    }
    if (found < 0)
        return fail("no end of central directory record");
    const char* end = bytes.constData() + found;
    const qint64 endRecord = size - tail + found;
    m_count = u16(end + 10);
    quint64 directorySize = u32(end + 12);
    quint64 directoryOffset = u32(end + 16);
    qint64 directoryEnd = endRecord;
    // As unzip does: a ZIP64 end record, where there is one, says what holds.
    if (readZip64End(endRecord))
    {
        // readZip64End() left the ZIP64 size in m_end and the offset in m_at; they are taken here
        // as plain values before being overwritten below.
        directorySize = static_cast<quint64>(m_end);
        directoryOffset = static_cast<quint64>(m_at);
        directoryEnd = m_zip64End;
    }
    else if (m_count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
    {
        // A 32-bit field at its maximum means the true value is only in a ZIP64 record, and there
        // is none.
        return false;
    }
    // readZip64End() records a reason even when the archive simply has no ZIP64 record; a
    // successful open() reports none.
    m_error.clear();
    // Data before the archive (a self-extractor's) moves every offset, as unzip allows.
    if (directoryOffset + directorySize > static_cast<quint64>(directoryEnd))
        return fail("the central directory lies past its end record");
    // The directory should end where the end record begins. With the end record at 1,000, offset
    // 600 and size 300, 100 bytes were prepended, so the records lie from 700 to 1,000.
    const qint64 prepended =
        directoryEnd - static_cast<qint64>(directoryOffset + directorySize);
    m_at = static_cast<qint64>(directoryOffset) + prepended;
    m_end = m_at + static_cast<qint64>(directorySize);
    return true;
}

bool CentralDirectory::readZip64End(qint64 endRecord)
{
    char locator[kZip64LocatorBytes];
    if (endRecord < kZip64LocatorBytes
        || !m_archive.readAt(endRecord - kZip64LocatorBytes, locator, kZip64LocatorBytes))
    {
        return fail("no ZIP64 end record locator");
    }
    if (u32(locator) != kZip64LocatorSignature)
        return fail("no ZIP64 end record locator");
    const quint64 zip64End = u64(locator + 8);
    char record[kZip64EndBytes];
    if (zip64End > static_cast<quint64>(endRecord)
        || !m_archive.readAt(static_cast<qint64>(zip64End), record, kZip64EndBytes)
        || u32(record) != kZip64EndSignature)
    {
        return fail("no ZIP64 end record");
    }
    m_count = u64(record + 32);
    // Clamped to 2^62 so the casts to qint64 stay non-negative.
    m_end = static_cast<qint64>(qMin<quint64>(u64(record + 40), 1ULL << 62));
    m_at = static_cast<qint64>(qMin<quint64>(u64(record + 48), 1ULL << 62));
    m_zip64End = static_cast<qint64>(zip64End);
    return true;
}

bool CentralDirectory::next(Entry* entry)
{
    if (m_read == m_count)
        return false;
    char head[kRecordBytes];
    // The bounds check comes first, so a record that would cross m_end is refused without reading;
    // the archive's own reason is used when there is one.
    if (m_at + kRecordBytes > m_end || !m_archive.readAt(m_at, head, kRecordBytes))
        return fail(m_archive.error().isEmpty() ? "a central directory record is cut short"
                                                : m_archive.error());
    if (u32(head) != kRecordSignature)
        return fail("a central directory record is broken");
    const qint64 nameLength = u16(head + 28);
    const qint64 extraLength = u16(head + 30);
    const qint64 commentLength = u16(head + 32);
    const qint64 variable = nameLength + extraLength;
    // The comment is skipped, not read, but it must also lie below m_end.
    if (m_at + kRecordBytes + variable + commentLength > m_end)
        return fail("a central directory record is cut short");
    m_record.resize(static_cast<int>(variable));
    if (!m_archive.readAt(m_at + kRecordBytes, m_record.data(), variable))
        return fail(m_archive.error());
    entry->name = nameOf(m_record.left(static_cast<int>(nameLength)),
        (u16(head + 8) & kUtf8NameFlag) != 0);
    entry->versionMadeBy = u16(head + 4);
    entry->externalAttributes = u32(head + 38);
    entry->uncompressedSize = u32(head + 24);
    if (entry->uncompressedSize == 0xFFFFFFFF)
    {
        // The ZIP64 extra field holds the true size, first of its values.
        const char* extra = m_record.constData() + nameLength;
        // Each extra block is a 2-byte id and a 2-byte length followed by its data; the loop steps
        // block by block until a ZIP64 block with at least 8 bytes is found.
        for (qint64 at = 0; at + 4 <= extraLength;)
        {
            const quint16 id = u16(extra + at);
            const quint16 length = u16(extra + at + 2);
            if (id == kZip64ExtraId && length >= 8 && at + 4 + 8 <= extraLength)
            {
                entry->uncompressedSize = u64(extra + at + 4);
                break;
            }
            at += 4 + length;
        }
    }
    m_at += kRecordBytes + variable + commentLength;
    ++m_read;
    return true;
}

} // namespace ostrel::install
