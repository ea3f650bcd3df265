#pragma once

#include <QString>

namespace ostrel::platform {

/** The agent executable's suffix: ".exe" on Windows, none elsewhere. */
QString executableSuffix();

/** Where the agent lives when the host names no plug-in home directory. */
QString defaultBaseDir();

/** Forcibly ends every process named like the agent, a stale one or the other build's. */
void killStrayAgents();

} // namespace ostrel::platform
