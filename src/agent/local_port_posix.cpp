// Linux: the port probe binds as the agent will; listener ownership comes from /proc.

#include "local_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>
#include <QStringList>

namespace ostrel::platform {

namespace {

constexpr const char kListenState[] = "0A";
// Local addresses, as /proc/net/tcp* spell them, on which a listener takes connections to
// 127.0.0.1: the loopback address itself, the any-address, and (a dual-stack IPv6 listener)
// the IPv6 any-address and the mapped loopback address.
const QSet<QByteArray> kAddressesReaching127 = {"0100007F", "00000000",
    "00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};
// The /proc files hold one line per socket of the network namespace; a bound keeps a broken
// or hostile table from being read without end.
constexpr int kMaxSocketLines = 1 << 20;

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

/** Socket inodes of listeners that connections to 127.0.0.1:port reach. */
QSet<QByteArray> listenerInodes(int port)
{
    QSet<QByteArray> inodes;
    const QByteArray portHex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table: {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(4096); //< Column titles.
        for (int line = 0; line < kMaxSocketLines && !file.atEnd(); ++line)
        {
            const QList<QByteArray> fields = file.readLine(4096).simplified().split(' ');
            if (fields.size() < 10 || fields[3] != kListenState)
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            if (local.size() == 2 && local[1] == portHex && kAddressesReaching127.contains(local[0]))
                inodes.insert(fields[9]);
        }
    }
    return inodes;
}

/** Socket inodes among the open files of a process. */
QSet<QByteArray> socketsOf(qint64 pid)
{
    QSet<QByteArray> sockets;
    const QString fdDir = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd: QDir(fdDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
    {
        const QByteArray target = QFile::encodeName(QFile::symLinkTarget(fdDir + "/" + fd));
        const int open = target.indexOf("socket:[");
        if (open >= 0)
            sockets.insert(target.mid(open + 8, target.size() - open - 9));
    }
    return sockets;
}

/** The agent and every process in its process group, which it leads (its descendants stay in
 * the group unless they leave it on purpose). */
QList<qint64> agentTree(qint64 agentPid)
{
    QList<qint64> tree{agentPid};
    for (const QString& entry: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == agentPid)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.read(4096);
        // pid (comm) state ppid pgrp ...: the name may hold anything, so read after its end.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == agentPid)
            tree << pid;
    }
    return tree;
}

} // namespace

bool isPortFree(int port)
{
    return canBind(AF_INET, port) && canBind(AF_INET6, port);
}

ListenerOwner ownerOfListener(int port, qint64 agentPid)
{
    QSet<QByteArray> unaccounted = listenerInodes(port);
    if (unaccounted.isEmpty())
        return ListenerOwner::None;
    if (agentPid <= 0)
        return ListenerOwner::Foreign;
    unaccounted.subtract(socketsOf(agentPid)); //< The usual case: the agent itself listens.
    if (unaccounted.isEmpty())
        return ListenerOwner::Agent;
    for (const qint64 pid: agentTree(agentPid))
        unaccounted.subtract(socketsOf(pid));
    return unaccounted.isEmpty() ? ListenerOwner::Agent : ListenerOwner::Foreign;
}

} // namespace ostrel::platform
