#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>

namespace test {

/**
 * Another program's listening socket on a loopback address and port, made the way such a
 * program would (address reuse, so that TIME_WAIT does not stand in its way). Tells whether
 * anybody connected to it.
 */
class ForeignListener
{
public:
    ForeignListener(const QString& address, int port)
    {
        const bool v6 = address.contains(':');
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int yes = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6)
        {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, address.toLatin1().constData(), &a->sin6_addr);
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
            length = sizeof(*a);
        }
        else
        {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address.toLatin1().constData(), &a->sin_addr);
            length = sizeof(*a);
        }
        listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length) == 0
            && ::listen(m_fd, 16) == 0;
    }
    ~ForeignListener() { ::close(m_fd); }

    /** Whether a connection is waiting to be accepted: whether anybody reached this socket. */
    bool wasReached() const
    {
        const int client = ::accept(m_fd, nullptr, nullptr);
        if (client < 0)
            return false;
        ::close(client);
        return true;
    }

    /** Makes one connection to itself and closes its own end first, as a server does that
     * ends the exchange, which leaves that end in TIME_WAIT. */
    bool connectAndCloseFirst()
    {
        sockaddr_storage self{};
        socklen_t length = sizeof(self);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &length);
        const int client = ::socket(self.ss_family, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&self), length) != 0)
            return false;
        int accepted = -1;
        for (int attempt = 0; attempt < 100 && accepted < 0; ++attempt)
        {
            accepted = ::accept(m_fd, nullptr, nullptr);
            if (accepted < 0)
                ::usleep(10000);
        }
        ::close(accepted);
        char byte;
        [[maybe_unused]] const ssize_t eof = ::read(client, &byte, 1); //< Waits for the close.
        ::close(client);
        return accepted >= 0;
    }

    bool listening = false;

private:
    int m_fd = -1;
};

} // namespace test
