#pragma once

#include <QString>
#include <QStringList>

namespace ostrel::platform {

/** The agent executable's suffix: ".exe" on Windows, none elsewhere. */
QString executableSuffix();

/** Where the agent lives when the host names no plug-in home directory. */
QString defaultBaseDir();

} // namespace ostrel::platform
