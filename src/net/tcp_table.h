#pragma once

// The system's TCP tables, read the same way for the listener and the connection checks.

#include <functional>

#include <QHostAddress>
#include <QtGlobal>

namespace ostrel::net {

/** The states of a table row that the checks tell apart. */
enum class TcpState: int
{
    Other = 0, //< Closing, waiting, or anything else.
    Listen = 1, //< A listening socket.
    SynReceived = 2, //< A connection that the far end has not completed yet.
    Established = 3, //< A connection in use.
};

/** One row of the system's TCP tables, reduced to what the checks look at. */
struct TcpRow
{
    QHostAddress local;
    int localPort = 0;
    QHostAddress remote;
    int remotePort = 0;
    TcpState state = TcpState::Other;
    /** Linux: the socket's inode (0 while nobody has accepted it); Windows: the owning
     * process id (0 where the system names none). */
    quint64 owner = 0;
};

/**
 * Calls visit with every row of the IPv4 and the IPv6 table until it returns true. False when
 * neither table could be read, so that "no such row" is never told where the system said
 * nothing. The read is bounded however large (or hostile) the tables are.
 */
bool readTcpRows(const std::function<bool(const TcpRow& row)>& visit);

/** 127.0.0.1, over IPv4 or IPv4-mapped on a dual-stack socket. */
bool isLoopback4(const QHostAddress& address);

/** A listening address that takes connections to 127.0.0.1: the loopback address, the IPv4
 * any-address (plain or mapped), or the IPv6 any-address of a dual-stack socket. */
bool reaches127(const QHostAddress& address);

} // namespace ostrel::net
