// Linux: processes from /proc, each pinned by a pidfd before it is judged, so that the process
// ended is the one whose executable was read.

#include "stray_agents.h"

#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace ostrel {

namespace {

constexpr int kKillWaitMs = 2000;
constexpr const char kDeletedSuffix[] = " (deleted)"; //< An executable replaced by an update.

/** The executable of a process as the kernel names it; empty where it may not be read. */
QString executableOf(const QString& pid)
{
    QString exe = QFile::symLinkTarget("/proc/" + pid + "/exe");
    if (exe.endsWith(kDeletedSuffix))
        exe.chop(static_cast<int>(sizeof(kDeletedSuffix) - 1));
    return exe;
}

int openPidfd(pid_t pid)
{
#if defined(SYS_pidfd_open)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool hasEnded(int pidfd)
{
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) != 0;
}

/** Ends the process pinned by pidfd; where the kernel has no pidfds, by number. */
bool end(int pidfd, pid_t pid)
{
#if defined(SYS_pidfd_send_signal)
    if (pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#endif
    return ::kill(pid, SIGKILL) == 0;
}

/** Waits until every pinned process has ended, or the time is up. */
void waitForEnd(const std::vector<int>& pidfds)
{
    QElapsedTimer timer;
    timer.start();
    for (const int pidfd: pidfds)
    {
        pollfd ended{pidfd, POLLIN, 0};
        const qint64 left = kKillWaitMs - timer.elapsed();
        if (left > 0)
            ::poll(&ended, 1, static_cast<int>(left));
    }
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
    std::vector<int> ended;
    for (const QString& entry: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        if (entry == self || !entry.front().isDigit()
            || !isOurAgentExecutable(executableOf(entry), roots))
        {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(entry.toLongLong());
        const int pidfd = openPidfd(pid);
        if (pidfd < 0 && errno != ENOSYS)
            continue; //< Gone already.
        // Read again now that the process is pinned, and make sure it was the pinned one.
        const bool same = isOurAgentExecutable(executableOf(entry), roots)
            && (pidfd < 0 || !hasEnded(pidfd));
        if (same && end(pidfd, pid) && pidfd >= 0)
            ended.push_back(pidfd);
        else if (pidfd >= 0)
            ::close(pidfd);
    }
    // The kill is asynchronous; wait until the ports they held are free again.
    waitForEnd(ended);
    for (const int pidfd: ended)
        ::close(pidfd);
}

} // namespace ostrel
