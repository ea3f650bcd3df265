/*
 * Unpacks a package ZIP into a destination folder in two passes over one ArchiveFile. The first
 * pass walks the central directory, normalises each name, skips entries outside the agent folder
 * and builds a PackageTree of folders, files and links. Link targets are then read through QuaZip,
 * every link must resolve, and the declared bytes must fit the free space. Only then does the
 * second pass hand folders, file contents and finally links to TreeWriter, flushing when durable.
 * Each step returns an extract code, with the reason in detail where one is given.
 */
#include "extract_package.h"

#include <vector>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <common/install_progress.h>
#include <common/space_budget.h>

#include "archive_file.h"
#include "central_directory.h"
#include "entry_name.h"
#include "install_layout.h"
#include "package_tree.h"
#include "tree_writer.h"

namespace {

using ostrel::install::CentralDirectory;
using ostrel::install::PackageTree;

constexpr qint64 kChunkSize = 256 * 1024;
constexpr qint64 kMaxLinkTargetSize = 16384;
constexpr qint64 kMaxLinkTargetsTotal = 1024 * 1024; //< All targets are held until the end.
constexpr int kMaxSkippedNamesLogged = 100; //< A package of junk must not flood the log.
// The top four bits of the external attributes hold the Unix file type; 0xA0000000 is a symbolic
// link's type shifted into them.
constexpr quint32 kFileTypeMask = 0xF0000000;
constexpr quint32 kSymbolicLinkType = 0xA0000000;
constexpr int kMadeByUnix = 3; //< Upper byte of "version made by" for Unix tools.
// Unix mode 04777 masked with 0755 becomes 0755, and 0666 becomes 0644.
constexpr quint32 kMaxFileMode = 0755; //< No setuid, setgid, sticky, group or other write.
constexpr quint32 kDefaultFileMode = 0644;
#if defined(_WIN32)
// Passed only to declaredBytes(), where it decides how links count toward the space needed.
constexpr bool kLinksAreCopies = true;
#else
constexpr bool kLinksAreCopies = false;
#endif

bool isLink(const CentralDirectory::Entry& entry)
{
    return (entry.externalAttributes & kFileTypeMask) == kSymbolicLinkType;
}

class Extraction
{
public:
    // m_file is declared before m_zip, so it is built first and QuaZip is given a device that
    // already exists.
    Extraction(const QString& archivePath, const QString& root, std::string* detail, bool durable,
        const ostrel::StopFlag* stop, InstallProgress* progress):
        m_file(archivePath), m_zip(&m_file), m_root(root), m_writer(root, durable),
        m_detail(detail), m_durable(durable), m_stop(stop), m_progress(progress)
    {
    }

    // Nothing is written until judge() has accepted every entry, every link and the free space.
    int run()
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return unreadable();
        CentralDirectory directory(m_file);
        if (!directory.open())
            return unreadable();
        // An empty archive is accepted before the agent folder is looked for, so it writes nothing
        // and succeeds.
        if (directory.count() == 0)
            return kExtractOk; //< Nothing to write.
        if (directory.count() > kMaxPackageEntries)
        {
            return fail(kExtractRefused, QString("The package holds %1 entries; at most %2 are "
                "accepted.").arg(directory.count()).arg(kMaxPackageEntries));
        }
        m_tree.reserve(directory.count());
        if (const int code = judge(directory); code != kExtractOk)
            return code;
        if (const int code = write(); code != kExtractOk)
            return code;
        // The error state is checked after close, so a failing close is reported as unreadable.
        m_zip.close();
        if (m_zip.getZipError() != UNZ_OK)
            return unreadable();
        return m_durable ? flush() : kExtractOk;
    }

private:
    int fail(int code, const QString& reason)
    {
        if (m_detail)
            *m_detail = reason.toUtf8().toStdString();
        return code;
    }

    /** An archive error; where the file itself could not be read, the reason goes with it. */
    int unreadable()
    {
        // When the file read itself did not fail, the code goes out without detail.
        if (m_file.error().isEmpty())
            return kExtractArchiveError;
        return fail(kExtractArchiveError, "The package could not be read: " + m_file.error()
            + ".");
    }

    void warnSkipped(const QString& name)
    {
        // At most kMaxSkippedNamesLogged + 1 names are kept. The name that passes the limit logs a
        // single summary line instead of itself, and duplicates never log.
        if (m_skipped.size() > kMaxSkippedNamesLogged || m_skipped.contains(name))
            return;
        m_skipped.insert(name);
        if (m_skipped.size() > kMaxSkippedNamesLogged)
        {
            qWarning() << "[Ostrel] More package entries outside" << ostrel::layout::kAgentFolder
                       << "skipped; not all are named";
            return;
        }
        qWarning() << "[Ostrel] Package entry outside" << ostrel::layout::kAgentFolder
                   << "skipped:" << name;
    }

