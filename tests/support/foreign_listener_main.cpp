// A foreign program's listener, for tests that must show that nothing reaches it: listens on
// ADDRESS:PORT (IPv4 or IPv6; with --dual-stack an IPv6 socket also takes IPv4 connections),
// accepts whatever comes and counts the bytes. With --grab FIRST LAST it instead keeps trying to
// take any free port of that range, holding each one it gets for --hold MS, as a neighbour lying
// in wait would. Prints "listening" once it is ready; on SIGTERM prints "received BYTES" and
// "connections N" and exits. Tests run it as another user where they can (setpriv).
//   foreign-listener ADDRESS PORT [--dual-stack]
//   foreign-listener ADDRESS 0 --grab FIRST LAST [--hold MS] [--dual-stack]

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
long long receivedBytes = 0;
long long connections = 0;

struct Options
{
    std::string address;
    int port = 0;
    bool dualStack = false;
    int grabFirst = 0;
    int grabLast = 0;
    int holdMs = 300;
};

int listenOn(const Options& options, int port)
{
    const bool v6 = options.address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int bound = -1;
    if (v6)
    {
        const int v6only = options.dualStack ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, options.address.c_str(), &address.sin6_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    else
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (bound != 0 || ::listen(fd, 64) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

/** Accepts and reads until stopped or, with a limit, for limitMs. */
void serve(int listening, int limitMs)
{
    std::vector<pollfd> fds{{listening, POLLIN, 0}};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!stopping && (limitMs < 0 || std::chrono::steady_clock::now() < end))
    {
        if (::poll(fds.data(), fds.size(), 10) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
        {
            const int connection = ::accept(listening, nullptr, nullptr);
            if (connection >= 0)
            {
                ++connections;
                fds.push_back({connection, POLLIN, 0});
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
        {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0)
            {
                receivedBytes += n;
                continue;
            }
            ::close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<long>(i--));
        }
    }
    for (size_t i = 1; i < fds.size(); ++i)
        ::close(fds[i].fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: foreign-listener ADDRESS PORT [--dual-stack] "
            "[--grab FIRST LAST] [--hold MS]\n");
        return 2;
    }
    Options options{argv[1], std::atoi(argv[2])};
    for (int i = 3; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--dual-stack")
            options.dualStack = true;
        else if (argument == "--grab" && i + 2 < argc)
            options.grabFirst = std::atoi(argv[++i]), options.grabLast = std::atoi(argv[++i]);
        else if (argument == "--hold" && i + 1 < argc)
            options.holdMs = std::atoi(argv[++i]);
    }
    struct sigaction stop{};
    stop.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGTERM, &stop, nullptr);

    if (options.grabFirst == 0)
    {
        const int listening = listenOn(options, options.port);
        if (listening < 0)
        {
            std::printf("cannot listen: %s\n", std::strerror(errno));
            return 3;
        }
        std::printf("listening\n");
        std::fflush(stdout);
        serve(listening, -1);
    }
    else
    {
        std::printf("listening\n");
        std::fflush(stdout);
        while (!stopping)
        {
            for (int port = options.grabFirst; port <= options.grabLast && !stopping; ++port)
            {
                const int listening = listenOn(options, port);
                if (listening < 0)
                    continue;
                serve(listening, options.holdMs);
                ::close(listening);
            }
            ::usleep(200);
        }
    }
    std::printf("received %lld\nconnections %lld\n", receivedBytes, connections);
    return 0;
}
