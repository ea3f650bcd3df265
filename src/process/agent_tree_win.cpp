// Windows: the agent runs in a job object from its first instruction (it is created suspended,
// assigned, then resumed); the job ends everything in it when it is closed or terminated.

#include "agent_tree.h"

#include <windows.h>
#include <tlhelp32.h>

#include <QDebug>

namespace {

/** Lets the threads of a process that was created suspended run: it has only its first. */
void resumeThreadsOf(DWORD pid)
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID != pid)
            continue;
        if (const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID))
        {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

} // namespace

struct AgentTree::Native
{
    HANDLE job = nullptr;
    HANDLE process = nullptr;
};

AgentTree::AgentTree(): m_native(std::make_unique<Native>())
{
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle ends everything in the job: nothing the agent started outlives
    // the plug-in, even when the host is killed.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    m_native->job = job;
}

AgentTree::~AgentTree()
{
    if (m_native->process)
        CloseHandle(m_native->process);
    if (m_native->job)
        CloseHandle(m_native->job);
}

void AgentTree::adopt(qint64 pid)
{
    const HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | SYNCHRONIZE
        | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process && m_native->job && !AssignProcessToJobObject(m_native->job, process))
    {
        qWarning() << "[Ostrel] The agent could not be put into its job; error"
                   << GetLastError();
    }
    m_native->process = process;
    m_pid = pid;
    resumeThreadsOf(static_cast<DWORD>(pid));
}

void AgentTree::forget()
{
    if (m_forgotten.exchange(true))
        return;
    if (m_native->job)
        TerminateJobObject(m_native->job, 1); //< What the agent left running goes with it.
}

void AgentTree::kill()
{
    if (m_forgotten)
        return;
    if (m_native->job)
        TerminateJobObject(m_native->job, 1);
    if (m_native->process)
        TerminateProcess(m_native->process, 1);
}

bool AgentTree::isAlive() const
{
    return !m_forgotten && m_native->process
        && WaitForSingleObject(m_native->process, 0) == WAIT_TIMEOUT;
}

bool AgentTree::holdsSocket(const QByteArray& /*inode*/) const
{
    return false;
}

bool AgentTree::containsProcess(qint64 pid) const
{
    if (!isAlive())
        return false;
    if (pid == m_pid)
        return true;
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    BOOL inJob = FALSE;
    const bool ours = m_native->job && IsProcessInJob(process, m_native->job, &inJob) && inJob;
    CloseHandle(process);
    return ours;
}
