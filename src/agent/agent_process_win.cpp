// Windows: the agent is created suspended, so that it runs no instruction before its tree has
// put it into the job; the tree resumes it.

#include "agent_process.h"

#include <windows.h>

void AgentProcess::prepareChild()
{
    setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_SUSPENDED;
    });
}
