#pragma once

#include <QProcess>
#include <QString>

#include "agent_tree.h"

/**
 * The agent's process: started in a process group (Linux) or job object (Windows) of its own,
 * so that ending it ends everything it started, also what it leaves behind when it exits; and
 * with its standard output and error going to the write end of the plug-in's log pipe (nothing
 * of it reaches the host's memory), its standard input from the null device. Lives on the
 * handler's thread like any QProcess.
 */
class AgentProcess: public QProcess
{
public:
    explicit AgentProcess(QObject* parent);

    /** Standard output and error of the next start go to this native handle (a file
     * descriptor on Linux, a HANDLE on Windows); -1: to the null device. */
    void setOutputChannel(qintptr writeEnd);

    /** Forcibly ends the agent and every process of its group or job. */
    void killTree();

    /** The started agent's tree, for checks made on other threads. */
    AgentTreePtr tree() const { return m_tree; }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0) && !defined(Q_OS_WIN)
    void setupChildProcess() override; //< In the child, before exec.
#endif

private:
    void prepareChild(); //< Platform: how the child gets a group or job of its own.

    const AgentTreePtr m_tree = std::make_shared<AgentTree>();
    qintptr m_output = -1;
};
