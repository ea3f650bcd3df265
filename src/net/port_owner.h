#pragma once

class AgentTree;

namespace ostrel::net {

/** Who listens where the agent's REST requests go (127.0.0.1 on a port). */
enum class ListenerOwner: int
{
    None = 0, //< Nothing listens there.
    Agent = 1, //< Only the agent's process tree listens there.
    Foreign = 2, //< Another program listens there (perhaps beside the agent).
    Unnamed = 3, //< Something listens there, but the system names no owner (Wine's TCP table).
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
 * Whether this very process listens on the local TCP port, asked of the kernel as the
 * connection check asks it: Linux, a listening socket of that port whose inode is among this
 * process's descriptors; Windows, a listener row of that port owned by this process's id. False
 * where the system cannot tell (Wine's table names no owners).
 */
bool listensInThisProcess(int port);

} // namespace ostrel::net
