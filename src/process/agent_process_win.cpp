// Windows: the agent is created suspended, so that it runs no instruction before its tree has
// put it into the job (the tree resumes it), and writes into the log pipe.

#include "agent_process.h"

#include <windows.h>

void AgentProcess::prepareChild()
{
    setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_SUSPENDED;
        if (m_output != -1)
        {
            const HANDLE output = reinterpret_cast<HANDLE>(m_output);
            arguments->startupInfo->dwFlags |= STARTF_USESTDHANDLES;
            arguments->startupInfo->hStdOutput = output;
            arguments->startupInfo->hStdError = output;
        }
    });
}
