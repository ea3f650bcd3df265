#pragma once

#include <QString>

namespace ostrel::platform {

/** The agent executable's suffix: ".exe" on Windows, none elsewhere. */
QString executableSuffix();

/** Where the agent lives when the host names no plug-in home directory. */
QString defaultBaseDir();

/** Whether the agent can serve on this local TCP port: nothing else holds or serves it. */
bool isPortFree(int port);

/** Forcibly ends every process named like the agent, a stale one or the other build's. */
void killStrayAgents();

} // namespace ostrel::platform