    /** The first pass: names, clashes, links and sizes, from the central directory. */
    int judge(CentralDirectory& directory)
    {
        CentralDirectory::Entry entry;
        // index counts records in central directory order; it is the entry number later used to
        // find the same entry in QuaZip.
        for (quint32 index = 0; directory.next(&entry); ++index)
        {
            if (ostrel::isStopped(m_stop))
                return kExtractStopped;
            if (const int code = judgeEntry(entry, index); code != kExtractOk)
                return code;
        }
        // next() also returns false on a broken record; only the error tells that apart from the
        // end.
        if (!directory.error().isEmpty())
            return unreadable();
        if (!m_links.empty())
        {
            if (const int code = judgeLinks(); code != kExtractOk)
                return code;
        }
        if (!m_sawAgentFolder)
        {
            return fail(kExtractNoAgentFolder, QString("The package holds no %1 folder.")
                .arg(ostrel::layout::kAgentFolder));
        }
        // Every link must reach a package node before anything is written.
        for (const PackageTree::Node link: m_tree.links())
        {
            PackageTree::Node resolved = PackageTree::kNone;
            if (!m_tree.resolveLink(link, &resolved))
            {
                return fail(kExtractRefused, QString("The link %1/%2 does not lead to anything "
                    "of the package inside its folder.").arg(ostrel::layout::kAgentFolder,
                    m_tree.pathOf(link).join('/')));
            }
        }
        return checkFreeSpace();
    }

    /** The entry's path below the agent folder; empty where it is skipped or refused. */
    int pathBelowFolder(const QString& name, bool isDirectory, QStringList* below)
    {
        QStringList parts;
        const auto verdict = ostrel::install::normalizeName(name, &parts);
        if (verdict != ostrel::install::NameVerdict::Ok)
        {
            return fail(kExtractRefused, QString("The package entry \"%1\" is refused: %2.")
                .arg(name.left(200), ostrel::install::reasonOf(verdict)));
        }
        // Inside: below the agent folder, or the folder's own entry.
        if (parts.first() != ostrel::layout::kAgentFolder || (parts.size() == 1 && !isDirectory))
        {
            // A name outside the agent folder is skipped with a warning, not refused; an entry
            // naming the folder itself counts only when it is a directory.
            warnSkipped(name);
            return kExtractOk;
        }
        // Any entry inside, including the folder's own, satisfies the check that the folder
        // exists.
        m_sawAgentFolder = true;
        *below = parts.mid(1);
        if (below->isEmpty())
            *below << QString(); //< The folder itself: nothing to add, but not skipped.
        return kExtractOk;
    }

    int judgeEntry(const CentralDirectory::Entry& entry, quint32 index)
    {
        const bool link = isLink(entry);
        const bool isDirectory = !link && (entry.name.endsWith('/') || entry.name.endsWith('\\'));
        QStringList below;
        if (const int code = pathBelowFolder(entry.name, isDirectory, &below); code != kExtractOk)
            return code;
        // Skipped entries leave below empty, and the folder's own entry leaves one empty part;
        // neither adds a node.
        if (below.isEmpty() || below.first().isEmpty())
            return kExtractOk;
        if (link)
        {
            m_links.push_back(index); //< Added once its target is read: no entry is read yet.
            return kExtractOk;
        }
        quint32 mode = kDefaultFileMode;
        // Unix permissions sit in the upper 16 bits only for entries made by a Unix tool;
        // otherwise, or when they are zero, 0644 is used.
        if (entry.versionMadeBy >> 8 == kMadeByUnix && (entry.externalAttributes >> 16) != 0)
            mode = (entry.externalAttributes >> 16) & kMaxFileMode;
        const auto kind = isDirectory ? PackageTree::Kind::Directory : PackageTree::Kind::File;
        // Capped at 2^62 so the size fits a qint64 when writeFile casts it.
        const quint64 size = qMin<quint64>(entry.uncompressedSize, 1ULL << 62);
        return added(m_tree.add(below, kind, size, mode, index), entry.name);
    }

    int added(PackageTree::Added result, const QString& name)
    {
        if (result == PackageTree::Added::NamesTooLong)
        {
            return fail(kExtractRefused, QString("The package's names are longer than %1 "
                "characters in all.").arg(PackageTree::kMaxNameUnits));
        }
        if (result == PackageTree::Added::Clash)
        {
            return fail(kExtractRefused, QString("The package entry \"%1\" clashes with another "
                "one (the same name, or one that differs only in letter case, or a path through "
                "a file or link).").arg(name.left(200)));
        }
        return kExtractOk;
    }

