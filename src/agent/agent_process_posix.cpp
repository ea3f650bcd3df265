// Linux: the agent leads a process group of its own.

#include "agent_process.h"

#include <unistd.h>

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
