#pragma once

#include <string>

/** The agent's answer to a status request. When ok is false the other fields are untouched. */
struct AgentStatus
{
    std::string version;
    bool registered = false;
    bool allowDereg = true;
    bool ok = false;
    bool installing = false; //< No answer was asked for: the agent is being installed or updated.
    std::string progress{}; //< Then how far that is, for the owner; empty where it cannot be told.
    bool supervisedElsewhere = false; //< Nor here: another process supervises the agent.
};
