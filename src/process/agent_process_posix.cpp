// Linux: the agent leads a process group of its own, writes into the log pipe, and inherits
// nothing else of the host: every other descriptor is closed as it starts.

#include "agent_process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kFirstOtherDescriptor = STDERR_FILENO + 1;
constexpr int kDescriptorsWithoutCloseRange = 65536;
constexpr unsigned kCloseRangeCloexec = 1U << 2; //< CLOSE_RANGE_CLOEXEC, Linux 5.11.

/** Every descriptor past the standard ones closes at exec: the host may hold some open that
 * were not made close-on-exec, and none of them is the agent's business. */
void closeOthersAtExec()
{
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, kFirstOtherDescriptor, ~0U, kCloseRangeCloexec) == 0)
        return;
#endif
    for (int fd = kFirstOtherDescriptor; fd < kDescriptorsWithoutCloseRange; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

/** In the child, after fork and before exec: only async-signal-safe calls. */
void setUpChild(int output)
{
    ::setpgid(0, 0);
    if (output >= 0)
    {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
    }
    closeOthersAtExec();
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
