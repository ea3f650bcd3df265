/*
 * Gives QuaZip and the central directory reader random access to a package file through a
 * QIODevice whose size is fixed at open(). Every read is served from one of kWindows buffers of
 * kWindowBytes each. readData() and readAt() both go through copyAt(), which asks windowAt() for
 * the window holding each offset; a miss refills the least recently used window with positioned
 * reads. open() must come before any read, since it sets the handle and the size.
 */
#include "archive_file.h"

#include <cstring>

#include "file_system.h"

namespace ostrel::install {

ArchiveFile::ArchiveFile(const QString& path): m_path(path)
{
}

ArchiveFile::~ArchiveFile()
{
    close();
}

bool ArchiveFile::open(OpenMode mode)
{
    if ((mode & ~QIODevice::Unbuffered) != QIODevice::ReadOnly)
        return false;
    m_file = openForReading(m_path);
    m_size = m_file == -1 ? -1 : sizeOf(m_file);
    if (m_size < 0)
    {
        m_error = lastErrorText();
        closeFile(m_file);
        m_file = -1;
        return false;
    }
    // Unbuffered: the windows are the buffer.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void ArchiveFile::close()
{
    // Assigning an empty Window frees its buffer and sets size 0, so nothing read before can
    // answer after a reopen.
    for (Window& window: m_windows)
        window = {};
    closeFile(m_file);
    m_file = -1;
    QIODevice::close();
}

qint64 ArchiveFile::size() const
{
    return m_size;
}

ArchiveFile::Window* ArchiveFile::windowAt(qint64 offset)
{
    // Window 0 is the default; a later one replaces it only with a strictly smaller lastUse, so
    // unused windows (lastUse 0) are filled first.
    Window* leastUsed = &m_windows[0];
    for (Window& window: m_windows)
    {
        if (window.size > 0 && offset >= window.start && offset < window.start + window.size)
        {
            window.lastUse = ++m_uses;
            return &window;
        }
        if (window.lastUse < leastUsed->lastUse)
            leastUsed = &window;
    }
    if (!leastUsed->data)
        leastUsed->data.reset(new char[kWindowBytes]);
    leastUsed->size = 0;
    // Windows start on kWindowBytes boundaries: offset 2,500,000 gives start 2,097,152, and in a
    // 2,600,000-byte file wanted is 502,848.
    const qint64 start = offset - offset % kWindowBytes;
    const qint64 wanted = qMin(kWindowBytes, m_size - start);
    for (qint64 done = 0; done < wanted;)
    {
        const qint64 got = ostrel::install::readAt(m_file, start + done, leastUsed->data.get() + done,
            wanted - done);
        if (got < 0)
        {
            m_error = lastErrorText();
            return nullptr;
        }
        // m_size was fixed at open(), so a zero-byte read means the file shrank since.
        if (got == 0)
        {
            m_error = "the package file ended early: it was shortened while it was read";
            return nullptr;
        }
        done += got;
    }
    leastUsed->start = start;
    leastUsed->size = wanted;
    leastUsed->lastUse = ++m_uses;
    return leastUsed;
}

qint64 ArchiveFile::copyAt(qint64 offset, char* data, qint64 maxSize)
{
    qint64 done = 0;
    while (done < maxSize && offset + done < m_size)
    {
        const Window* window = windowAt(offset + done);
        if (!window)
            return -1;
        const qint64 at = offset + done - window->start;
        const qint64 piece = qMin(maxSize - done, window->size - at);
        std::memcpy(data + done, window->data.get() + at, static_cast<size_t>(piece));
        done += piece;
    }
    return done;
}

bool ArchiveFile::readAt(qint64 offset, char* data, qint64 size)
{
    // Written as size > m_size - offset rather than offset + size > m_size, so huge values cannot
    // overflow the check.
    if (offset < 0 || size < 0 || offset > m_size || size > m_size - offset)
    {
        m_error = "the package's directory points past its end";
        return false;
    }
    return copyAt(offset, data, size) == size;
}

qint64 ArchiveFile::readData(char* data, qint64 maxSize)
{
    return copyAt(pos(), data, maxSize);
}

qint64 ArchiveFile::writeData(const char* /*data*/, qint64 /*maxSize*/)
{
    return -1;
}

} // namespace ostrel::install
