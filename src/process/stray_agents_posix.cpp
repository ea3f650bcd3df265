// Linux: processes from /proc, each pinned by a pidfd before it is judged, so that the process
// ended is the one whose executable was read.

#include "stray_agents.h"

#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "pidfd_posix.h"

namespace ostrel {

namespace {

constexpr const char kDeletedSuffix[] = " (deleted)"; //< An executable replaced by an update.

/** The executable of a process as the kernel names it; empty where it may not be read. */
QString executableOf(const QString& pid)
{
    QString exe = QFile::symLinkTarget("/proc/" + pid + "/exe");
    if (exe.endsWith(kDeletedSuffix))
        exe.chop(static_cast<int>(sizeof(kDeletedSuffix) - 1));
    return exe;
}

} // namespace

void killStrayAgents(const QStringList& pluginDirs)
{
    QStringList roots;
    for (const QString& dir: pluginDirs)
    {
        const QString canonical = QFileInfo(dir).canonicalFilePath();
        if (!canonical.isEmpty())
            roots << canonical;
    }
    const QString self = QString::number(::getpid());
    std::vector<Pidfd> ended;
    for (const QString& entry: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        if (entry == self || !entry.front().isDigit()
            || !isOurAgentExecutable(executableOf(entry), roots))
        {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(entry.toLongLong());
        Pidfd pidfd(pid);
        if (!pidfd.valid())
        {
            // Gone already; or a kernel without pidfds, where only the number can be used.
            if (errno == ENOSYS && isOurAgentExecutable(executableOf(entry), roots))
                ::kill(pid, SIGKILL);
            continue;
        }
        // Read again now that the process is pinned, and make sure it was the pinned one.
        if (isOurAgentExecutable(executableOf(entry), roots) && !pidfd.hasEnded()
            && pidfd.signal(SIGKILL))
        {
            ended.push_back(std::move(pidfd));
        }
    }
    // The kill is asynchronous; wait until the ports they held are free again.
    QElapsedTimer timer;
    timer.start();
    for (const Pidfd& pidfd: ended)
        pidfd.waitForEnd(static_cast<int>(qMax<qint64>(0, kKillWaitMs - timer.elapsed())));
}

} // namespace ostrel
