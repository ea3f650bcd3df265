// Linux: every folder is reached through an open descriptor of its parent and every name is
// created with the *at() calls, O_NOFOLLOW and O_EXCL: nothing on the way can be a link, and
// nothing is written over.

#include "tree_writer.h"

#include "file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHash>

namespace ostrel::install {

namespace {

constexpr int kMaxOpenFolders = 32;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kNewFileMode = 0600; //< Until the file is complete and gets its own.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

QByteArray nameOf(const QStringList& path)
{
    return QFile::encodeName(path.last());
}

} // namespace

struct TreeWriter::Native
{
    int root = -1;
    int file = -1;
    QHash<QString, int> folders; //< Open folders by path; a bounded cache.
    QStringList order; //< Least recently opened first.

    ~Native()
    {
        if (file >= 0)
            ::close(file);
        for (const int fd: folders)
            ::close(fd);
        if (root >= 0)
            ::close(root);
    }

    /** An open descriptor of the folder at path (cached); -1 on failure. */
    int folder(const QStringList& path)
    {
        // Walked down from the deepest folder still open: no recursion, whatever the depth.
        int depth = path.size();
        int at = root;
        for (; depth > 0; --depth)
        {
            const auto cached = folders.constFind(path.mid(0, depth).join('/'));
            if (cached != folders.constEnd())
            {
                at = *cached;
                break;
            }
        }
        for (; depth < path.size(); ++depth)
        {
            const int fd = ::openat(at, QFile::encodeName(path[depth]).constData(), kFolderFlags);
            if (fd < 0)
                return -1;
            remember(path.mid(0, depth + 1).join('/'), fd);
            at = fd;
        }
        return at;
    }

    void remember(const QString& key, int fd)
    {
        if (order.size() >= kMaxOpenFolders)
            ::close(folders.take(order.takeFirst()));
        folders.insert(key, fd);
        order << key;
    }
};

TreeWriter::TreeWriter(const QString& root, bool durable):
    m_root(root), m_durable(durable), m_native(std::make_unique<Native>())
{
    m_native->root = ::open(QFile::encodeName(root).constData(), kFolderFlags);
}

TreeWriter::~TreeWriter() = default;

bool TreeWriter::makeFolder(const QStringList& path)
{
    if (m_native->root < 0)
        return fail({}, errno);
    const int parent = m_native->folder(path.mid(0, path.size() - 1));
    if (parent < 0)
        return fail(path, errno);
    if (::mkdirat(parent, nameOf(path).constData(), kFolderMode) != 0)
    {
        return errno == EEXIST ? refuse(path, "is there already (another name for it?)")
                               : fail(path, errno);
    }
    const int fd = m_native->folder(path);
    if (fd < 0)
        return fail(path, errno);
    if (::fchmod(fd, kFolderMode) != 0) //< The umask must not narrow it.
        return fail(path, errno);
    return true;
}

bool TreeWriter::createFile(const QStringList& path)
{
    abandonFile();
    const int parent = m_native->folder(path.mid(0, path.size() - 1));
    if (parent < 0)
        return fail(path, errno);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    m_native->file = ::openat(parent, nameOf(path).constData(), kFlags, kNewFileMode);
    if (m_native->file < 0)
    {
        return errno == EEXIST || errno == ELOOP
            ? refuse(path, "is there already (another name for it?)") : fail(path, errno);
    }
    m_filePath = path;
    return true;
}

bool TreeWriter::write(const char* data, qint64 size)
{
    return writeAll(m_native->file, data, size) || fail(m_filePath, errno);
}

bool TreeWriter::closeFile(quint32 mode)
{
    const int fd = m_native->file;
    m_native->file = -1;
    const bool flushEach = m_durable && !flushesAll();
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || (flushEach && ::fdatasync(fd) != 0))
    {
        const int error = errno;
        ::close(fd);
        return fail(m_filePath, error);
    }
    if (::close(fd) != 0)
        return fail(m_filePath, errno);
    return true;
}

void TreeWriter::abandonFile()
{
    if (m_native->file >= 0)
        ::close(m_native->file);
    m_native->file = -1;
}

bool TreeWriter::makeLink(const QStringList& path, const QString& target,
    const QStringList& /*resolved*/, bool /*resolvesToFile*/)
{
    const int parent = m_native->folder(path.mid(0, path.size() - 1));
    if (parent < 0 || ::symlinkat(QFile::encodeName(target).constData(), parent,
            nameOf(path).constData()) != 0)
    {
        return errno == EEXIST ? refuse(path, "is there already (another name for it?)")
                               : fail(path, errno);
    }
    return true;
}

bool TreeWriter::flushesAll() const
{
    return syncfsReportsErrors();
}

bool TreeWriter::flush()
{
    // One syncfs of the file system that holds the tree puts every file's data, every name and
    // every size on the disk with one journal commit; it reports the writeback errors of them
    // all only from Linux 5.8 on, before which each file and folder is flushed on its own.
    if (flushesAll())
        return ::syncfs(m_native->root) == 0 || fail({}, errno);
    return ::fsync(m_native->root) == 0 || fail({}, errno);
}

bool TreeWriter::flushFolder(const QStringList& path)
{
    const int fd = m_native->folder(path);
    return (fd >= 0 && ::fsync(fd) == 0) || fail(path, errno);
}

} // namespace ostrel::install
