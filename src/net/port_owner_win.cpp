// Windows: the port probe is an exclusive bind; listeners' owners by process id and the
// agent's job.

#include "port_owner.h"

#include <windows.h>

#include <QHostAddress>
#include <QTcpSocket>

#include <process/agent_tree.h>

#include "tcp_table.h"

namespace ostrel::net {

bool isPortFree(int port)
{
    QTcpSocket probe;
    return probe.bind(QHostAddress::Any, static_cast<quint16>(port),
        QAbstractSocket::DontShareAddress);
}

ListenerOwner ownerOfListener(int port, const AgentTree* agent)
{
    ListenerOwner owner = ListenerOwner::None;
    readTcpRows([&](const TcpRow& row) {
        if (row.state != TcpState::Listen || row.localPort != port || !reaches127(row.local))
            return false;
        // Windows itself never owns a TCP socket of pid 0; Wine's table names no owners at all.
        if (row.owner == 0)
        {
            owner = ListenerOwner::Unnamed;
            return true;
        }
        if (!agent || !agent->containsProcess(static_cast<qint64>(row.owner)))
        {
            owner = ListenerOwner::Foreign;
            return true;
        }
        owner = ListenerOwner::Agent;
        return false;
    });
    return owner;
}

bool listensInThisProcess(int port)
{
    const quint64 self = GetCurrentProcessId();
    bool found = false;
    readTcpRows([&](const TcpRow& row) {
        found = row.state == TcpState::Listen && row.localPort == port && row.owner == self;
        return found;
    });
    return found;
}

} // namespace ostrel::net
