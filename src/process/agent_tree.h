#pragma once

#include <atomic>
#include <memory>

#include <QByteArray>
#include <QtGlobal>

/**
 * The agent's process and everything it starts: a process group that it leads (Linux) or a job
 * object that it runs in from its first instruction (Windows). Made by the agent's process
 * object on the worker thread; host threads hold it through a snapshot while they check whose a
 * connection is, which keeps its pidfd or job handle open for as long as they use it.
 *
 * Once the agent has been reaped, the tree ends what is left of it with one last signal and is
 * forgotten: nothing is ever signalled through it again, so that a pid or group id that the
 * system hands to another program cannot be hit.
 */
class AgentTree
{
public:
    AgentTree();
    ~AgentTree();
    AgentTree(const AgentTree&) = delete;
    AgentTree& operator=(const AgentTree&) = delete;

    /** Worker thread, once the agent runs (on Windows still suspended): takes it in, lets it go. */
    void adopt(qint64 pid);
    /** Worker thread, when the agent has been reaped: ends the rest of the tree, forgets it. */
    void forget();
    /** Forcibly ends the agent and every process of its tree; nothing once forgotten. */
    void kill();

    qint64 pid() const { return m_pid.load(); }
    /** Whether the agent has not ended: a process that is still ours. */
    bool isAlive() const;

    /**
     * Any thread. Whether the socket is open in the agent or in a process of its group
     * (Linux, by socket inode as /proc names it).
     */
    bool holdsSocket(const QByteArray& inode) const;
    /** Any thread. Whether the process is the agent or runs in its job (Windows). */
    bool containsProcess(qint64 pid) const;

private:
    struct Native; //< The platform's handles: a pidfd, or the job and the process.

    std::atomic<qint64> m_pid{0};
    std::atomic<bool> m_forgotten{false};
    const std::unique_ptr<Native> m_native; //< Set up in adopt(), before host threads see it.
};

using AgentTreePtr = std::shared_ptr<AgentTree>;
