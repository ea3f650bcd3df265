// Windows: the far end of a connection by its row in the TCP owner table; its owner by process id
// and the agent's job.

#include "connection_peer.h"

#include <QElapsedTimer>
#include <QThread>

#include <process/agent_tree.h>

#include "tcp_table.h"

namespace ostrel::net {

namespace {

constexpr int kAcceptPollMs = 1;

} // namespace

ConnectionPeer peerOfConnection(int port, int localPort, const AgentTree& agent,
    int acceptWaitMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;)
    {
        bool found = false;
        ConnectionPeer peer = ConnectionPeer::NotAccepted;
        visitTcpRows([&](const TcpRow& row) {
            if (row.localPort != port || row.remotePort != localPort || !isLoopback4(row.local)
                || !isLoopback4(row.remote))
            {
                return false;
            }
            found = true;
            peer = row.owner == 0 ? ConnectionPeer::Unnamed
                : agent.containsProcess(static_cast<qint64>(row.owner)) ? ConnectionPeer::Agent
                                                                         : ConnectionPeer::Foreign;
            return true;
        });
        if (found)
            return peer;
        if (waited.elapsed() >= acceptWaitMs)
            return ConnectionPeer::NotAccepted;
        QThread::msleep(kAcceptPollMs);
    }
}

} // namespace ostrel::net
