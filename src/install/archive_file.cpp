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
    if (m_window)
        m_file.unmap(m_window);
    m_window = nullptr;
    m_windowSize = 0;
    m_file.close();
    QIODevice::close();
}

qint64 ArchiveFile::size() const
{
    return m_size;
}

bool ArchiveFile::mapWindowAt(qint64 offset)
{
    if (m_window)
        m_file.unmap(m_window);
    m_window = nullptr;
    m_windowSize = 0;
    // Mapped from a page boundary; 64 KiB suits every platform's granularity.
    m_windowStart = offset & ~static_cast<qint64>(0xFFFF);
    const qint64 length = qMin(kWindowBytes, m_size - m_windowStart);
    if (length <= 0)
        return false;
    m_window = m_file.map(m_windowStart, length);
    if (!m_window)
        return false;
    m_windowSize = length;
    return true;
}

qint64 ArchiveFile::readData(char* data, qint64 maxSize)
{
    qint64 done = 0;
    qint64 at = pos();
    while (done < maxSize && at < m_size)
    {
        if (!m_window || at < m_windowStart || at >= m_windowStart + m_windowSize)
        {
            if (!mapWindowAt(at))
                return done > 0 ? done : -1;
        }
        const qint64 piece = qMin(maxSize - done, m_windowStart + m_windowSize - at);
        std::memcpy(data + done, m_window + (at - m_windowStart), static_cast<size_t>(piece));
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
