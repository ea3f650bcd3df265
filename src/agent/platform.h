#pragma once

#include <QString>
#include <QStringList>

namespace ostrel::platform {

/** Where the agent lives when the host names no plug-in home directory. */
QString defaultBaseDir();

} // namespace ostrel::platform
