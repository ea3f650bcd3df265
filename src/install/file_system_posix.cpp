#include "file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QFile>

namespace ostrel::install {

bool makePrivateDirectory(const QString& path)
{
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0;
}

bool renamePath(const QString& from, const QString& to, QString* error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (error)
        *error = qt_error_string(errno);
    return false;
}

bool flushFolder(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

bool syncfsReportsErrors()
{
    static const bool reports = [] {
        utsname system{};
        int major = 0;
        int minor = 0;
        return ::uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2
            && (major > 5 || (major == 5 && minor >= 8));
    }();
    return reports;
}

qintptr openForReading(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
}

qint64 sizeOf(qintptr file)
{
    struct stat status{};
    return ::fstat(static_cast<int>(file), &status) == 0 ? status.st_size : -1;
}

qint64 readAt(qintptr file, qint64 offset, char* data, qint64 size)
{
    for (;;)
    {
        const ssize_t got = ::pread(static_cast<int>(file), data, static_cast<size_t>(size),
            static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

void closeFile(qintptr file)
{
    if (file >= 0)
        ::close(static_cast<int>(file));
}

QString lastErrorText()
{
    return qt_error_string(errno);
}

bool isRealFolder(const QString& path)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isRunnableFile(const QString& path)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode)
        && (status.st_mode & S_IXUSR);
}

bool existsAt(const QString& path)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

bool writeAll(qintptr file, const char* data, qint64 size, qint64* written)
{
    for (qint64 done = 0; done < size;)
    {
        const ssize_t piece = ::write(static_cast<int>(file), data + done,
            static_cast<size_t>(size - done));
        if (piece < 0 && errno == EINTR)
            continue;
        if (piece <= 0)
        {
            if (piece == 0)
                errno = ENOSPC;
            return false;
        }
        done += piece;
        if (written)
            *written += piece;
    }
    return true;
}

} // namespace ostrel::install
