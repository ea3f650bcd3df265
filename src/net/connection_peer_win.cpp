// Windows: the far end of a connection by its row in the TCP owner table; its owner by process id
// and the agent's job.

#include "connection_peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include <QElapsedTimer>
#include <QThread>

#include <process/agent_tree.h>

#include "tcp_table.h"

namespace ostrel::net {

namespace {

constexpr int kAcceptPollMs = 1;

/** A row of a connection that the far end has accepted, or is accepting. */
bool isConnection(const TcpRow& row)
{
    return row.state == TcpState::Established || row.state == TcpState::SynReceived;
}

/** Whether the table names our own process as the owner of a loopback connection that we
 * make for the purpose; 1 if it names it, 0 if it names none, -1 where it cannot be made. */
int tableNamesOwnSockets()
{
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    int answer = -1;
    if (listener != INVALID_SOCKET && client != INVALID_SOCKET
        && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::listen(listener, 1) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0
        && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    {
        const int port = ntohs(address.sin_port);
        const quint64 self = GetCurrentProcessId();
        readTcpRows([&](const TcpRow& row) {
            if (!isConnection(row) || (row.localPort != port && row.remotePort != port))
                return false;
            if (row.owner == self)
                answer = 1;
            else if (row.owner == 0 && answer < 0)
                answer = 0;
            return answer == 1;
        });
    }
    if (client != INVALID_SOCKET)
        ::closesocket(client);
    if (listener != INVALID_SOCKET)
        ::closesocket(listener);
    return answer;
}

} // namespace

ConnectionPeer peerOfConnection(int port, int localPort, int remotePort, const AgentTree& agent,
    int acceptWaitMs)
{
    if (remotePort != port)
        return ConnectionPeer::Foreign;
    QElapsedTimer waited;
    waited.start();
    for (;;)
    {
        bool found = false;
        ConnectionPeer peer = ConnectionPeer::NotAccepted;
        const bool read = readTcpRows([&](const TcpRow& row) {
            // Only a connection row: a closing one of pid 0 (TIME_WAIT) is nobody's.
            if (!isConnection(row) || row.localPort != port || row.remotePort != localPort
                || !isLoopback4(row.local) || !isLoopback4(row.remote))
            {
                return false;
            }
            found = true;
            peer = row.owner == 0 ? ConnectionPeer::CannotTell
                : agent.containsProcess(static_cast<qint64>(row.owner)) ? ConnectionPeer::Agent
                                                                         : ConnectionPeer::Foreign;
            return true;
        });
        if (!read)
            return ConnectionPeer::CannotTell;
        if (found)
            return peer;
        if (waited.elapsed() >= acceptWaitMs)
            return ConnectionPeer::NotAccepted;
        QThread::msleep(kAcceptPollMs);
    }
}

bool systemNamesNoSocketOwners()
{
    static std::once_flag once;
    static bool namesNone = false;
    std::call_once(once, [] { namesNone = tableNamesOwnSockets() == 0; });
    return namesNone;
}

} // namespace ostrel::net
