// Linux: the agent leads a process group of its own, which ending it ends as a whole.

#include "agent_process.h"

#include <signal.h>
#include <unistd.h>

AgentProcess::~AgentProcess() = default;

void AgentProcess::prepareChild()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void AgentProcess::setupChildProcess()
{
    ::setpgid(0, 0);
}
#endif

void AgentProcess::adoptStarted()
{
    m_group = processId();
}

void AgentProcess::endTree()
{
    // Only ever a group that the child made: were its setpgid to fail, no group has its id.
    if (m_group > 0)
        ::kill(static_cast<pid_t>(-m_group), SIGKILL);
}
