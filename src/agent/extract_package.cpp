/*
 * Unpacks the agent folder of a ZIP package through QuaZip, using one Extraction object whose
 * run() sets the order of the work. It opens the archive, totals the declared sizes against free
 * space, then walks the entries once: it makes directories, streams regular files and only
 * collects links. The links are created after every file is on disk. Collected links go both into
 * a list and into a LinkResolver, so each target is checked against every other link before any is
 * made, and again against the real file system afterwards. The first non-ok code of any step ends
 * the run and is returned as is.
 */
#include "extract_package.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QSet>
#include <QStorageInfo>
#include <QStringList>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <common/files.h>

#include "link_resolver.h"
#include "platform.h"

namespace {

// Size of the single stack buffer that copyEntry() reads each entry through.
constexpr qint64 kChunkSize = 16384;
// A link entry's body is its target; a body declared larger than this is refused before it is
// read.
constexpr qint64 kMaxLinkTargetSize = 16384;
constexpr qint64 kMaxLinkTargetsTotal = 1024 * 1024; //< All targets are held until the end.
constexpr int kMaxSkippedNamesLogged = 100; //< A package of junk must not flood the log.
// Kept free beyond the declared sizes by checkFreeSpace().
constexpr qint64 kFreeSpaceReserve = 64LL * 1024 * 1024;
constexpr qint64 kMegabyte = 1024 * 1024; //< As the sizes are shown to the user.
// For archives made on Unix, the upper 16 bits of the external attributes carry st_mode; masking
// the file-type nibble and comparing it with 0xA0000000 tests S_IFLNK shifted up by 16.
constexpr quint32 kFileTypeMask = 0xF0000000;
constexpr quint32 kSymbolicLinkType = 0xA0000000;
constexpr int kMadeByUnix = 3; //< Upper byte of "version made by" for Unix tools.
constexpr quint32 kMaxFileMode = 0755; //< No setuid, setgid, sticky, group or other write.
// Given to every directory that makeDirectories() passes through, including ones that already
// existed.
constexpr quint32 kDirectoryMode = 0755;

using Components = QStringList;

// Paths are kept split so that checks can test single parts; this turns them back into a relative
// path.
QString joined(const Components& parts)
{
    return parts.join('/');
}

// Translates the nine Unix mode bits one by one into Qt flags; an owner bit also sets the matching
// User flag, since Qt keeps the two apart. For 0755 that gives all owner and user flags plus read
// and execute for group and other.
QFileDevice::Permissions permissionsOf(quint32 mode)
{
    struct Bit { quint32 mode; QFileDevice::Permissions permissions; };
    static const Bit kBits[] = {
        {0400, QFileDevice::ReadOwner | QFileDevice::ReadUser},
        {0200, QFileDevice::WriteOwner | QFileDevice::WriteUser},
        {0100, QFileDevice::ExeOwner | QFileDevice::ExeUser},
        {0040, QFileDevice::ReadGroup}, {0020, QFileDevice::WriteGroup},
        {0010, QFileDevice::ExeGroup}, {0004, QFileDevice::ReadOther},
        {0002, QFileDevice::WriteOther}, {0001, QFileDevice::ExeOther},
    };
    QFileDevice::Permissions permissions;
    for (const Bit& bit: kBits)
    {
        if (mode & bit.mode)
            permissions |= bit.permissions;
    }
    return permissions;
}

/** A name that stays inside the root: not absolute, no ".." component, not empty. */
bool isSafeName(const QString& name)
{
    // Backslashes count as separators here, so "a\..\b" is caught just like "a/../b"; a name made
    // only of slashes gives no parts and is refused.
    const Components parts = LinkResolver::components(name);
    return !LinkResolver::isAbsolute(name) && !parts.isEmpty() && !parts.contains("..");
}

/** True when any existing step of the path below root, the last one included, is a link. */
bool passesThroughLink(const QString& root, const Components& parts)
{
    // QFileInfo::isSymLink looks at each step itself without following it; a step that does not
    // exist yet reports false, so a path still to be created passes.
    QString path = root;
    for (const QString& part: parts)
    {
        path += "/" + part;
        if (QFileInfo(path).isSymLink())
            return true;
    }
    return false;
}

// Compares whole components: with root "/a/b", "/a/bc" is outside because the prefix tested is
// "/a/b/".
bool isInside(const QString& canonicalRoot, const QString& canonicalPath)
{
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + "/");
}

