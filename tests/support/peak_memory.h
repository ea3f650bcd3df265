#pragma once

#include <QFile>
#include <QRegularExpression>

namespace test {

// AddressSanitizer's shadow memory and quarantine swamp any figure of the program's own; on
// Windows the peak cannot be reset, so it says nothing about one part of a test.
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

/** The peak resident memory of this process (VmHWM) since the last resetPeakMemory(), in KiB. */
inline qint64 peakMemoryKib()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch match =
        QRegularExpression(R"(VmHWM:\s+(\d+) kB)").match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

/** Starts a new peak at the present resident size (Linux: /proc/self/clear_refs). */
inline bool resetPeakMemory()
{
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace test
