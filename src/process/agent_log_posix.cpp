// Linux: a pipe read with poll() beside an eventfd that stops every reader; the log folder held
// open (O_NOFOLLOW) and its files reached relative to it.

#include "agent_log_p.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>

#include <common/files.h>
#include <install/file_system.h>

namespace ostrel::agent_log {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

QByteArray fileName(const QString& name, int generation)
{
    return QFile::encodeName(generation == 0 ? name : name + "." + QString::number(generation));
}

} // namespace

bool makePipe(qintptr* readEnd, qintptr* writeEnd)
{
    int ends[2];
    // Close-on-exec both: the agent gets the write end as its standard output and error only.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return true;
}

void closeEnd(qintptr end)
{
    if (end >= 0)
        ::close(static_cast<int>(end));
}

qintptr makeStopSignal()
{
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void raiseStopSignal(qintptr signal)
{
    const uint64_t one = 1;
    if (signal >= 0)
    {
        [[maybe_unused]] const ssize_t written =
            ::write(static_cast<int>(signal), &one, sizeof(one));
    }
}

void closeStopSignal(qintptr signal)
{
    closeEnd(signal);
}

qint64 readSome(qintptr readEnd, qintptr stopSignal, char* buffer, qint64 size)
{
    for (;;)
    {
        pollfd watched[2] = {{static_cast<int>(readEnd), POLLIN, 0},
            {static_cast<int>(stopSignal), POLLIN, 0}};
        if (::poll(watched, stopSignal >= 0 ? 2 : 1, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return kReadFailed;
        }
        if (watched[1].revents & POLLIN)
            return kStopRaised;
        const ssize_t got = ::read(static_cast<int>(readEnd), buffer, static_cast<size_t>(size));
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 ? kReadFailed : got;
    }
}

qint64 readWaiting(qintptr readEnd, char* buffer, qint64 size)
{
    pollfd waiting{static_cast<int>(readEnd), POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN))
        return 0;
    const ssize_t got = ::read(static_cast<int>(readEnd), buffer, static_cast<size_t>(size));
    return got > 0 ? got : 0;
}

void nameThisThread(const char* name)
{
    ::pthread_setname_np(::pthread_self(), name);
}

qintptr currentThread()
{
    return -1;
}

void forgetThread(qintptr /*thread*/)
{
}

void interruptRead(qintptr /*thread*/)
{
}

LogFiles::LogFiles(const QString& folder, const QString& name, int files):
    m_folder(folder), m_name(name), m_files(files)
{
}

LogFiles::~LogFiles()
{
    close();
    closeEnd(m_folderHandle);
}

void LogFiles::close()
{
    closeEnd(m_file);
    m_file = -1;
}

bool LogFiles::isOpen() const
{
    return m_file >= 0;
}

bool LogFiles::open()
{
    if (m_folderHandle < 0)
    {
        const QByteArray folder = QFile::encodeName(m_folder);
        ::mkdir(folder.constData(), kFolderMode);
        int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
        {
            // A link or file where our folder belongs: it goes, unfollowed.
            ostrel::removePath(m_folder);
            ::mkdir(folder.constData(), kFolderMode);
            fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            return false;
        m_folderHandle = fd;
    }
    const int folder = static_cast<int>(m_folderHandle);
    const QByteArray name = fileName(m_name, 0);
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder, name.constData(), kFlags, kFileMode);
    if (fd < 0 && errno == ELOOP)
    {
        ::unlinkat(folder, name.constData(), 0); //< The link itself, not what it points to.
        fd = ::openat(folder, name.constData(), kFlags | O_EXCL, kFileMode);
    }
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        closeEnd(fd);
        return false;
    }
    m_file = fd;
    m_size = status.st_size;
    return true;
}

void LogFiles::cutBack(qint64 size)
{
    if (::ftruncate(static_cast<int>(m_file), static_cast<off_t>(size)) == 0)
        m_size = size;
}

bool LogFiles::rotate()
{
    close();
    const int folder = static_cast<int>(m_folderHandle);
    // Renaming moves whatever is there, a link included, without following it. An older file
    // that is not there is no failure; a refused rename is, and the full file stays as it is.
    for (int generation = m_files - 1; generation > 0; --generation)
    {
        if (::renameat(folder, fileName(m_name, generation - 1).constData(), folder,
                fileName(m_name, generation).constData()) != 0 && errno != ENOENT)
        {
            return false;
        }
    }
    return open();
}

} // namespace ostrel::agent_log
