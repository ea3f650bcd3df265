// Windows: the agent is created suspended, so that it runs no instruction before its tree has
// put it into the job (the tree resumes it), and writes into the log pipe. It inherits exactly
// its standard handles, named in a handle list, and nothing else that the host may hold open.

#include "agent_process.h"

#include <windows.h>

#include <memory>
#include <vector>

namespace {

/** What one CreateProcess call is given beyond Qt's own arguments. */
struct Launch
{
    STARTUPINFOEXW info{};
    std::vector<char> attributes;
    HANDLE handles[2] = {};
    bool listed = false;

    ~Launch() { clear(); }

    void clear()
    {
        if (listed)
            DeleteProcThreadAttributeList(info.lpAttributeList);
        listed = false;
    }

    /** Lists handles as the only ones the child inherits; false where the system cannot. */
    bool list(int count)
    {
        clear();
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.assign(size, 0);
        info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size))
            return false;
        listed = true;
        return UpdateProcThreadAttribute(info.lpAttributeList, 0,
            PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr, nullptr);
    }
};

} // namespace

void AgentProcess::prepareChild()
{
    const auto launch = std::make_shared<Launch>();
    setCreateProcessArgumentsModifier([this, launch](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_SUSPENDED;
        STARTUPINFOW& startup = *arguments->startupInfo;
        int count = 0;
        if (startup.hStdInput && startup.hStdInput != INVALID_HANDLE_VALUE)
            launch->handles[count++] = startup.hStdInput;
        if (m_output != -1)
        {
            const HANDLE output = reinterpret_cast<HANDLE>(m_output);
            // Inheritable only for this call: the pipe's ends are the plug-in's own otherwise.
            SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            startup.dwFlags |= STARTF_USESTDHANDLES;
            startup.hStdOutput = output;
            startup.hStdError = output;
            launch->handles[count++] = output;
        }
        if (count == 0 || !launch->list(count))
            return;
        launch->info.StartupInfo = startup;
        launch->info.StartupInfo.cb = sizeof(launch->info);
        arguments->startupInfo = &launch->info.StartupInfo;
        arguments->flags |= EXTENDED_STARTUPINFO_PRESENT;
    });
}
