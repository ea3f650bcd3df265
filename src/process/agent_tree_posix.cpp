// Linux: the agent leads a process group of its own; the agent itself is reached through a
// pidfd, which names the process and not a number that may be reused.

#include "agent_tree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>

#include "pidfd_posix.h"

namespace {

/** The process group of a process, as its stat line names it; 0 where it cannot be read. */
qint64 groupOf(const QString& pid)
{
    QFile stat("/proc/" + pid + "/stat");
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.read(4096);
    // pid (comm) state ppid pgrp ...: the name may hold anything, so read after its end.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 2 ? fields[2].toLongLong() : 0;
}

bool hasSocket(const QString& pid, const QByteArray& inode)
{
    DIR* fds = ::opendir(QByteArray("/proc/" + pid.toLatin1() + "/fd").constData());
    if (!fds)
        return false;
    const QByteArray wanted = "socket:[" + inode + "]";
    bool found = false;
    char target[64];
    while (const dirent* entry = ::readdir(fds))
    {
        const ssize_t size = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof(target));
        if (size == wanted.size() && std::memcmp(target, wanted.constData(), size) == 0)
        {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

struct AgentTree::Native
{
    std::unique_ptr<ostrel::Pidfd> pidfd;
};

AgentTree::AgentTree(): m_native(std::make_unique<Native>())
{
}

AgentTree::~AgentTree() = default;

void AgentTree::adopt(qint64 pid)
{
    // The agent is our unreaped child here, so the number still names it.
    m_native->pidfd = std::make_unique<ostrel::Pidfd>(static_cast<pid_t>(pid));
    m_pid = pid;
}

void AgentTree::forget()
{
    if (m_forgotten.exchange(true) || m_pid <= 0)
        return;
    // Just reaped: what is left of the group still holds the group id, so this reaches only it.
    ::kill(static_cast<pid_t>(-m_pid), SIGKILL);
}

void AgentTree::kill()
{
    if (m_forgotten || m_pid <= 0)
        return;
    // The leader is not reaped yet (else the tree were forgotten), so the group id is ours.
    ::kill(static_cast<pid_t>(-m_pid), SIGKILL);
    if (m_native->pidfd)
        m_native->pidfd->signal(SIGKILL);
}

bool AgentTree::isAlive() const
{
    if (m_forgotten || m_pid <= 0)
        return false;
    if (!m_native->pidfd || !m_native->pidfd->valid())
        return true; //< A kernel without pidfds: only the reaping tells.
    return !m_native->pidfd->hasEnded();
}

bool AgentTree::holdsSocket(const QByteArray& inode) const
{
    const qint64 leader = m_pid;
    if (!isAlive())
        return false;
    const QString agent = QString::number(leader);
    // The usual case: the agent itself. Checked alive afterwards, so the files read were its.
    if (hasSocket(agent, inode))
        return isAlive();
    for (const QString& entry: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        if (entry == agent || !entry.front().isDigit() || groupOf(entry) != leader)
            continue;
        // A member's files, then its group once more: a process that ended meanwhile and whose
        // number went to another program cannot have joined our group.
        if (hasSocket(entry, inode) && groupOf(entry) == leader)
            return isAlive();
    }
    return false;
}

bool AgentTree::containsProcess(qint64 pid) const
{
    return isAlive() && pid == m_pid;
}
