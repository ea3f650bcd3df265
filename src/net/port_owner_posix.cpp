// Linux: the port probe binds as the agent will; listeners' owners by socket inode.

#include "port_owner.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <QByteArray>
#include <QList>
#include <QSet>

#include <process/agent_tree.h>

#include "tcp_table.h"

namespace ostrel::net {

namespace {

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

} // namespace

bool isPortFree(int port)
{
    // Both families must bind: a port held only over IPv6, for example, still counts as taken.
    return canBind(AF_INET, port) && canBind(AF_INET6, port);
}

ListenerOwner ownerOfListener(int port, const AgentTree* agent)
{
    QList<quint64> inodes;
    readTcpRows([&](const TcpRow& row) {
        if (row.state == TcpState::Listen && row.localPort == port && reaches127(row.local))
            inodes << row.owner;
        return false;
    });
    if (inodes.isEmpty())
        return ListenerOwner::None;
    // One listener outside the agent's tree, or any listener at all when no agent runs, makes the
    // answer Foreign.
    for (const quint64 inode: inodes)
    {
        if (!agent || !agent->holdsSocket(QByteArray::number(inode)))
            return ListenerOwner::Foreign;
    }
    return ListenerOwner::Agent;
}

bool listensInThisProcess(int port)
{
    QSet<QByteArray> wanted;
    // Each listener's inode becomes the text that readlink shows for a socket descriptor; rows of
    // owner 0 are left out.
    readTcpRows([&](const TcpRow& row) {
        if (row.state == TcpState::Listen && row.localPort == port && row.owner != 0)
            wanted.insert("socket:[" + QByteArray::number(row.owner) + "]");
        return false;
    });
    if (wanted.isEmpty())
        return false;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return false;
    bool found = false;
    // readlinkat writes no terminator, so the size it returns bounds the bytes compared below.
    char target[64];
    while (const dirent* entry = ::readdir(fds))
    {
        // Entries that are not links, such as "." and "..", make readlinkat fail and are passed
        // over by the size check.
        const ssize_t size = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof(target));
        if (size > 0 && wanted.contains(QByteArray(target, static_cast<int>(size))))
        {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace ostrel::net
