#pragma once

namespace ostrel {

/**
 * The long fixed waits and counts of the plug-in, gathered in one place. The product never
 * changes them; tests shorten them through timing() before they start the code under test.
 */
struct Timing
{
    int restartDelayMs = 10000; //< Pause before restarting an agent that ended abnormally.
    int settleMs = 3000; //< Sleep after an agent process has started.
    int startWaitMs = 30000; //< Longest wait for an agent process to start.
    int requestTimeoutMs = 11000; //< Time-out of a REST request to the agent.
    int downloadTimeoutMs = 10000; //< Time-out of a download request; inactivity for the package.
    int retryPauseUnitMs = 2000; //< Pause before download attempt n is n times this.
    int restartLimit = 1000; //< Restarts after abnormal ends before a reinstall instead.
    int provingMs = 120000; //< How long an updated agent runs and listens before it has proven
                            //< itself (then answers a status request) and the previous one goes.
};

Timing& timing();

} // namespace ostrel
