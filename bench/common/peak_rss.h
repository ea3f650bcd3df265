#pragma once

#include <QFile>
#include <QRegularExpression>

namespace bench {

/** A line of /proc/self/status in KiB, e.g. "VmRSS" or "VmHWM" (the peak). */
inline qint64 statusKiB(const char* field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QRegularExpression line(QString("^%1:\\s+(\\d+) kB").arg(field),
        QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

/** Starts a fresh peak measurement (Linux 4.0+: writing 5 to clear_refs resets VmHWM). */
inline void resetPeakRss()
{
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace bench
