#pragma once

#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

struct ChildResult
{
    int code = -1;
    std::string text;
};

/**
 * Runs body in a forked child, for what must not touch the test process itself (a file-size
 * limit, a mount namespace), and returns what it returned. The child runs no event loop.
 */
inline ChildResult runInChild(const std::function<ChildResult()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(channel[0]);
        const ChildResult result = body();
        const std::string message = std::to_string(result.code) + "\n" + result.text;
        [[maybe_unused]] const ssize_t written = ::write(channel[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof(buffer))) > 0;)
        message.append(buffer, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const size_t newline = message.find('\n');
    if (newline == std::string::npos)
        return {};
    return {std::stoi(message.substr(0, newline)), message.substr(newline + 1)};
}

inline void limitFileSize(rlim_t bytes)
{
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

} // namespace test
