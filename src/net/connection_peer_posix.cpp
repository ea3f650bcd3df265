// Linux: the far end of a connection by its exact sock_diag lookup, else by the TCP tables in
// /proc; its owner by socket inode.

#include "connection_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <atomic>

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>

#include <process/agent_tree.h>

#include "tcp_table.h"

namespace ostrel::net {

namespace {

// How long to wait between looks at a connection that the far end has not accepted yet: short
// at first (the agent accepts within microseconds), longer after.
constexpr std::chrono::microseconds kFirstAcceptPoll{50};
constexpr std::chrono::microseconds kLongestAcceptPoll{5000};

/** What a lookup of one socket found. */
enum class Lookup: int
{
    Found = 0, //< The socket is there; its inode is 0 while nobody has accepted it.
    Missing = 1, //< No socket has these ends.
    Unavailable = 2, //< The source cannot answer at all.
};

using Source = Lookup (*)(int localPort, int remotePort, quint64* inode);

/**
 * The socket whose ends are 127.0.0.1:localPort and 127.0.0.1:remotePort, asked of the kernel
 * for exactly that socket (sock_diag). A kernel without a TCP diag handler answers "missing" for
 * every socket, so only a socket known to exist tells that it answers at all.
 */
Lookup diagnosed(int localPort, int remotePort, quint64* inode)
{
    const int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0)
        return Lookup::Unavailable;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof(question);
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST; //< One socket, looked up by its ends.
    question.request.sdiag_family = AF_INET; //< Finds IPv4-mapped ends of IPv6 sockets too.
    question.request.sdiag_protocol = IPPROTO_TCP;
    question.request.idiag_states = ~0U;
    question.request.id.idiag_sport = htons(static_cast<uint16_t>(localPort));
    question.request.id.idiag_dport = htons(static_cast<uint16_t>(remotePort));
    question.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    question.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char answer[8192];
    Lookup result = Lookup::Unavailable;
    if (::send(channel, &question, sizeof(question), 0) == static_cast<ssize_t>(sizeof(question)))
    {
        const ssize_t size = ::recv(channel, answer, sizeof(answer), 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (size >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(header, size))
        {
            if (header->nlmsg_type == NLMSG_ERROR
                && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
            {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                result = error->error == -ENOENT ? Lookup::Missing : Lookup::Unavailable;
            }
            else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY
                && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
            {
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                // A lookup that finds no connection may fall back to the listener: only that
                // very connection counts.
                const bool exact = found->id.idiag_sport == htons(static_cast<uint16_t>(localPort))
                    && found->id.idiag_dport == htons(static_cast<uint16_t>(remotePort))
                    && found->idiag_state != TCP_LISTEN;
                *inode = found->idiag_inode;
                result = exact ? Lookup::Found : Lookup::Missing;
            }
        }
    }
    ::close(channel);
    return result;
}

/** The same socket as the TCP tables in /proc show it. */
Lookup tabled(int localPort, int remotePort, quint64* inode)
{
    bool found = false;
    const bool read = readTcpRows([&](const TcpRow& row) {
        if (row.localPort != localPort || row.remotePort != remotePort
            || !isLoopback4(row.local) || !isLoopback4(row.remote))
        {
            return false;
        }
        *inode = row.owner;
        found = true;
        return true;
    });
    return !read ? Lookup::Unavailable : found ? Lookup::Found : Lookup::Missing;
}

/**
 * The source that can see this connection: sock_diag where it finds our own end, else the
 * tables in /proc where they show it; null where neither does.
 */
Source sourceFor(int port, int localPort)
{
    quint64 ours = 0;
    if (diagnosed(localPort, port, &ours) == Lookup::Found)
        return &diagnosed;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
    {
        qInfo() << "[Ostrel] The kernel does not answer socket lookups (sock_diag); the TCP "
                   "tables in /proc are read instead";
    }
    if (tabled(localPort, port, &ours) == Lookup::Found)
        return &tabled;
    qWarning() << "[Ostrel] Neither sock_diag nor the TCP tables in /proc show the connection to "
                  "the agent's port" << port;
    return nullptr;
}

} // namespace

ConnectionPeer peerOfConnection(int port, int localPort, int remotePort, const AgentTree& agent,
    int acceptWaitMs)
{
    if (remotePort != port)
        return ConnectionPeer::Foreign;
    const Source source = sourceFor(port, localPort);
    if (!source)
        return ConnectionPeer::CannotTell;
    QElapsedTimer waited;
    waited.start();
    auto pause = kFirstAcceptPoll;
    for (;;)
    {
        quint64 inode = 0;
        const Lookup found = source(port, localPort, &inode);
        if (found == Lookup::Unavailable)
            return ConnectionPeer::CannotTell;
        if (found == Lookup::Found && inode != 0)
        {
            return agent.holdsSocket(QByteArray::number(inode)) ? ConnectionPeer::Agent
                                                                : ConnectionPeer::Foreign;
        }
        if (waited.elapsed() >= acceptWaitMs)
            return ConnectionPeer::NotAccepted;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestAcceptPoll);
    }
}

bool systemNamesNoSocketOwners()
{
    return false; //< Every socket has an inode, and every inode its holders.
}

} // namespace ostrel::net