// The running total is checked against the declared size after every read, so an entry growing
// past its size stops before the extra bytes are written. The final check makes a short entry fail
// too. Example: declared 10, first read 16, total 16 > 10 gives an archive error with nothing
// written.
int copyEntry(QuaZipFile& entry, QFile& output, qint64 declaredSize)
{
    char buffer[kChunkSize];
    qint64 total = 0;
    for (;;)
    {
        const qint64 read = entry.read(buffer, kChunkSize);
        if (read < 0)
            return kExtractArchiveError;
        if (read == 0)
            return total == declaredSize ? kExtractOk : kExtractArchiveError;
        total += read;
        if (total > declaredSize)
            return kExtractArchiveError; //< The archive lies about the size.
        if (!ostrel::writeFully(output, buffer, read))
            return kExtractWriteError;
    }
}

/** A ZIP archive with no entries: only its end record. QuaZip refuses to open one. */
bool isEmptyArchive(const QString& path)
{
    // 22 bytes is the fixed part of the ZIP end record and 65535 the longest comment it may carry,
    // so only a file that can be nothing but that record is considered.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 22 || file.size() > 22 + 65535)
        return false;
    const QByteArray head = file.read(22);
    // The end-record signature must be at the very start, and the two entry counts at offset 8
    // (this disk and total) must both be zero.
    return head.startsWith(QByteArray("PK\x05\x06", 4)) && head.mid(8, 4) == QByteArray(4, '\0');
}

class Extraction
{
public:
    // detail may be null; fail() writes to it only when it is set.
    Extraction(const QString& archivePath, const QString& root, std::string* detail):
        m_zip(archivePath), m_root(root), m_detail(detail)
    {
    }

    // The free-space pass walks every entry before any is written, and links are made only after
    // the entry walk, so no file of the package is written through a link from the same package.
    int run()
    {
        // QuaZip cannot open an archive with no entries, so that case is told apart here and
        // counts as success with nothing written.
        if (!m_zip.open(QuaZip::mdUnzip))
            return isEmptyArchive(m_zip.getZipName()) ? kExtractOk : kExtractArchiveError;
        if (const int code = checkFreeSpace(); code != kExtractOk)
            return code;
        // Each pass moves the archive's current-entry cursor; handleEntry() and its helpers all
        // read the entry the cursor stands on.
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
        // Closing can report an error of its own, which turns an otherwise complete run into an
        // archive error.
        m_zip.close();
        return m_zip.getZipError() == UNZ_OK ? kExtractOk : kExtractArchiveError;
    }

private:
    /** The entry's components below the agent folder; false for entries outside it. */
    bool insideAgentFolder(const QString& name, Components* below) const
    {
        // With "ostrel-agent/bin/x", below becomes ["bin", "x"]. The bare folder entry
        // "ostrel-agent/" gives true with an empty below, while "ostrel-agent" without the slash
        // gives false and is skipped.
        Components parts = LinkResolver::components(name);
        if (parts.isEmpty() || parts.first() != kAgentFolderName)
            return false;
        parts.removeFirst();
        *below = parts;
        return !parts.isEmpty() || name.endsWith('/');
    }

    void warnSkipped(const QString& name)
    {
        // Each name is logged once. The first 100 distinct names are logged by name, the 101st
        // produces one summary line, and after that nothing is added or logged.
        if (m_skipped.size() > kMaxSkippedNamesLogged || m_skipped.contains(name))
            return;
        m_skipped.insert(name);
        if (m_skipped.size() > kMaxSkippedNamesLogged)
        {
            qWarning() << "[Ostrel] More package entries outside" << kAgentFolderName
                       << "skipped; not all are named";
            return;
        }
        qWarning() << "[Ostrel] Package entry outside" << kAgentFolderName << "skipped:" << name;
    }

