#include "extract_package.h"

#include <vector>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <common/space_budget.h>

#include "archive_file.h"
#include "entry_name.h"
#include "install_layout.h"
#include "package_tree.h"
#include "tree_writer.h"

namespace {

using ostrel::install::PackageTree;

constexpr qint64 kChunkSize = 256 * 1024;
constexpr qint64 kMaxLinkTargetSize = 16384;
constexpr qint64 kMaxLinkTargetsTotal = 1024 * 1024; //< All targets are held until the end.
constexpr int kMaxSkippedNamesLogged = 100; //< A package of junk must not flood the log.
constexpr quint32 kFileTypeMask = 0xF0000000;
constexpr quint32 kSymbolicLinkType = 0xA0000000;
constexpr int kMadeByUnix = 3; //< Upper byte of "version made by" for Unix tools.
constexpr quint32 kMaxFileMode = 0755; //< No setuid, setgid, sticky, group or other write.
constexpr quint32 kDefaultFileMode = 0644;
#if defined(_WIN32)
constexpr bool kLinksAreCopies = true;
#else
constexpr bool kLinksAreCopies = false;
#endif

/** What the second pass does with one entry of the archive. */
struct Step
{
    enum Kind { Skip, Directory, File } kind = Skip;
    QStringList path; //< Below the destination, the agent folder first.
    qint64 size = 0;
    quint32 mode = kDefaultFileMode;
};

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
    Extraction(const QString& archivePath, const QString& root, std::string* detail, bool durable):
        m_file(archivePath), m_zip(&m_file), m_root(root), m_writer(root, durable), m_detail(detail),
        m_durable(durable)
    {
    }

    int run()
    {
        if (!m_zip.open(QuaZip::mdUnzip))
            return isEmptyArchive(m_file.path()) ? kExtractOk : kExtractArchiveError;
        if (const int code = judge(); code != kExtractOk)
            return code;
        if (const int code = write(); code != kExtractOk)
            return code;
        m_zip.close();
        if (m_zip.getZipError() != UNZ_OK)
            return kExtractArchiveError;
        if (m_durable && !m_writer.flush())
            return fail(kExtractWriteError, m_writer.error());
        return kExtractOk;
    }

private:
    int fail(int code, const QString& reason)
    {
        if (m_detail)
            *m_detail = reason.toUtf8().toStdString();
        return code;
    }

