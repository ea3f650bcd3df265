/*
 * Gives the folder of the binary that holds this code, falling back to the current directory.
 */
#include "platform.h"

#include <dlfcn.h>

#include <QDir>
#include <QFileInfo>

namespace ostrel::platform {

QString defaultBaseDir()
{
    Dl_info info{};
    // dladdr on this function's own address names the loaded module that holds it.
    if (dladdr(reinterpret_cast<void*>(&defaultBaseDir), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir::currentPath();
}

} // namespace ostrel::platform
