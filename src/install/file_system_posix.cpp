/*
 * Implements the file-system helpers on POSIX calls, with open descriptors carried as qintptr and
 * paths turned into bytes by QFile::encodeName. The record functions open the record folder once
 * with O_NOFOLLOW and then reach the named file only through that descriptor (openat, unlinkat,
 * renameat), so a link put in place of the folder is never followed. writeRecord writes a
 * temporary beside the record and renames it over the old one, using writeAll for the bytes.
 */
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
    // mkdir fails when anything is at path, a link included, so an existing folder is never taken
    // over; the umask can only remove bits from 0700.
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0;
}

bool renamePath(const QString& from, const QString& to, QString* error)
{
    // rename replaces a file already at to in one step; errno is read right after, before another
    // call can change it.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (error)
        *error = qt_error_string(errno);
    return false;
}

bool flushFolder(const QString& path)
{
    // O_NOFOLLOW makes the open fail on a symbolic link and O_DIRECTORY on anything but a folder,
    // so only the folder itself is flushed.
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
    // Worked out once, on the first call. The release "5.10.0" reads as 5 and 10 and gives true,
    // "5.4.0" gives false, and a release that does not parse as two numbers gives false.
    static const bool reports = [] {
        utsname system{};
        int major = 0;
        int minor = 0;
        return ::uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2
            && (major > 5 || (major == 5 && minor >= 8));
    }();
    return reports;
}

bool syncFile(QFileDevice& file)
{
    // A closed device has handle -1 and yields false without a call.
    return file.handle() >= 0 && ::fdatasync(file.handle()) == 0;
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
        // pread leaves the descriptor's offset alone, so reads at different offsets do not disturb
        // each other. Only EINTR is retried; a short read is returned as it is, and the caller
        // reads on.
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

namespace {

/** The folder, made private where missing, opened without following a link; -1 on failure. */
int openRecordFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    ::mkdir(path.constData(), 0700);
    return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

bool writeRecord(const QString& folder, const QString& name, const QByteArray& data,
    bool durable)
{
    const int dir = openRecordFolder(folder);
    if (dir < 0)
        return false;
    const QByteArray final = QFile::encodeName(name);
    const QByteArray temporary = final + ".new";
    ::unlinkat(dir, temporary.constData(), 0);
    const int file = ::openat(dir, temporary.constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = file >= 0 && writeAll(file, data.constData(), data.size())
        && (!durable || ::fsync(file) == 0);
    // The file is closed whatever happened before, and a failing close fails the write.
    if (file >= 0)
        written = ::close(file) == 0 && written;
    // The new content is on the disk (with durable) before the name points at it; the folder's
    // fsync then keeps the rename itself.
    written = written && ::renameat(dir, temporary.constData(), dir, final.constData()) == 0
        && (!durable || ::fsync(dir) == 0);
    // On any failure only the temporary goes; the record under its final name keeps its old
    // content.
    if (!written)
        ::unlinkat(dir, temporary.constData(), 0);
    ::close(dir);
    return written;
}

QByteArray readRecord(const QString& folder, const QString& name, qint64 maxBytes)
{
    const int dir = ::open(QFile::encodeName(folder).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return {};
    const int file = ::openat(dir, QFile::encodeName(name).constData(),
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (file < 0)
        return {};
    // One byte more than allowed is read, so a larger file shows up. With maxBytes 4096, a
    // 5000-byte file reads 4097 bytes and gives an empty result.
    QByteArray data(static_cast<int>(maxBytes + 1), '\0');
    const qint64 got = readAt(file, 0, data.data(), maxBytes + 1);
    ::close(file);
    return got < 0 || got > maxBytes ? QByteArray() : data.left(static_cast<int>(got));
}

bool removeRecord(const QString& folder, const QString& name)
{
    const int dir = ::open(QFile::encodeName(folder).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder holds nothing to remove, which counts as done.
    if (dir < 0)
        return errno == ENOENT;
    // A missing file counts as removed; a removal that happened is made durable by the folder's
    // fsync.
    const bool removed = ::unlinkat(dir, QFile::encodeName(name).constData(), 0) == 0
        ? ::fsync(dir) == 0 : errno == ENOENT;
    ::close(dir);
    return removed;
}

bool isRealFolder(const QString& path)
{
    struct stat status{};
    // lstat does not follow links, so a link to a folder is false.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isRunnableFile(const QString& path)
{
    struct stat status{};
    // Only the owner's execute bit counts.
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
    // written is added to, never set, so the caller starts it at zero. Writes of 4 and then 6
    // bytes for size 10 add 10.
    for (qint64 done = 0; done < size;)
    {
        const ssize_t piece = ::write(static_cast<int>(file), data + done,
            static_cast<size_t>(size - done));
        if (piece < 0 && errno == EINTR)
            continue;
        if (piece <= 0)
        {
            // A write that takes nothing for a non-empty rest would loop forever; ENOSPC makes it
            // read as a full disk.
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
