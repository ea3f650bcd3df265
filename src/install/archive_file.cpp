#include "archive_file.h"

#include <cstring>

namespace ostrel::install {

ArchiveFile::ArchiveFile(const QString& path): m_file(path)
{
}

ArchiveFile::~ArchiveFile()
{
    close();
}

bool ArchiveFile::open(OpenMode mode)
{
    if ((mode & ~QIODevice::Unbuffered) != QIODevice::ReadOnly
        || !m_file.open(QIODevice::ReadOnly))
    {
        return false;
    }
    m_size = m_file.size();
    // Unbuffered: the window is the buffer.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void ArchiveFile::close()
{
    unmapAll();
    m_file.close();
    QIODevice::close();
}

void ArchiveFile::unmapAll()
{
    for (Window& window: m_windows)
    {
        if (window.data)
            m_file.unmap(window.data);
        window = {};
    }
}

qint64 ArchiveFile::size() const
{
    return m_size;
}

ArchiveFile::Window* ArchiveFile::windowAt(qint64 offset)
{
    Window* leastUsed = &m_windows[0];
    for (Window& window: m_windows)
    {
        if (window.data && offset >= window.start && offset < window.start + window.size)
        {
            window.lastUse = ++m_uses;
            return &window;
        }
        if (window.lastUse < leastUsed->lastUse)
            leastUsed = &window;
    }
    if (leastUsed->data)
        m_file.unmap(leastUsed->data);
    *leastUsed = {};
    // Mapped from a boundary that suits every platform's granularity (64 KiB).
    const qint64 start = offset & ~static_cast<qint64>(0xFFFF);
    const qint64 length = qMin(kWindowBytes, m_size - start);
    uchar* data = length > 0 ? m_file.map(start, length) : nullptr;
    if (!data)
        return nullptr;
    *leastUsed = {data, start, length, ++m_uses};
    return leastUsed;
}

qint64 ArchiveFile::readData(char* data, qint64 maxSize)
{
    qint64 done = 0;
    qint64 at = pos();
    while (done < maxSize && at < m_size)
    {
        const Window* window = windowAt(at);
        if (!window)
            return done > 0 ? done : -1;
        const qint64 piece = qMin(maxSize - done, window->start + window->size - at);
        std::memcpy(data + done, window->data + (at - window->start), static_cast<size_t>(piece));
        done += piece;
        at += piece;
    }
    return done;
}

qint64 ArchiveFile::writeData(const char* /*data*/, qint64 /*maxSize*/)
{
    return -1;
}

} // namespace ostrel::install
