#pragma once

#include <QProcess>
#include <QString>

#include "agent_tree.h"

/**
 * The agent's process: started in a process group (Linux) or job object (Windows) of its own,
 * so that ending it ends everything it started, also what it leaves behind when it exits; and
 * with its standard output and error going to a log file instead of the host's memory. Lives on
 * the handler's thread like any QProcess.
 */
class AgentProcess: public QProcess
{
public:
    static constexpr qint64 kLogRotationBytes = 5 * 1024 * 1024;

    explicit AgentProcess(QObject* parent);

    /** Output of the next start goes to path; a log of more than 5 MiB is first kept as
     * path + ".1" (replacing the one before) and a new one begun. */
    void setLogFile(const QString& path);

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
};