    /** Reads the targets of the link entries, in archive order, and adds the links. */
    int judgeLinks()
    {
        // Link targets are entry contents, so QuaZip is opened here; write() reuses it if it is
        // already open.
        if (!m_zip.open(QuaZip::mdUnzip))
            return unreadable();
        // A second CentralDirectory walks alongside QuaZip, so each QuaZip position can be matched
        // to its record by index.
        CentralDirectory directory(m_file);
        if (!directory.open())
            return unreadable();
        CentralDirectory::Entry entry;
        quint32 index = 0;
        bool more = m_zip.goToFirstFile();
        for (const quint32 link: m_links)
        {
            // Both cursors advance together up to the link's index; the record at that index is
            // then read for its name.
            for (; index < link && more; ++index)
                more = directory.next(&entry) && m_zip.goToNextFile();
            if (!more || !directory.next(&entry))
                return unreadable();
            QStringList below;
            // The name already passed in judge(), so the verdict is not checked again.
            pathBelowFolder(entry.name, false, &below);
            QString target;
            if (const int code = readLinkTarget(&target); code != kExtractOk)
                return code;
            if (const int code = added(m_tree.add(below, PackageTree::Kind::Link, 0, 0, link,
                    target), entry.name); code != kExtractOk)
            {
                return code;
            }
            // Both cursors now stand on index link + 1.
            more = m_zip.goToNextFile();
            ++index;
        }
        return kExtractOk;
    }

    int readLinkTarget(QString* target)
    {
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return unreadable();
        if (entry.usize() > kMaxLinkTargetSize)
            return kExtractRefused;
        *target = QString::fromLatin1(entry.read(kMaxLinkTargetSize + 1));
        entry.close();
        m_linkTargetBytes += target->size();
        if (target->isEmpty() || target->size() > kMaxLinkTargetSize
            || m_linkTargetBytes > kMaxLinkTargetsTotal)
        {
            return kExtractRefused;
        }
        return kExtractOk;
    }

    int checkFreeSpace()
    {
        qint64 declared = 0;
        // declaredBytes() fails when the sum cannot be held, and that is refused before the free
        // space is asked.
        if (!m_tree.declaredBytes(kLinksAreCopies, &declared))
            return fail(kExtractWriteError, "The package declares more bytes than any disk holds.");
        const ostrel::SpaceBudget space(m_root);
        if (space.admits(declared))
            return kExtractOk;
        return fail(kExtractWriteError,
            ostrel::noRoomText("The agent", declared, space.freeBytes()));
    }

    /** Something in the way is refused (5), as is a folder that cannot be made. */
    int writerFailure(int code)
    {
        // Something in the way, as the writer reports it, turns any code into refused.
        return fail(m_writer.refused() ? kExtractRefused : code, m_writer.error());
    }

    static QStringList inFolder(const QStringList& below)
    {
        return QStringList{ostrel::layout::kAgentFolder} + below;
    }

    /** The second pass: folders and files in the order they came, then links. */
    int write()
    {
        if (!m_zip.isOpen() && !m_zip.open(QuaZip::mdUnzip))
            return unreadable();
        if (!m_writer.makeFolder(inFolder({})))
            return writerFailure(kExtractRefused);
        qint64 files = 0;
        // File nodes are counted first so progress can report files written out of the total.
        for (PackageTree::Node node = 1; node < m_tree.count(); ++node)
            files += m_tree.kindOf(node) == PackageTree::Kind::File;
        qint64 written = 0;
        bool more = m_zip.goToFirstFile();
        quint32 at = 0;
        // Node 0 is skipped. Nodes are visited in tree order, and QuaZip is only moved forward,
        // from entry at to each file's entry number.
        for (PackageTree::Node node = 1; node < m_tree.count(); ++node)
        {
            if (ostrel::isStopped(m_stop))
                return kExtractStopped;
            const PackageTree::Kind kind = m_tree.kindOf(node);
            if (kind == PackageTree::Kind::Directory)
            {
                if (!m_writer.makeFolder(inFolder(m_tree.pathOf(node))))
                    return writerFailure(kExtractRefused);
                continue;
            }
            // Links are made after all files, in makeLinks().
            if (kind != PackageTree::Kind::File)
                continue;
            for (; at < m_tree.entryOf(node) && more; ++at)
                more = m_zip.goToNextFile();
            if (!more)
                return unreadable();
            if (const int code = writeFile(node); code != kExtractOk)
                return code;
            if (m_progress)
                m_progress->unpacked(++written, files);
        }
        return makeLinks();
    }

