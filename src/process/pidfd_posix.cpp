/*
 * Wraps one pidfd: the constructor opens it, hasEnded() and waitForEnd() poll it for readability,
 * and signal() sends through it. The move constructor leaves the source at -1, so only one
 * destructor closes the descriptor.
 */
#include "pidfd_posix.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel {

Pidfd::Pidfd(pid_t pid)
{
#if defined(SYS_pidfd_open)
    // A failed open returns -1, which valid() reports, leaving errno for the caller.
    m_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void) pid;
    errno = ENOSYS;
#endif
}

Pidfd::~Pidfd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Pidfd::Pidfd(Pidfd&& other) noexcept: m_fd(other.m_fd)
{
    other.m_fd = -1;
}

bool Pidfd::hasEnded() const
{
    return waitForEnd(0);
}

bool Pidfd::waitForEnd(int timeoutMs) const
{
    if (m_fd < 0)
        return false;
    pollfd ended{m_fd, POLLIN, 0};
    for (;;)
    {
        const int ready = ::poll(&ended, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue; //< A signal cuts the wait short; it is only a bound.
        // Readable means the process ended; 0 (timeout) or another poll error counts as not ended.
        return ready > 0;
    }
}

bool Pidfd::signal(int number) const
{
#if defined(SYS_pidfd_send_signal)
    return m_fd >= 0 && ::syscall(SYS_pidfd_send_signal, m_fd, number, nullptr, 0) == 0;
#else
    (void) number;
    return false;
#endif
}

} // namespace ostrel
