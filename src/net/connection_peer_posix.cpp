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

#include <QByteArray>
#include <QElapsedTimer>

#include <process/agent_tree.h>

#include "tcp_table.h"

namespace ostrel::net {

namespace {

// How long to wait between looks at a connection that the far end has not accepted yet: short
// at first (the agent accepts within microseconds), longer after.
constexpr std::chrono::microseconds kFirstAcceptPoll{50};
constexpr std::chrono::microseconds kLongestAcceptPoll{5000};

/**
 * The inode of the far end of our connection, asked of the kernel for exactly that socket
 * (sock_diag): "" when there is no such socket, "0" while it waits to be accepted. False where
 * the kernel does not answer such questions.
 */
bool diagnosedInode(int port, int localPort, QByteArray* inode)
{
    const int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0)
        return false;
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
    question.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
    question.request.id.idiag_dport = htons(static_cast<uint16_t>(localPort));
    question.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    question.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char answer[8192];
    bool answered = false;
    if (::send(channel, &question, sizeof(question), 0) == static_cast<ssize_t>(sizeof(question)))
    {
        const ssize_t size = ::recv(channel, answer, sizeof(answer), 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (size >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(header, size))
        {
            if (header->nlmsg_type == NLMSG_ERROR)
            {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                answered = error->error == -ENOENT;
                inode->clear();
            }
            else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY
                && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
            {
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                // A lookup that finds no connection may fall back to the listener: only that
                // very connection counts.
                const bool exact = found->id.idiag_dport == htons(static_cast<uint16_t>(localPort))
                    && found->idiag_state != TCP_LISTEN;
                *inode = exact ? QByteArray::number(found->idiag_inode) : QByteArray();
                answered = true;
            }
        }
    }
    ::close(channel);
    return answered;
}

/** The inode of the far end of our connection, as the TCP tables in /proc show it. */
QByteArray tabledInode(int port, int localPort)
{
    QByteArray inode;
    visitTcpRows([&](const TcpRow& row) {
        if (row.localPort != port || row.remotePort != localPort || !isLoopback4(row.local)
            || !isLoopback4(row.remote))
        {
            return false;
        }
        inode = QByteArray::number(row.owner);
        return true;
    });
    return inode;
}

/** The inode of the far end of our connection: "" when there is none, "0" while it waits to
 * be accepted. */
QByteArray acceptedInode(int port, int localPort)
{
    QByteArray inode;
    return diagnosedInode(port, localPort, &inode) ? inode : tabledInode(port, localPort);
}

} // namespace

ConnectionPeer peerOfConnection(int port, int localPort, const AgentTree& agent,
    int acceptWaitMs)
{
    QElapsedTimer waited;
    waited.start();
    auto pause = kFirstAcceptPoll;
    for (;;)
    {
        const QByteArray inode = acceptedInode(port, localPort);
        if (!inode.isEmpty() && inode != "0")
            return agent.holdsSocket(inode) ? ConnectionPeer::Agent : ConnectionPeer::Foreign;
        if (waited.elapsed() >= acceptWaitMs)
            return ConnectionPeer::NotAccepted;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestAcceptPoll);
    }
}

} // namespace ostrel::net