    int writeFile(PackageTree::Node node)
    {
        if (!m_writer.createFile(inFolder(m_tree.pathOf(node))))
            return writerFailure(kExtractOpenFileError);
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return unreadable();
        // The size from the central directory bounds the copy, so data longer or shorter than
        // declared fails the entry.
        const int code = copyEntry(entry, static_cast<qint64>(m_tree.sizeOf(node)));
        if (code != kExtractOk)
        {
            // The partly written file is given up before any error is returned.
            m_writer.abandonFile();
            return code == kExtractWriteError ? fail(code, m_writer.error())
                : code == kExtractArchiveError ? unreadable() : code;
        }
        entry.close();
        if (entry.getZipError() != UNZ_OK)
        {
            m_writer.abandonFile();
            return unreadable(); //< CRC mismatch found on close.
        }
        // Only now is the mode applied and the file closed through the writer.
        if (!m_writer.closeFile(m_tree.modeOf(node)))
            return fail(kExtractWriteError, m_writer.error());
        return kExtractOk;
    }

    int copyEntry(QuaZipFile& entry, qint64 declaredSize)
    {
        // The 256 KiB buffer is allocated once and reused for every file.
        if (m_buffer.empty())
            m_buffer.resize(kChunkSize);
        qint64 total = 0;
        for (;;)
        {
            // The stop flag is checked before each chunk, so a stop takes effect within one chunk.
            if (ostrel::isStopped(m_stop))
                return kExtractStopped;
            const qint64 read = entry.read(m_buffer.data(), kChunkSize);
            if (read < 0)
                return kExtractArchiveError;
            // The stream ended: a short entry is an archive error, the same as a long one.
            if (read == 0)
                return total == declaredSize ? kExtractOk : kExtractArchiveError;
            total += read;
            if (total > declaredSize)
                return kExtractArchiveError; //< The archive lies about the size.
            if (!m_writer.write(m_buffer.data(), read))
                return kExtractWriteError;
        }
    }

    int makeLinks()
    {
        for (const PackageTree::Node link: m_tree.links())
        {
            PackageTree::Node resolved = PackageTree::kNone;
            // Resolution already succeeded in judge(), so its result is not checked here.
            m_tree.resolveLink(link, &resolved);
            const bool toFile = m_tree.kindOf(resolved) == PackageTree::Kind::File;
            if (!m_writer.makeLink(inFolder(m_tree.pathOf(link)), m_tree.targetOf(link),
                    inFolder(m_tree.pathOf(resolved)), toFile))
            {
                return writerFailure(kExtractRefused);
            }
        }
        return kExtractOk;
    }

    /** Everything written onto the disk: at once, or each folder deepest first. */
    int flush()
    {
        if (!m_writer.flushesAll())
        {
            // Visits directory nodes from the last down to node 1, then the agent folder itself.
            for (PackageTree::Node node = m_tree.count() - 1; node > 0; --node)
            {
                if (m_tree.kindOf(node) == PackageTree::Kind::Directory
                    && !m_writer.flushFolder(inFolder(m_tree.pathOf(node))))
                {
                    return fail(kExtractWriteError, m_writer.error());
                }
            }
            if (!m_writer.flushFolder(inFolder({})))
                return fail(kExtractWriteError, m_writer.error());
        }
        // The writer's own flush comes last in both cases.
        return m_writer.flush() ? kExtractOk : fail(kExtractWriteError, m_writer.error());
    }

    ostrel::install::ArchiveFile m_file;
    QuaZip m_zip;
    const QString m_root;
    ostrel::install::TreeWriter m_writer;
    std::string* const m_detail;
    const bool m_durable;
    const ostrel::StopFlag* const m_stop;
    InstallProgress* const m_progress;
    PackageTree m_tree; //< Below the agent folder.
    std::vector<quint32> m_links; //< Archive numbers of the link entries, until they are read.
    std::vector<char> m_buffer;
    qint64 m_linkTargetBytes = 0;
    bool m_sawAgentFolder = false;
    QSet<QString> m_skipped;
};

} // namespace

int extractPackage(std::string archivePath, std::string destination, std::string* detail,
    bool durable, const ostrel::StopFlag* stop, InstallProgress* progress)
{
    const QString root = QString::fromUtf8(destination.c_str());
    // The destination must already exist as a folder; nothing is created above it.
    if (!QFileInfo(root).isDir())
        return kExtractNoDestination;
    // cleanPath() drops trailing separators and "." or ".." parts from root before it is used for
    // writing and for free space.
    return Extraction(QString::fromUtf8(archivePath.c_str()), QDir::cleanPath(root), detail,
        durable, stop, progress).run();
}
