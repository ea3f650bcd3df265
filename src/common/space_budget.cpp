/*
 * Tracks how many bytes may still be written under a path while keeping the reserve free, asking
 * the system for the free space again only once enough has been taken.
 */
#include "space_budget.h"

#include <QStorageInfo>

namespace ostrel {

namespace {

constexpr qint64 kLongestUnlookedBytes = 8 * 1024 * 1024;

} // namespace

qint64 freeBytesAt(const QString& path)
{
    const QStorageInfo storage(path);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

QString noRoomText(const QString& what, qint64 bytes, qint64 freeBytes)
{
    return QString("%1 needs %2 MB, but only %3 MB are free (%4 MB are kept in reserve).")
        .arg(what).arg((bytes + kMegabyte - 1) / kMegabyte).arg(freeBytes / kMegabyte)
        .arg(kFreeSpaceReserve / kMegabyte);
}

SpaceBudget::SpaceBudget(const QString& path): m_path(path)
{
    look();
}

void SpaceBudget::look()
{
    m_free = freeBytesAt(m_path);
    m_taken = 0;
}

bool SpaceBudget::admits(qint64 total) const
{
    // Unknown free space admits everything; 200 MB free, the 64 MB reserve and 100 MB taken leave
    // room for 36 MB.
    return m_free < 0 || total <= m_free - kFreeSpaceReserve - m_taken;
}

bool SpaceBudget::take(qint64 bytes)
{
    // With 80 MiB free, half the headroom above the reserve is 8 MiB, so a new look comes once
    // more than 8 MiB would be taken.
    if (m_free >= 0
        && m_taken + bytes > qMin(kLongestUnlookedBytes, (m_free - kFreeSpaceReserve) / 2))
    {
        look();
    }
    if (!admits(bytes))
        return false;
    m_taken += bytes;
    return true;
}

} // namespace ostrel
