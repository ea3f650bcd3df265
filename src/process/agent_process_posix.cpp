// Linux: the agent leads a process group of its own, and writes into the log pipe.

#include "agent_process.h"

#include <unistd.h>

namespace {

/** In the child, after fork and before exec: only async-signal-safe calls. */
void setUpChild(int output)
{
    ::setpgid(0, 0);
    if (output >= 0)
    {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
    }
}

} // namespace

void AgentProcess::prepareChild()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier([this] { setUpChild(static_cast<int>(m_output)); });
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void AgentProcess::setupChildProcess()
{
    setUpChild(static_cast<int>(m_output));
}
#endif
