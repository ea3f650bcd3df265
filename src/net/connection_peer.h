#pragma once

class AgentTree;

namespace ostrel::net {

/** Who holds the far end of a connection made to 127.0.0.1 on the agent's port. */
enum class ConnectionPeer: int
{
    Agent = 0, //< The agent or a process of its tree accepted it.
    Foreign = 1, //< Another program accepted it (or holds it, on Windows).
    NotAccepted = 2, //< Nobody accepted it within the wait.
    CannotTell = 3, //< The system could not say who holds it.
};

/**
 * Who holds the far end of our connection from 127.0.0.1:localPort to remotePort, made for the
 * agent's port: that very connection's row in the system's TCP table, and the owner of its
 * socket. Linux asks sock_diag where it sees our own end of the connection (which always
 * exists), else the tables in /proc; Windows reads the owner table, connections only (being
 * established, or established). Waits up to acceptWaitMs for the far end to be accepted. Any
 * thread; blocks the caller for the wait.
 */
ConnectionPeer peerOfConnection(int port, int localPort, int remotePort, const AgentTree& agent,
    int acceptWaitMs);

/**
 * Whether a connection whose far end is peer may carry the passwords: the agent's only; one that
 * the system cannot tell only where it names no socket's owner at all (Wine's TCP table), as
 * found once for the whole table. Any thread.
 */
bool mayCarryPasswords(ConnectionPeer peer);

/** Whether the system names no socket's owner at all; found once, from sockets of our own. */
bool systemNamesNoSocketOwners();

} // namespace ostrel::net
