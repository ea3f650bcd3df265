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

namespace ostrel::install {

namespace {

constexpr int kMaxOpenFolders = 32;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kNewFileMode = 0600; //< Until the file is complete and gets its own.

QByteArray nameOf(const QStringList& path)
{
    return QFile::encodeName(path.last());
}

} // namespace

TreeWriter::TreeWriter(const QString& root, bool durable): m_root(root), m_durable(durable)
{
    m_rootFd = ::open(QFile::encodeName(root).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

TreeWriter::~TreeWriter()
{
    abandonFile();
    for (const int fd: m_folderFds)
        ::close(fd);
    if (m_rootFd >= 0)
        ::close(m_rootFd);
}

int TreeWriter::folder(const QStringList& path)
{
    if (path.isEmpty())
        return m_rootFd;
    const QString key = path.join('/');
    if (const auto cached = m_folderFds.constFind(key); cached != m_folderFds.constEnd())
        return *cached;
    const int parent = folder(path.mid(0, path.size() - 1));
    if (parent < 0)
        return -1;
    const int fd = ::openat(parent, nameOf(path).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (m_folderOrder.size() >= kMaxOpenFolders)
    {
        const QString oldest = m_folderOrder.takeFirst();
        ::close(m_folderFds.take(oldest));
    }
    m_folderFds.insert(key, fd);
    m_folderOrder << key;
    return fd;
}

bool TreeWriter::makeDirectories(const QStringList& path)
{
    if (m_rootFd < 0)
        return fail({}, errno);
    for (int depth = 1; depth <= path.size(); ++depth)
    {
        const QStringList made = path.mid(0, depth);
        if (m_made.contains(made.join('/')))
            continue;
        const int parent = folder(made.mid(0, depth - 1));
        if (parent < 0)
            return fail(made, errno);
        const bool isNew = ::mkdirat(parent, nameOf(made).constData(), kFolderMode) == 0;
        if (!isNew && errno != EEXIST)
            return fail(made, errno);
        m_folders << made;
        m_made.insert(made.join('/'));
        const int fd = folder(made); //< O_NOFOLLOW: a link there is no folder of ours.
        if (fd < 0)
            return errno == ELOOP || errno == ENOTDIR ? refuse(made, "not a folder") : fail(made, errno);
        if (isNew && ::fchmod(fd, kFolderMode) != 0) //< The umask must not narrow it.
            return fail(made, errno);
    }
    return true;
}

bool TreeWriter::createFile(const QStringList& path)
{
    abandonFile();
    const int parent = folder(path.mid(0, path.size() - 1));
    if (parent < 0)
        return fail(path, errno);
    const QByteArray name = nameOf(path);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    m_file = ::openat(parent, name.constData(), kFlags, kNewFileMode);
    if (m_file < 0 && errno == EEXIST)
    {
        // Replaced, never written through: a file (a running program cannot be rewritten in
        // place) is removed first; a link refuses the write.
        struct stat existing{};
        if (::fstatat(parent, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0
            && !S_ISREG(existing.st_mode))
        {
            return refuse(path, S_ISLNK(existing.st_mode) ? "a link is in the way"
                                                          : "something else is in the way");
        }
        if (::unlinkat(parent, name.constData(), 0) == 0)
            m_file = ::openat(parent, name.constData(), kFlags, kNewFileMode);
    }
    if (m_file < 0)
        return fail(path, errno);
    m_filePath = path;
    return true;
}

bool TreeWriter::write(const char* data, qint64 size)
{
    return writeAll(m_file, data, size) || fail(m_filePath, errno);
}

bool TreeWriter::closeFile(quint32 mode)
{
    const int fd = m_file;
    m_file = -1;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    {
        const int error = errno;
        ::close(fd);
        return fail(m_filePath, error);
    }
    if (::close(fd) != 0)
        return fail(m_filePath, errno);
    m_files << m_filePath;
    return true;
}

void TreeWriter::abandonFile()
{
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
}

bool TreeWriter::makeLink(const QStringList& path, const QString& target,
    const QStringList& /*resolved*/, bool /*resolvesToFile*/)
{
    const int parent = folder(path.mid(0, path.size() - 1));
    if (parent < 0 || ::symlinkat(QFile::encodeName(target).constData(), parent,
            nameOf(path).constData()) != 0)
    {
        return errno == EEXIST ? refuse(path, "something is in the way") : fail(path, errno);
    }
    return true;
}

bool TreeWriter::flush()
{
    // One syncfs of the file system that holds the tree puts every file's data, every name and
    // every size on the disk with one journal commit and one barrier; a flush of each file and
    // folder in turn costs a commit each. Where syncfs fails, each is flushed on its own.
    if (::syncfs(m_rootFd) == 0)
        return true;
    for (const QStringList& file: m_files)
    {
        const int parent = folder(file.mid(0, file.size() - 1));
        const int fd = parent < 0 ? -1
            : ::openat(parent, nameOf(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(file, errno);
        const bool flushed = ::fdatasync(fd) == 0;
        const int error = errno;
        ::close(fd);
        if (!flushed)
            return fail(file, error);
    }
    for (auto made = m_folders.crbegin(); made != m_folders.crend(); ++made)
    {
        const int fd = folder(*made);
        if (fd < 0 || ::fsync(fd) != 0)
            return fail(*made, errno);
    }
    if (::fsync(m_rootFd) != 0)
        return fail({}, errno);
    return true;
}

} // namespace ostrel::install
