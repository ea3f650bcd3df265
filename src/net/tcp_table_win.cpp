// Windows: the TCP owner tables of both families (GetExtendedTcpTable), with every socket's
// owning process.

#include "tcp_table.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

namespace ostrel::net {

namespace {

// Returns the raw owner-PID table of one family, or an empty vector when it could not be read. The
// first pass passes a null buffer and size 0 only to learn the size. Each later pass resizes to
// the size the previous call reported, so at most three passes try to fill the buffer.
std::vector<char> ownerTable(ULONG family)
{
    DWORD size = 0;
    std::vector<char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) //< The table may grow between the calls.
    {
        buffer.resize(size);
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
            FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR)
            return buffer;
        // Any failure other than a too-small buffer ends the attempts at once.
        if (result != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    return {};
}

TcpState stateOf(DWORD state)
{
    switch (state)
    {
        case MIB_TCP_STATE_LISTEN: return TcpState::Listen;
        case MIB_TCP_STATE_SYN_RCVD: return TcpState::SynReceived;
        case MIB_TCP_STATE_ESTAB: return TcpState::Established;
        default: return TcpState::Other;
    }
}

// The port sits in network order in the low 16 bits of the DWORD and the cast drops the rest; e.g.
// port 80 read as 0x5000 on this little-endian platform gives 80.
int portOf(DWORD port)
{
    return ntohs(static_cast<u_short>(port));
}

} // namespace

// Both tables are fetched before any row is visited. A true from visit stops the walk and returns
// true. Otherwise the result is true if at least one family's table was read, even one with no
// rows, and false only when both reads failed.
bool readTcpRows(const std::function<bool(const TcpRow& row)>& visit)
{
    const std::vector<char> v4 = ownerTable(AF_INET);
    const std::vector<char> v6 = ownerTable(AF_INET6);
    if (!v4.empty())
    {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
        {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            // IPv4 addresses arrive in network order and are turned into host order before
            // QHostAddress gets them.
            if (visit(TcpRow{QHostAddress(ntohl(row.dwLocalAddr)), portOf(row.dwLocalPort),
                    QHostAddress(ntohl(row.dwRemoteAddr)), portOf(row.dwRemotePort),
                    stateOf(row.dwState), row.dwOwningPid}))
            {
                return true;
            }
        }
    }
    if (!v6.empty())
    {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
        {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            if (visit(TcpRow{QHostAddress(row.ucLocalAddr), portOf(row.dwLocalPort),
                    QHostAddress(row.ucRemoteAddr), portOf(row.dwRemotePort),
                    stateOf(row.dwState), row.dwOwningPid}))
            {
                return true;
            }
        }
    }
    return !v4.empty() || !v6.empty();
}

} // namespace ostrel::net
