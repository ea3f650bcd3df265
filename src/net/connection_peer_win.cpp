// Windows: the port probe is an exclusive bind; socket owners come from the TCP owner table
// (GetExtendedTcpTable) and the agent's job.

#include "connection_peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>
#include <QThread>

#include <process/agent_tree.h>

namespace ostrel::platform {

namespace {

constexpr int kAcceptPollMs = 1;

std::vector<char> ownerTable(ULONG family, TCP_TABLE_CLASS kind)
{
    DWORD size = 0;
    std::vector<char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) //< The table may grow between the calls.
    {
        buffer.resize(size);
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
            FALSE, family, kind, 0);
        if (result == NO_ERROR)
            return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    return {};
}

/** A row of either family's owner table, reduced to what the checks look at. */
struct Row
{
    QHostAddress local;
    int localPort = 0;
    QHostAddress remote;
    int remotePort = 0;
    qint64 owner = 0;
};

QList<Row> rows(TCP_TABLE_CLASS kind)
{
    QList<Row> result;
    const std::vector<char> v4 = ownerTable(AF_INET, kind);
    if (!v4.empty())
    {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
        {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            result << Row{QHostAddress(ntohl(row.dwLocalAddr)), ntohs(static_cast<u_short>(
                row.dwLocalPort)), QHostAddress(ntohl(row.dwRemoteAddr)),
                ntohs(static_cast<u_short>(row.dwRemotePort)), row.dwOwningPid};
        }
    }
    const std::vector<char> v6 = ownerTable(AF_INET6, kind);
    if (!v6.empty())
    {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
        {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            result << Row{QHostAddress(row.ucLocalAddr), ntohs(static_cast<u_short>(
                row.dwLocalPort)), QHostAddress(row.ucRemoteAddr),
                ntohs(static_cast<u_short>(row.dwRemotePort)), row.dwOwningPid};
        }
    }
    return result;
}

/** 127.0.0.1, over IPv4 or IPv4-mapped. */
bool isLoopback4(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 && v4 == INADDR_LOOPBACK;
}

/** A listening address that takes connections to 127.0.0.1. */
bool reaches127(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return (isV4 && (v4 == INADDR_LOOPBACK || v4 == INADDR_ANY))
        || address == QHostAddress(QHostAddress::AnyIPv6);
}

} // namespace

bool isPortFree(int port)
{
    QTcpSocket probe;
    return probe.bind(QHostAddress::Any, static_cast<quint16>(port),
        QAbstractSocket::DontShareAddress);
}

ListenerOwner ownerOfListener(int port, const AgentTree* agent)
{
    ListenerOwner owner = ListenerOwner::None;
    for (const Row& row: rows(TCP_TABLE_OWNER_PID_LISTENER))
    {
        if (row.localPort != port || !reaches127(row.local))
            continue;
        // Windows itself never owns a TCP socket of pid 0; Wine's table names no owners at all.
        if (row.owner == 0)
            return ListenerOwner::Unnamed;
        if (!agent || !agent->containsProcess(row.owner))
            return ListenerOwner::Foreign;
        owner = ListenerOwner::Agent;
    }
    return owner;
}

ConnectionPeer peerOfConnection(int port, int localPort, const AgentTree& agent,
    int acceptWaitMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;)
    {
        for (const Row& row: rows(TCP_TABLE_OWNER_PID_CONNECTIONS))
        {
            if (row.localPort != port || row.remotePort != localPort || !isLoopback4(row.local)
                || !isLoopback4(row.remote))
            {
                continue;
            }
            if (row.owner == 0)
                return ConnectionPeer::Unnamed;
            return agent.containsProcess(row.owner) ? ConnectionPeer::Agent
                                                    : ConnectionPeer::Foreign;
        }
        if (waited.elapsed() >= acceptWaitMs)
            return ConnectionPeer::NotAccepted;
        QThread::msleep(kAcceptPollMs);
    }
}

} // namespace ostrel::platform
