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

/** A field of /proc/self/status in KiB; -1 where it cannot be read. */
inline qint64 statusKib(const char* field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch match = QRegularExpression(QString(R"(%1:\s+(\d+) kB)")
        .arg(field)).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

/** The peak resident memory of this process (VmHWM) since the last resetPeakMemory(), in KiB. */
inline qint64 peakMemoryKib()
{
    return statusKib("VmHWM");
}

/** The resident memory of this process now (VmRSS), in KiB. */
inline qint64 residentMemoryKib()
{
    return statusKib("VmRSS");
}

/** Starts a new peak at the present resident size (Linux: /proc/self/clear_refs). */
inline bool resetPeakMemory()
{
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace test
