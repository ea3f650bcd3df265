#include "files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ostrel {

bool removePath(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    // QDir::removeRecursively() leaves links inside unfollowed, but would empty the directory
    // that a link at the top points to.
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

bool writeFully(QFileDevice& file, const char* data, qint64 size)
{
    // A short write is no error by itself; the write of the rest fails with the cause.
    for (qint64 done = 0; done < size;)
    {
        const qint64 written = file.write(data + done, size - done);
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace ostrel
