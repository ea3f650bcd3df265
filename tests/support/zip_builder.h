#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include "stored_zip.h"

namespace test {

/** One entry of a test archive, recorded as a Unix tool records it. */
struct ZipEntry
{
    enum Kind { File, Link, Directory };

    QString name;
    QByteArray data; //< File content, or a link's target.
    Kind kind = File;
    quint32 mode = 0644; //< Unix permission bits (file type bits are added by kind).
    const char* password = nullptr; //< Encrypts the entry.
    bool stored = false; //< No compression: the data stands in the archive as it is.
};

inline ZipEntry link(const QString& name, const QByteArray& target)
{
    return {name, target, ZipEntry::Link, 0777};
}

/** Writes the entries in order; false when QuaZip refuses. */
inline bool writeZip(const QString& path, const QList<ZipEntry>& entries)
{
    constexpr uint kMadeByUnix = 3;
    QuaZip zip(path);
    zip.setOsCode(kMadeByUnix);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const ZipEntry& entry: entries)
    {
        const quint32 type = entry.kind == ZipEntry::Link ? 0120000
            : entry.kind == ZipEntry::Directory ? 0040000 : 0100000;
        QuaZipNewInfo info(entry.name);
        info.externalAttr = (type | entry.mode) << 16;
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info, entry.password, 0,
                entry.stored ? 0 : Z_DEFLATED))
        {
            return false;
        }
        file.write(entry.data);
        file.close();
        if (file.getZipError() != ZIP_OK)
            return false;
    }
    zip.close();
    return zip.getZipError() == ZIP_OK;
}

/** Writes an archive with no entries: its end record alone. */
inline bool writeEmptyZip(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')) == 22;
}

/**
 * Writes an archive whose ZIP64 end record declares entries that are not there: its directory
 * is empty. What a package beyond the plug-in's entry limit declares, in a few bytes.
 */
inline bool writeZipClaimingEntries(const QString& path, quint64 entries)
{
    QByteArray zip;
    const auto put = [&zip](quint64 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            zip += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(0x06064b50, 4); //< ZIP64 end record, at 0.
    put(44, 8);
    put(45, 2);
    put(45, 2);
    put(0, 4);
    put(0, 4);
    put(entries, 8);
    put(entries, 8);
    put(0, 8); //< The directory's size...
    put(0, 8); //< ...and offset: nothing.
    put(0x07064b50, 4); //< ZIP64 end record locator.
    put(0, 4);
    put(0, 8);
    put(1, 4);
    put(0x06054b50, 4); //< End record: the values are in the ZIP64 one.
    put(0, 4);
    put(0xFFFF, 2);
    put(0xFFFF, 2);
    put(0xFFFFFFFF, 4);
    put(0xFFFFFFFF, 4);
    put(0, 2);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(zip) == zip.size();
}

/**
 * Rewrites a 32-bit field of the named entry in both its local header and its central directory
 * record, as a forged archive would: "crc" or "size" (the uncompressed size).
 */
inline bool forgeField(const QString& path, const QString& entryName, const char* field,
    quint32 value)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray zip = file.readAll();
    const auto read16 = [&zip](int at) {
        return static_cast<int>(static_cast<quint8>(zip[at]) | static_cast<quint8>(zip[at + 1]) << 8);
    };
    const auto write32 = [&zip](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const bool crc = QByteArray(field) == "crc";
    bool found = false;
    for (int at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4))
    {
        if (zip.mid(at + 46, read16(at + 28)) != entryName.toUtf8())
            continue;
        int local = 0;
        for (int i = 3; i >= 0; --i)
            local = local << 8 | static_cast<quint8>(zip[at + 42 + i]);
        write32(at + (crc ? 16 : 24), value);
        write32(local + (crc ? 14 : 22), value);
        found = true;
    }
    file.seek(0);
    return found && file.write(zip) == zip.size();
}

} // namespace test
