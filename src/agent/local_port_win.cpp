// Windows: the port probe is an exclusive bind; listener ownership comes from the TCP owner
// table (GetExtendedTcpTable) and the process tree (Toolhelp snapshots).

#include "local_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <vector>

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>

namespace ostrel::platform {

namespace {

// Returns the raw bytes of the owner-PID listener table for one address family, or an empty vector
// when it cannot be had. The first call passes a null buffer so the needed size comes back in
// size; each retry resizes to the latest size reported.
template<typename Table>
std::vector<char> ownerTable(ULONG family)
{
    DWORD size = 0;
    std::vector<char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) //< The table may grow between the calls.
    {
        buffer.resize(size);
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
            FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR)
            return buffer;
        // Any other error gives up at once; after four attempts the table also counts as
        // unavailable.
        if (result != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    return {};
}

/** Owners of listeners on the port whose address reaches 127.0.0.1. */
QList<qint64> listenerOwners(int port)
{
    QList<qint64> owners;
    // The table keeps ports in network byte order in the low 16 bits of the field, so the wanted
    // port is converted once and compared with the truncated field.
    const u_short wanted = htons(static_cast<u_short>(port));
    const std::vector<char> v4 = ownerTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (!v4.empty())
    {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
        {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            const bool reaches = row.dwLocalAddr == htonl(INADDR_LOOPBACK)
                || row.dwLocalAddr == htonl(INADDR_ANY);
            if (static_cast<u_short>(row.dwLocalPort) == wanted && reaches)
                owners << row.dwOwningPid;
        }
    }
    const std::vector<char> v6 = ownerTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (!v6.empty())
    {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
        {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            // The 16 address bytes become a QHostAddress, so the any-address and the mapped
            // loopback form are compared as addresses, not as bytes.
            const QHostAddress local(row.ucLocalAddr);
            const bool reaches = local == QHostAddress(QHostAddress::AnyIPv6)
                || local == QHostAddress("::ffff:127.0.0.1");
            if (static_cast<u_short>(row.dwLocalPort) == wanted && reaches)
                owners << row.dwOwningPid;
        }
    }
    return owners;
}

/** Parent of every running process. */
QHash<qint64, qint64> parents()
{
    QHash<qint64, qint64> result;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return result;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        result.insert(entry.th32ProcessID, entry.th32ParentProcessID);
    CloseHandle(snapshot);
    return result;
}

// Climbs parents upward from pid; a pid of 0, or one missing from the snapshot, ends the climb as
// not descended.
bool descendsFrom(qint64 pid, qint64 ancestor, const QHash<qint64, qint64>& parentOf)
{
    for (int depth = 0; depth < 64 && pid > 0; ++depth) //< Parent ids can be reused in loops.
    {
        if (pid == ancestor)
            return true;
        pid = parentOf.value(pid, 0);
    }
    return false;
}

} // namespace

bool isPortFree(int port)
{
    // The probe socket closes when it goes out of scope, so the port is only tested and never
    // held.
    QTcpSocket probe;
    return probe.bind(QHostAddress::Any, static_cast<quint16>(port),
        QAbstractSocket::DontShareAddress);
}

ListenerOwner ownerOfListener(int port, qint64 agentPid)
{
    // Owners come from both tables, so the same process may appear more than once.
    const QList<qint64> owners = listenerOwners(port);
    if (owners.isEmpty())
        return ListenerOwner::None;
    const QHash<qint64, qint64> parentOf = parents();
    // Owners are judged in table order, and the first one that is unnamed or outside the agent's
    // tree decides the answer; only when every owner descends from the agent is the listener the
    // agent's.
    for (const qint64 owner: owners)
    {
        // Windows itself never owns a TCP socket of pid 0; Wine's table names no owners at all.
        if (owner == 0)
            return ListenerOwner::Unnamed;
        // Without an agent pid, every named owner counts as foreign.
        if (agentPid <= 0 || !descendsFrom(owner, agentPid, parentOf))
            return ListenerOwner::Foreign;
    }
    return ListenerOwner::Agent;
}

} // namespace ostrel::platform
