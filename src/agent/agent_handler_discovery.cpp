// Following the media server's port from the host's multicast discovery announcements.

#include "agent_handler.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QNetworkInterface>

#include <net/port_owner.h>

namespace {

// Announcements for this device are heard on this multicast group at kDiscoveryPort, while the
// probe goes to the same group at kProbePort.
const QHostAddress kDiscoveryGroup("239.255.11.11");
constexpr quint16 kDiscoveryPort = 5008;
constexpr quint16 kProbePort = 5007;
constexpr char kProbe[] =
    R"({ magic: "7B938F06-ACF1-45f0-8303-98AA8057739A" }, { seed: "" }, {peerType: ""})";
// writeDatagram is given sizeof minus the terminator, so this assertion fixes the number of bytes
// the probe sends at 79.
static_assert(sizeof(kProbe) - 1 == 79, "the probe is 79 bytes without a terminator");
// Caps the read buffer: a pending size above this is clamped to it, and a negative size (no
// datagram) gives an empty buffer.
constexpr qint64 kMaxDatagramBytes = 65536;

} // namespace

// Repeated calls do no harm: once the socket is bound it returns at once. A bind or join failure
// is only logged; the slot is still connected and the probe still sent.
void AgentHandler::setupDiscovery()
{
    if (m_discoverySocket.state() == QAbstractSocket::BoundState)
        return;
    // ShareAddress lets other sockets on this machine bind the same discovery port alongside this
    // one.
    if (!m_discoverySocket.bind(QHostAddress::AnyIPv4, kDiscoveryPort,
            QAbstractSocket::ShareAddress))
    {
        qCritical() << "[Ostrel] Error while binding port for discovery:"
                    << m_discoverySocket.errorString();
    }
    if (!m_discoverySocket.joinMulticastGroup(kDiscoveryGroup))
    {
        qCritical() << "[Ostrel] Error while joining mcast grp for discovery:"
                    << m_discoverySocket.errorString();
    }
    // UniqueConnection keeps a second call from delivering each datagram to the slot twice.
    connect(&m_discoverySocket, &QUdpSocket::readyRead,
        this, &AgentHandler::processDiscoveryDatagram, Qt::UniqueConnection);

    // The probe is sent once, from a separate socket on any free port that is destroyed when this
    // method returns.
    QUdpSocket probe(this);
    probe.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    probe.writeDatagram(kProbe, sizeof(kProbe) - 1, kDiscoveryGroup, kProbePort);
}

void AgentHandler::processDiscoveryDatagram()
{
    // Reads every pending datagram in one pass; one that is not valid JSON, or that names another
    // device, is skipped without ending the loop.
    while (m_discoverySocket.hasPendingDatagrams())
    {
        QByteArray buffer(static_cast<int>(qBound<qint64>(0,
            m_discoverySocket.pendingDatagramSize(), kMaxDatagramBytes)), '\0');
        QHostAddress sender;
        quint16 senderPort = 0;
        m_discoverySocket.readDatagram(buffer.data(), buffer.size(), &sender, &senderPort);
        QJsonParseError error{};
        const QJsonObject announcement = QJsonDocument::fromJson(buffer, &error).object();
        if (error.error != QJsonParseError::NoError)
            continue;
        if (announcement.value("id").toString() != m_deviceId)
            continue;
        const int port = announcement.value("port").toInt(0);
        // A port is taken only when present (0 when missing or not a number), different from the
        // known one, and the media server's own. E.g. 7002 announced while 7001 is known, sent
        // from a local address, with this process listening on 7002: it is taken and the agent
        // pinged with it at once.
        if (port != 0 && port != m_mediaServerPort.load() && isOwnMediaServer(sender, port))
        {
            qInfo() << "[Ostrel] ***** port number changed to [" << port << "] *****";
            m_mediaServerPort = port;
            sendPingToAgent();
        }
    }
}

// Both tests must pass: the sender is a loopback address or one of this host's own interface
// addresses, and the port is in 1..65535 and listened on by this process.
bool AgentHandler::isOwnMediaServer(const QHostAddress& sender, int port)
{
    // Anyone on the network may send an announcement with our identifier in it: only a port
    // that this very process, the media server that loaded us, listens on is its own.
    const bool fromHere =
        sender.isLoopback() || QNetworkInterface::allAddresses().contains(sender);
    const bool ours =
        fromHere && port > 0 && port < 65536 && ostrel::net::listensInThisProcess(port);
    // m_rejectedPorts never shrinks, so each rejected port is logged only the first time, though
    // later announcements of it are still checked again.
    if (!ours && !m_rejectedPorts.contains(port))
    {
        m_rejectedPorts.insert(port);
        qWarning().noquote() << QString("[Ostrel] An announced media server port %1 is ignored: "
            "%2").arg(port).arg(fromHere ? "this media server does not listen on it"
                                         : "it came from " + sender.toString()
                + ", not from this machine");
    }
    return ours;
}
