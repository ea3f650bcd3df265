// Windows: the agent runs in a job object that ends everything in it when closed.

#include "agent_process.h"

#include <windows.h>

AgentProcess::~AgentProcess()
{
    if (m_job)
        CloseHandle(m_job); //< Kill-on-close: nothing the agent started outlives the handler.
}

void AgentProcess::prepareChild()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    m_job = job;
}

void AgentProcess::adoptStarted()
{
    if (!m_job)
        return;
    // Assigned once running: what the agent starts in its first moments may escape the job.
    const HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
        static_cast<DWORD>(processId()));
    if (process)
    {
        AssignProcessToJobObject(m_job, process);
        CloseHandle(process);
    }
}

void AgentProcess::endTree()
{
    if (m_job)
        TerminateJobObject(m_job, 1);
}
