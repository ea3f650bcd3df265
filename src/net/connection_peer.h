#pragma once

#include <QtGlobal>

class AgentTree;

namespace ostrel::platform {

/** Who listens where the agent's REST requests go (127.0.0.1 on a port). */
enum class ListenerOwner: int
{
    None = 0, //< Nothing listens there.
    Agent = 1, //< Only the agent's process tree listens there.
    Foreign = 2, //< Another program listens there (perhaps beside the agent).
    Unnamed = 3, //< Something listens there, but the system names no owner (Wine's TCP table).
};

/** Who holds the far end of a connection made to 127.0.0.1 on the agent's port. */
enum class ConnectionPeer: int
{
    Agent = 0, //< The agent or a process of its tree accepted it.
    Foreign = 1, //< Another program accepted it (or holds it, on Windows).
    NotAccepted = 2, //< Nobody accepted it within the wait.
    Unnamed = 3, //< The system names no owner (Wine's TCP table).
};

/**
 * Whether the agent could serve on this local TCP port: a listener could bind it with address
 * reuse (connections of an ended agent waiting in TIME_WAIT are no obstacle) and nothing listens
 * on it, over IPv4 or IPv6. Windows: an exclusive bind on the any-address.
 */
bool isPortFree(int port);

/**
 * Who owns the listening sockets that a connection to 127.0.0.1:port could reach: the agent's
 * tree (null: none runs), another program, or nobody. A diagnostic and the end of the settle
 * time; what carries a password is judged by peerOfConnection().
 */
ListenerOwner ownerOfListener(int port, const AgentTree* agent);

/**
 * Who holds the far end of our connection from 127.0.0.1:localPort to 127.0.0.1:port: the row
 * of that very connection in the system's TCP table (Linux: /proc/net/tcp and tcp6, IPv4 or
 * IPv4-mapped; Windows: the owner table), and the owner of its socket. Waits up to acceptWaitMs
 * for the far end to be accepted. Any thread; blocks the caller for the wait.
 */
ConnectionPeer peerOfConnection(int port, int localPort, const AgentTree& agent,
    int acceptWaitMs);

} // namespace ostrel::platform