    void warnSkipped(const QString& name)
    {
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
    int judge()
    {
        for (bool more = m_zip.goToFirstFile(); more; more = m_zip.goToNextFile())
        {
            QuaZipFileInfo64 info;
            if (!m_zip.getCurrentFileInfo(&info))
                return kExtractArchiveError;
            const int code = judgeEntry(info);
            if (code != kExtractOk)
                return code;
        }
        // An empty archive ends its walk at once with "end of list", which is no error.
        if (m_zip.getZipError() != UNZ_OK && m_zip.getZipError() != UNZ_END_OF_LIST_OF_FILE)
            return kExtractArchiveError;
        if (!m_sawAgentFolder)
        {
            return fail(kExtractNoAgentFolder, QString("The package holds no %1 folder.")
                .arg(ostrel::layout::kAgentFolder));
        }
        for (const QStringList& link: m_tree.links())
        {
            QStringList resolved;
            if (!m_tree.resolveLink(link, &resolved))
            {
                return fail(kExtractRefused, QString("The link %1/%2 does not lead to anything "
                    "of the package inside its folder.").arg(ostrel::layout::kAgentFolder,
                    link.join('/')));
            }
        }
        return checkFreeSpace();
    }

    int judgeEntry(const QuaZipFileInfo64& info)
    {
        QStringList parts;
        const auto verdict = ostrel::install::normalizeName(info.name, &parts);
        if (verdict != ostrel::install::NameVerdict::Ok)
        {
            return fail(kExtractRefused, QString("The package entry \"%1\" is refused: %2.")
                .arg(info.name.left(200), ostrel::install::reasonOf(verdict)));
        }
        Step step;
        const bool isLink = (info.externalAttr & kFileTypeMask) == kSymbolicLinkType;
        const bool isDirectory = !isLink && (info.name.endsWith('/') || info.name.endsWith('\\'));
        // Inside: below the agent folder, or the folder's own entry.
        if (parts.first() != ostrel::layout::kAgentFolder || (parts.size() == 1 && !isDirectory))
        {
            warnSkipped(info.name);
            m_steps.push_back(step);
            return kExtractOk;
        }
        m_sawAgentFolder = true;
        const QStringList below = parts.mid(1);
        QString target;
        if (isLink)
        {
            if (const int code = readLinkTarget(&target); code != kExtractOk)
                return code;
        }
        const auto kind = isLink ? PackageTree::Kind::Link
            : isDirectory ? PackageTree::Kind::Directory : PackageTree::Kind::File;
        if (!m_tree.add(below, kind, info.uncompressedSize, target))
        {
            return fail(kExtractRefused, QString("The package entry \"%1\" clashes with another "
                "one (the same name, or one that differs only in letter case, or a path through "
                "a file or link).").arg(info.name.left(200)));
        }
        step.path = parts;
        step.kind = isDirectory ? Step::Directory : isLink ? Step::Skip : Step::File;
        step.size = static_cast<qint64>(qMin<quint64>(info.uncompressedSize, 1ULL << 62));
        if (info.versionCreated >> 8 == kMadeByUnix && (info.externalAttr >> 16) != 0)
            step.mode = (info.externalAttr >> 16) & kMaxFileMode;
        m_steps.push_back(step);
        return kExtractOk;
    }

    int readLinkTarget(QString* target)
    {
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return kExtractArchiveError;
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
        if (!m_tree.declaredBytes(kLinksAreCopies, &declared))
            return fail(kExtractWriteError, "The package declares more bytes than any disk holds.");
        const ostrel::SpaceBudget space(m_root);
        if (space.admits(declared))
            return kExtractOk;
        return fail(kExtractWriteError,
            ostrel::noRoomText("The agent", declared, space.freeBytes()));
    }

    /** A folder that cannot be made is refused (5), as is anything in the way of a write. */
    int writerFailure(int code)
    {
        return fail(m_writer.refused() ? kExtractRefused : code, m_writer.error());
    }

    /** The second pass: folders and files in archive order, then links. */
    int write()
    {
        if (!m_writer.makeDirectories({ostrel::layout::kAgentFolder}))
            return writerFailure(kExtractRefused);
        size_t index = 0;
        for (bool more = m_zip.goToFirstFile(); more; more = m_zip.goToNextFile(), ++index)
        {
            const Step& step = m_steps.at(index);
            if (step.kind == Step::Skip)
                continue;
            const QStringList folder = step.kind == Step::Directory
                ? step.path : QStringList(step.path.mid(0, step.path.size() - 1));
            if (!m_writer.makeDirectories(folder))
                return writerFailure(kExtractRefused);
            if (step.kind == Step::File)
            {
                if (const int code = writeFile(step); code != kExtractOk)
                    return code;
            }
        }
        return makeLinks();
    }

    int writeFile(const Step& step)
    {
        if (!m_writer.createFile(step.path))
            return writerFailure(kExtractOpenFileError);
        QuaZipFile entry(&m_zip);
        if (!entry.open(QIODevice::ReadOnly))
            return kExtractArchiveError;
        const int code = copyEntry(entry, step.size);
        if (code != kExtractOk)
        {
            m_writer.abandonFile();
            return code == kExtractWriteError ? fail(code, m_writer.error()) : code;
        }
        entry.close();
        if (entry.getZipError() != UNZ_OK)
        {
            m_writer.abandonFile();
            return kExtractArchiveError; //< CRC mismatch found on close.
        }
        if (!m_writer.closeFile(step.mode))
            return fail(kExtractWriteError, m_writer.error());
        return kExtractOk;
    }

    int copyEntry(QuaZipFile& entry, qint64 declaredSize)
    {
        if (m_buffer.empty())
            m_buffer.resize(kChunkSize);
        qint64 total = 0;
        for (;;)
        {
            const qint64 read = entry.read(m_buffer.data(), kChunkSize);
            if (read < 0)
                return kExtractArchiveError;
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
        for (const QStringList& link: m_tree.links())
        {
            QStringList resolved;
            m_tree.resolveLink(link, &resolved);
            const QStringList path = QStringList{ostrel::layout::kAgentFolder} + link;
            const bool toFile = m_tree.kindOf(resolved) == PackageTree::Kind::File;
            if (!m_writer.makeDirectories(path.mid(0, path.size() - 1))
                || !m_writer.makeLink(path, m_tree.targetOf(link),
                    QStringList{ostrel::layout::kAgentFolder} + resolved, toFile))
            {
                return writerFailure(kExtractRefused);
            }
        }
        return kExtractOk;
    }

    ostrel::install::ArchiveFile m_file;
    QuaZip m_zip;
    const QString m_root;
    ostrel::install::TreeWriter m_writer;
    std::string* const m_detail;
    const bool m_durable;
    PackageTree m_tree; //< Below the agent folder.
    std::vector<Step> m_steps; //< One per entry of the archive, in its order.
    std::vector<char> m_buffer;
    qint64 m_linkTargetBytes = 0;
    bool m_sawAgentFolder = false;
    QSet<QString> m_skipped;
};

} // namespace

int extractPackage(std::string archivePath, std::string destination, std::string* detail,
    bool durable)
{
    const QString root = QString::fromUtf8(destination.c_str());
    if (!QFileInfo(root).isDir())
        return kExtractNoDestination;
    return Extraction(QString::fromUtf8(archivePath.c_str()), QDir::cleanPath(root), detail,
        durable).run();
}