    int checkFreeSpace()
    {
        // Only entries that will be written count; each declared size is capped at 2^62 so that it
        // fits a qint64.
        qint64 declared = 0;
        for (bool more = m_zip.goToFirstFile(); more; more = m_zip.goToNextFile())
        {
            QuaZipFileInfo64 info;
            Components below;
            // An unreadable entry header fails the whole run here, before anything is written.
            if (!m_zip.getCurrentFileInfo(&info))
                return kExtractArchiveError;
            if (insideAgentFolder(info.name, &below))
                declared += static_cast<qint64>(qMin<quint64>(info.uncompressedSize, 1ULL << 62));
        }
        const QStorageInfo storage(m_root);
        // When the free space cannot be learned (invalid storage or a negative answer), the check
        // passes instead of refusing.
        const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
        // Example: 100 MiB declared needs 164 MiB free, so with 150 MiB available the run stops
        // with a write error.
        if (available < 0 || declared + kFreeSpaceReserve <= available)
            return kExtractOk;
        // The declared size is rounded up to whole megabytes and the available space rounded down,
        // so 1 declared byte shows as 1 MB.
        fail(QString("The agent needs %1 MB, but only %2 MB are free (%3 MB are kept in reserve).")
            .arg((declared + kMegabyte - 1) / kMegabyte).arg(available / kMegabyte)
            .arg(kFreeSpaceReserve / kMegabyte));
        return kExtractWriteError;
    }

    void fail(const QString& reason)
    {
        if (m_detail)
            *m_detail = reason.toUtf8().toStdString();
    }

    // The name check comes before the folder test, so an unsafe name refuses the whole extraction
    // even outside the agent folder; safe names outside it are only skipped.
    int handleEntry()
    {
        QuaZipFileInfo64 info;
        if (!m_zip.getCurrentFileInfo(&info))
            return kExtractArchiveError;
        const QString name = info.name;
        if (!isSafeName(name))
            return kExtractRefused;
        Components below;
        if (!insideAgentFolder(name, &below))
        {
            warnSkipped(name);
            return kExtractOk;
        }
        // A link entry whose name ends in "/" is still handled as a link, not as a directory.
        const bool isLink = (info.externalAttr & kFileTypeMask) == kSymbolicLinkType;
        const bool isDirectory = name.endsWith('/') && !isLink;
        // Directories are made for the entry itself when it is a directory, else for its parent;
        // an empty below makes just the agent folder.
        Components parent = below;
        if (!isDirectory && !parent.isEmpty())
            parent.removeLast();
        if (!makeDirectories(parent))
            return kExtractRefused;
        if (isDirectory)
            return kExtractOk;
        if (isLink)
            return collectLink(below);
        return writeFile(below, info);
    }

    /** Creates the folder and the directories below it that are missing, 0755 each; none may
     * be a link or a file. */
    bool makeDirectories(const Components& below)
    {
        Components parts{kAgentFolderName};
        parts += below;
        QString path = m_root;
        for (const QString& part: parts)
        {
            path += "/" + part;
            // Each path is checked and set up at most once per run; later entries under it skip
            // the file-system checks.
            if (m_madeDirectories.contains(path))
                continue;
            const QFileInfo existing(path);
            // An existing link or file where a directory is needed refuses the run, so nothing is
            // written through a link already present in the destination.
            if (existing.isSymLink() || (existing.exists() && !existing.isDir()))
                return false;
            if (!existing.exists() && !QDir().mkdir(path))
                return false;
            QFile::setPermissions(path, permissionsOf(kDirectoryMode));
            m_madeDirectories.insert(path);
        }
        return true;
    }

    int collectLink(const Components& below)
    {
        // The target is the entry's body, read in one call of at most kMaxLinkTargetSize + 1
        // bytes; fromLatin1 maps each byte to one character, so the size counts bytes.
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return kExtractArchiveError;
        if (entry.usize() > kMaxLinkTargetSize)
            return kExtractRefused;
        const QString target = QString::fromLatin1(entry.read(kMaxLinkTargetSize + 1));
        entry.close();
        m_linkTargetBytes += target.size();
        // An empty target, a link standing for the agent folder itself, or a total of targets
        // above 1 MiB each refuse the run.
        if (target.isEmpty() || below.isEmpty() || m_linkTargetBytes > kMaxLinkTargetsTotal)
            return kExtractRefused;
        // Paths are stored relative to the agent folder, the same root the resolver uses.
        m_links.append({joined(below), target});
        m_resolver.addLink(joined(below), target);
        return kExtractOk;
    }

