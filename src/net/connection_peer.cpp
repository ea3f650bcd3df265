/*
 * Lets the agent's connections carry passwords, and untellable ones only where the system names no
 * socket owners.
 */
#include "connection_peer.h"

#include <atomic>

#include <QDebug>

namespace ostrel::net {

bool mayCarryPasswords(ConnectionPeer peer)
{
    if (peer == ConnectionPeer::Agent)
        return true;
    if (peer != ConnectionPeer::CannotTell || !systemNamesNoSocketOwners())
        return false;
    static std::atomic<bool> logged{false};
    // The atomic exchange lets exactly one call, on any thread, log this note.
    if (!logged.exchange(true))
    {
        qInfo() << "[Ostrel] This system names no socket's owner at all; a connection to the "
                   "agent's port is taken for the agent's";
    }
    return true;
}

} // namespace ostrel::net
