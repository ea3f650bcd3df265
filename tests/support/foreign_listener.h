#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace test {

/**
 * Another program's listening socket on a loopback address and port, made the way such a
 * program would (Qt's server sockets reuse addresses on Unix, so TIME_WAIT is no obstacle).
 * Tells whether anybody connected to it. Lives on the test's thread.
 */
class ForeignListener
{
public:
    ForeignListener(const QString& address, int port)
    {
        listening = m_server.listen(QHostAddress(address), static_cast<quint16>(port));
    }

    /** Whether a connection has arrived: whether anybody reached this socket. */
    bool wasReached() { return m_server.waitForNewConnection(0) || m_server.hasPendingConnections(); }

    /** Makes one connection to itself and closes its own end first, as a server does that
     * ends the exchange, which leaves that end in TIME_WAIT. */
    bool connectAndCloseFirst()
    {
        QTcpSocket client;
        client.connectToHost(m_server.serverAddress(), m_server.serverPort());
        if (!client.waitForConnected(2000) || !m_server.waitForNewConnection(2000))
            return false;
        QTcpSocket* accepted = m_server.nextPendingConnection();
        accepted->close();
        delete accepted;
        client.waitForDisconnected(2000);
        client.close();
        return true;
    }

    bool listening = false;

private:
    QTcpServer m_server;
};

} // namespace test
