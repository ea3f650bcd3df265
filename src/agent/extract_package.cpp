#include "extract_package.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QStringList>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

namespace {

constexpr qint64 kChunkSize = 16384;
constexpr qint64 kMaxLinkTargetSize = 16384;
constexpr quint32 kFileTypeMask = 0xF0000000;
constexpr quint32 kSymbolicLinkType = 0xA0000000;

QStringList components(const QString& path)
{
    return QString(path).replace('\\', '/').split('/', Qt::SkipEmptyParts);
}

bool isAbsolute(const QString& path)
{
    return path.startsWith('/') || path.startsWith('\\')
        || (path.size() >= 2 && path[1] == ':' && path[0].isLetter());
}

/** A relative name that stays inside the root: no absolute form, no ".." component. */
bool isSafeName(const QString& name)
{
    return !name.isEmpty() && !isAbsolute(name) && !components(name).contains("..");
}

/** A link target that, resolved from the link's own directory, stays inside the root. */
bool isSafeLinkTarget(const QString& linkName, const QString& target)
{
    if (target.isEmpty() || isAbsolute(target))
        return false;
    QStringList resolved = components(linkName);
    if (!resolved.isEmpty())
        resolved.removeLast();
    for (const QString& part: components(target))
    {
        if (part == "..")
        {
            if (resolved.isEmpty())
                return false;
            resolved.removeLast();
        }
        else if (part != ".")
        {
            resolved << part;
        }
    }
    return true;
}

/** True when any existing step of name below root, the last one included, is a link. */
bool passesThroughLink(const QString& root, const QString& name)
{
    QString path = root;
    for (const QString& part: components(name))
    {
        path += "/" + part;
        if (QFileInfo(path).isSymLink())
            return true;
    }
    return false;
}

int copyEntry(QuaZipFile& entry, QFile& output)
{
    char buffer[kChunkSize];
    for (;;)
    {
        const qint64 read = entry.read(buffer, kChunkSize);
        if (read < 0)
            return kExtractArchiveError;
        if (read == 0)
            return entry.atEnd() || entry.bytesAvailable() <= 0 ? kExtractOk : kExtractArchiveError;
        if (output.write(buffer, read) != read)
            return kExtractShortWrite;
    }
}

/** A ZIP archive with no entries: only its end record. QuaZip refuses to open one. */
bool isEmptyArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 22 || file.size() > 22 + 65535)
        return false;
    const QByteArray head = file.read(22);
    return head.startsWith(QByteArray("PK\x05\x06", 4)) && head.mid(8, 4) == QByteArray(4, '\0');
}

class Extraction
{
public:
    Extraction(const QString& archivePath, const QString& root): m_zip(archivePath), m_root(root) {}

    int run()
    {
        if (!m_zip.open(QuaZip::mdUnzip))
            return isEmptyArchive(m_zip.getZipName()) ? kExtractOk : kExtractArchiveError;
        for (bool more = m_zip.goToFirstFile(); more; more = m_zip.goToNextFile())
        {
            if (const int code = handleEntry(); code != kExtractOk)
                return code;
        }
        // An empty archive ends its walk at once with "end of list", which is no error.
        if (m_zip.getZipError() != UNZ_OK && m_zip.getZipError() != UNZ_END_OF_LIST_OF_FILE)
            return kExtractArchiveError;
        if (const int code = createLinks(); code != kExtractOk)
            return code;
        m_zip.close();
        return m_zip.getZipError() == UNZ_OK ? kExtractOk : kExtractArchiveError;
    }

private:
    int handleEntry()
    {
        QuaZipFileInfo64 info;
        if (!m_zip.getCurrentFileInfo(&info))
            return kExtractArchiveError;
        const QString name = info.name;
        const bool isLink = (info.externalAttr & kFileTypeMask) == kSymbolicLinkType;
        const int slash = name.lastIndexOf('/');
        // A link's own name is checked when it is made, after the files: an existing link
        // there must fail only that step, as an existing file would.
        const QString mustNotPassLinks = isLink ? name.left(qMax(slash, 0)) : name;
        if (!isSafeName(name) || passesThroughLink(m_root, mustNotPassLinks))
            return kExtractRefused;
        if (slash > 0 && !QDir().mkpath(m_root + "/" + name.left(slash)))
            return kExtractRefused;
        if (isLink)
            return collectLink(name);
        if (name.endsWith('/'))
            return kExtractOk;
        return writeFile(name);
    }

    int collectLink(const QString& name)
    {
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return kExtractArchiveError;
        if (entry.usize() > kMaxLinkTargetSize)
            return kExtractRefused;
        const QString target = QString::fromLatin1(entry.readAll());
        entry.close();
        if (!isSafeLinkTarget(name, target))
            return kExtractRefused;
        m_links.append({name, target});
        return kExtractOk;
    }

    int writeFile(const QString& name)
    {
        QFile output(m_root + "/" + name);
        // A running program cannot be rewritten in place on Linux (ETXTBSY), as when an update
        // arrives while the agent runs: replace the file instead; the program keeps the old one.
        const bool opened = output.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || (output.remove() && output.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (!opened)
            return kExtractOpenFileError;
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return kExtractArchiveError;
        const int code = copyEntry(entry, output);
        output.close();
        entry.close();
        if (code == kExtractOk && entry.getZipError() != UNZ_OK)
            return kExtractArchiveError; //< CRC mismatch found on close.
        return code;
    }

    int createLinks()
    {
        for (const auto& [name, target]: m_links)
        {
            const QString path = m_root + "/" + name;
            if (passesThroughLink(m_root, name) || !QFile::link(target, path))
                return kExtractRefused;
        }
        return kExtractOk;
    }

    QuaZip m_zip;
    const QString m_root;
    QList<QPair<QString, QString>> m_links;
};

} // namespace

int extractPackage(std::string archivePath, std::string destination)
{
    const QString root = QString::fromUtf8(destination.c_str());
    if (!QFileInfo(root).isDir())
        return kExtractNoDestination;
    return Extraction(QString::fromUtf8(archivePath.c_str()), QDir::cleanPath(root)).run();
}
