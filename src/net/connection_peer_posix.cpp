// Linux: the port probe binds as the agent will; socket owners come from /proc.

#include "connection_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include <QFile>
#include <QList>
#include <QSet>

#include <process/agent_tree.h>

namespace ostrel::platform {

namespace {

constexpr const char kListenState[] = "0A";
// Local addresses, as /proc/net/tcp* spell them, on which a listener takes connections to
// 127.0.0.1: the loopback address itself, the any-address, and (a dual-stack IPv6 listener)
// the IPv6 any-address and the mapped loopback and any-addresses.
const QSet<QByteArray> kAddressesReaching127 = {"0100007F", "00000000",
    "00000000000000000000000000000000", "0000000000000000FFFF00000100007F",
    "0000000000000000FFFF000000000000"};
// 127.0.0.1 as an end of an established connection: over IPv4, or IPv4-mapped on a dual-stack
// IPv6 socket.
const QSet<QByteArray> kLoopback = {"0100007F", "0000000000000000FFFF00000100007F"};
// The /proc files hold one line per socket of the network namespace; a bound keeps a broken
// or hostile table from being read without end.
constexpr int kMaxSocketLines = 1 << 20;
constexpr int kMaxLineLength = 4096;
// How long to wait between looks at a connection that the far end has not accepted yet: short
// at first (the agent accepts within microseconds), longer after.
constexpr std::chrono::microseconds kFirstAcceptPoll{50};
constexpr std::chrono::microseconds kLongestAcceptPoll{5000};

/** Binds a throw-away socket of the family on the any-address with address reuse only. */
bool canBind(int family, int port)
{
    const int probe = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno == EAFNOSUPPORT; //< Without IPv6 nothing can listen there.
    const int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    bool bound = false;
    if (family == AF_INET6)
    {
        ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    else
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ::close(probe);
    return bound;
}

/** One row of /proc/net/tcp or tcp6. */
struct SocketRow
{
    QByteArray localAddress;
    QByteArray localPort;
    QByteArray remoteAddress;
    QByteArray remotePort;
    QByteArray state;
    QByteArray inode;
};

QByteArray portText(int port)
{
    return QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

/** Calls visit with every row of both tables until it returns true; true if one did. */
template<typename Visit>
bool visitSockets(Visit visit)
{
    for (const char* table: {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(kMaxLineLength); //< Column titles.
        // Files in /proc report no size: read until a read brings nothing.
        for (int line = 0; line < kMaxSocketLines; ++line)
        {
            const QByteArray text = file.readLine(kMaxLineLength);
            if (text.isEmpty())
                break;
            const QList<QByteArray> fields = text.simplified().split(' ');
            if (fields.size() < 10)
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            const QList<QByteArray> remote = fields[2].split(':');
            if (local.size() != 2 || remote.size() != 2)
                continue;
            if (visit(SocketRow{local[0], local[1], remote[0], remote[1], fields[3], fields[9]}))
                return true;
        }
    }
    return false;
}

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
    const QByteArray serverPort = portText(port);
    const QByteArray clientPort = portText(localPort);
    QByteArray inode;
    visitSockets([&](const SocketRow& row) {
        if (row.localPort != serverPort || row.remotePort != clientPort
            || !kLoopback.contains(row.localAddress) || !kLoopback.contains(row.remoteAddress))
        {
            return false;
        }
        inode = row.inode;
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

bool isPortFree(int port)
{
    return canBind(AF_INET, port) && canBind(AF_INET6, port);
}

ListenerOwner ownerOfListener(int port, const AgentTree* agent)
{
    const QByteArray wanted = portText(port);
    QList<QByteArray> inodes;
    visitSockets([&](const SocketRow& row) {
        if (row.state == kListenState && row.localPort == wanted
            && kAddressesReaching127.contains(row.localAddress))
        {
            inodes << row.inode;
        }
        return false;
    });
    if (inodes.isEmpty())
        return ListenerOwner::None;
    for (const QByteArray& inode: inodes)
    {
        if (!agent || !agent->holdsSocket(inode))
            return ListenerOwner::Foreign;
    }
    return ListenerOwner::Agent;
}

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

} // namespace ostrel::platform
