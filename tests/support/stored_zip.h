#pragma once

#include <functional>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace test {

/** An entry of a stored (uncompressed) archive, whose headers may declare a size of their own. */
struct StoredEntry
{
    QString name;
    QByteArray data;
    quint64 declaredSize; //< What both headers say the entry holds.
    quint32 mode = 0100644; //< Unix file type and permission bits, as a Unix tool records them.
};

inline quint32 crc32Of(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFF;
    for (const char byte: data)
    {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

/**
 * Writes a ZIP64 archive of stored entries, with the sizes in the ZIP64 extra fields of both
 * headers, made by Unix: written by hand, so that a test (or the stand-in host) can make
 * archives that no ZIP tool would, such as one declaring 2^62 bytes. entryAt(i) gives the i-th
 * of count entries, so that an archive of a million entries is never held whole.
 */
inline bool writeStoredZip(const QString& path, quint64 count,
    const std::function<StoredEntry(quint64 index)>& entryAt)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray zip;
    QByteArray central;
    quint64 written = 0;
    const auto put = [](QByteArray& out, quint64 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const auto flush = [&] {
        const bool ok = file.write(zip) == zip.size();
        written += static_cast<quint64>(zip.size());
        zip.clear();
        return ok;
    };
    for (quint64 index = 0; index < count; ++index)
    {
        const StoredEntry entry = entryAt(index);
        const QByteArray name = entry.name.toUtf8();
        const quint32 crc = crc32Of(entry.data);
        const quint64 offset = written + static_cast<quint64>(zip.size());
        put(zip, 0x04034b50, 4); put(zip, 45, 2); put(zip, 0, 2); put(zip, 0, 2);
        put(zip, 0, 2); put(zip, 0x21, 2); put(zip, crc, 4);
        put(zip, 0xFFFFFFFF, 4); put(zip, 0xFFFFFFFF, 4);
        put(zip, static_cast<quint64>(name.size()), 2); put(zip, 20, 2);
        zip += name;
        put(zip, 0x0001, 2); put(zip, 16, 2);
        put(zip, entry.declaredSize, 8); put(zip, static_cast<quint64>(entry.data.size()), 8);
        zip += entry.data;
        if (zip.size() > (1 << 20) && !flush())
            return false;

        put(central, 0x02014b50, 4); put(central, 3 << 8 | 45, 2); put(central, 45, 2);
        put(central, 0, 2); put(central, 0, 2); put(central, 0, 2); put(central, 0x21, 2);
        put(central, crc, 4); put(central, 0xFFFFFFFF, 4); put(central, 0xFFFFFFFF, 4);
        put(central, static_cast<quint64>(name.size()), 2); put(central, 28, 2);
        put(central, 0, 2); put(central, 0, 2); put(central, 0, 2);
        put(central, static_cast<quint64>(entry.mode) << 16, 4); put(central, 0xFFFFFFFF, 4);
        central += name;
        put(central, 0x0001, 2); put(central, 24, 2); put(central, entry.declaredSize, 8);
        put(central, static_cast<quint64>(entry.data.size()), 8); put(central, offset, 8);
    }
    if (!flush())
        return false;
    const quint64 centralOffset = written;
    zip = central;
    central = QByteArray();
    const quint64 centralSize = static_cast<quint64>(zip.size());
    const quint64 end64 = centralOffset + centralSize;
    put(zip, 0x06064b50, 4); put(zip, 44, 8); put(zip, 45, 2); put(zip, 45, 2);
    put(zip, 0, 4); put(zip, 0, 4); put(zip, count, 8); put(zip, count, 8);
    put(zip, centralSize, 8); put(zip, centralOffset, 8);
    put(zip, 0x07064b50, 4); put(zip, 0, 4); put(zip, end64, 8); put(zip, 1, 4);
    put(zip, 0x06054b50, 4); put(zip, 0, 2); put(zip, 0, 2); put(zip, 0xFFFF, 2);
    put(zip, 0xFFFF, 2); put(zip, 0xFFFFFFFF, 4); put(zip, 0xFFFFFFFF, 4); put(zip, 0, 2);
    return flush();
}

inline bool writeStoredZip(const QString& path, const QList<StoredEntry>& entries)
{
    return writeStoredZip(path, static_cast<quint64>(entries.size()),
        [&entries](quint64 index) { return entries[static_cast<int>(index)]; });
}

} // namespace test
