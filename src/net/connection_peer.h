#pragma once

class AgentTree;

namespace ostrel::net {

/** Who holds the far end of a connection made to 127.0.0.1 on the agent's port. */
enum class ConnectionPeer: int
{
    Agent = 0, //< The agent or a process of its tree accepted it.
    Foreign = 1, //< Another program accepted it (or holds it, on Windows).
    NotAccepted = 2, //< Nobody accepted it within the wait.
    Unnamed = 3, //< The system names no owner (Wine's TCP table).
};

/**
 * Who holds the far end of our connection from 127.0.0.1:localPort to 127.0.0.1:port: the row
 * of that very connection in the system's TCP table (Linux: sock_diag, else /proc/net/tcp and
 * tcp6, IPv4 or IPv4-mapped; Windows: the owner table), and the owner of its socket. Waits up to
 * acceptWaitMs for the far end to be accepted. Any thread; blocks the caller for the wait.
 */
ConnectionPeer peerOfConnection(int port, int localPort, const AgentTree& agent,
    int acceptWaitMs);

} // namespace ostrel::net
