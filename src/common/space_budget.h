#pragma once

#include <QString>

namespace ostrel {

/** Kept free on the disk of the plug-in's folder, which the recorder's recordings share. */
constexpr qint64 kFreeSpaceReserve = 64LL * 1024 * 1024;
/** A megabyte as the user texts count them. */
constexpr qint64 kMegabyte = 1024 * 1024;

/** Bytes free for this user on the disk that holds path; -1 where the system cannot tell. */
qint64 freeBytesAt(const QString& path);

/** Why something of bytes does not fit: "<what> needs N MB, but only M MB are free (R MB are
 * kept in reserve)." with freeBytes as looked at. */
QString noRoomText(const QString& what, qint64 bytes, qint64 freeBytes);

/**
 * What may still be written to a disk without its free space falling below the reserve, for
 * writes whose total is unknown or untrue (a download without a length, or one whose disk is
 * filled by others meanwhile). Asks the system again whenever what was taken since the last look
 * reaches half of what was left then, or 8 MiB, whichever comes first. One thread.
 */
class SpaceBudget
{
public:
    explicit SpaceBudget(const QString& path);

    /** Whether total bytes in all fit, as known now; true where the system cannot tell. */
    bool admits(qint64 total) const;
    /** Takes bytes from the budget; false (and nothing taken) when they do not fit. */
    bool take(qint64 bytes);
    /** Free bytes at the last look; -1 where the system cannot tell. */
    qint64 freeBytes() const { return m_free; }

private:
    void look();

    const QString m_path;
    qint64 m_free = -1;
    qint64 m_taken = 0; //< Since the last look.
};

} // namespace ostrel
