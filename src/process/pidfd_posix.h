#pragma once

// Linux only: a process named by a pidfd, which stays bound to that process and is never handed
// to another one, as a process id may be once the process has been reaped.

#include <sys/types.h>

namespace ostrel {

class Pidfd
{
public:
    /** Pins the process pid; invalid() where it has gone or the kernel has no pidfds (errno). */
    explicit Pidfd(pid_t pid);
    ~Pidfd();
    Pidfd(Pidfd&& other) noexcept;
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;
    Pidfd& operator=(Pidfd&&) = delete;

    bool valid() const { return m_fd >= 0; }
    /** Whether the process has ended (it may not be reaped yet). */
    bool hasEnded() const;
    /** Sends the signal to exactly this process; false when it could not be sent. */
    bool signal(int number) const;
    /** Waits until the process has ended, at most timeoutMs; true if it has. */
    bool waitForEnd(int timeoutMs) const;

private:
    int m_fd = -1;
};

} // namespace ostrel
