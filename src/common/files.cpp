#include "files.h"

#include <QFileDevice>

namespace ostrel {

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