    int writeFile(const Components& below, const QuaZipFileInfo64& info)
    {
        Components parts{kAgentFolderName};
        parts += below;
        // Only links already on disk can be met here, because the package's own links are made
        // after every file.
        if (passesThroughLink(m_root, parts))
            return kExtractRefused;
        const QString relative = joined(parts);
        QFile output(m_root + "/" + relative);
        // Unbuffered, so that every failed write shows at once and none waits for close().
        // A running program cannot be rewritten in place on Linux (ETXTBSY): replace the file.
        const auto mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
        // When opening fails, the file is removed and opened once more, which creates a new file
        // in its place; a running program keeps the old one.
        if (!output.open(mode) && !(output.remove() && output.open(mode)))
        {
            fail(relative + ": " + output.errorString());
            return kExtractOpenFileError;
        }
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return kExtractArchiveError;
        int code = copyEntry(entry, output, static_cast<qint64>(info.uncompressedSize));
        // The error of a failed write is saved before close(), which would clear it on success; a
        // failure found by close() itself replaces it.
        QString writeError = output.errorString(); //< A successful close() clears it.
        output.close();
        if (code == kExtractOk && output.error() != QFileDevice::NoError)
        {
            code = kExtractWriteError;
            writeError = output.errorString();
        }
        // Only write errors carry a detail; archive errors have nothing more to tell the user.
        if (code == kExtractWriteError)
            fail(relative + ": " + writeError);
        entry.close();
        // The entry is closed after the output, so a CRC error is reported even when every byte
        // was written.
        if (code == kExtractOk && entry.getZipError() != UNZ_OK)
            return kExtractArchiveError; //< CRC mismatch found on close.
        // Modes are applied only to entries made by Unix tools that carry a mode, masked to at
        // most 0755; other files keep the mode they got on creation. Example: 04777 becomes 0755.
        if (code == kExtractOk && info.versionCreated >> 8 == kMadeByUnix
            && (info.externalAttr >> 16) != 0)
        {
            output.setPermissions(permissionsOf((info.externalAttr >> 16) & kMaxFileMode));
        }
        return code;
    }

    int createLinks()
    {
        const QString folder = m_root + "/" + kAgentFolderName;
        for (const auto& [below, target]: m_links)
        {
            QString resolved;
            // Each link is resolved with every other package link known. With d -> ".", a link e
            // -> "d/.." in the folder climbs above it, although "d/.." read lexically is the
            // folder itself.
            if (!m_resolver.resolveLink(below, &resolved))
                return kExtractRefused;
            const Components parts = Components{kAgentFolderName} + LinkResolver::components(below);
            // Also checked on disk, since links made earlier in this loop exist by now and could
            // lie on the way.
            if (passesThroughLink(m_root, parts))
                return kExtractRefused;
            const QString path = folder + "/" + below;
            // An empty resolution means the folder itself; this absolute place is passed to
            // createLink together with the target as stored.
            const QString resolvedPath = resolved.isEmpty() ? folder : folder + "/" + resolved;
            if (!ostrel::platform::createLink(path, target, resolvedPath))
                return kExtractRefused;
        }
        return checkLinksOnDisk(folder);
    }

    /** What the file system says, after the fact: every link that resolves stays inside. */
    int checkLinksOnDisk(const QString& folder) const
    {
        // Canonical paths follow every link on disk; a link whose end does not exist gets an empty
        // canonical path and is passed, as it leads nowhere.
        const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
        for (const auto& link: m_links)
        {
            const QString canonical = QFileInfo(folder + "/" + link.first).canonicalFilePath();
            if (!canonical.isEmpty() && !isInside(canonicalFolder, canonical))
                return kExtractRefused;
        }
        return kExtractOk;
    }

    QuaZip m_zip;
    const QString m_root;
    std::string* const m_detail;
    QList<QPair<QString, QString>> m_links; //< Path below the agent folder, target as stored.
    LinkResolver m_resolver; //< Relative to the agent folder.
    // Running total of target sizes, checked against kMaxLinkTargetsTotal.
    qint64 m_linkTargetBytes = 0;
    // Absolute paths under the root that were already checked or made in this run.
    QSet<QString> m_madeDirectories;
    // Names already warned about; warnSkipped() bounds the set's size.
    QSet<QString> m_skipped;
};

} // namespace

// Only the destination's existence is checked here; the root is cleaned so that a trailing slash
// does not double the separator when paths are joined.
int extractPackage(std::string archivePath, std::string destination, std::string* detail)
{
    const QString root = QString::fromUtf8(destination.c_str());
    if (!QFileInfo(root).isDir())
        return kExtractNoDestination;
    return Extraction(QString::fromUtf8(archivePath.c_str()), QDir::cleanPath(root), detail)
        .run();
}
