#include "platform.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ostrel::platform {

QString executableSuffix()
{
    return ".exe";
}

QString defaultBaseDir()
{
    return "C:/Program Files/Quorvane/Lumaris/MediaServer/plugins";
}

bool createLink(const QString& path, const QString& target, const QString& resolvedPath)
{
    // QFile::link would make a shell shortcut (.lnk), which no program follows as a file.
    if (QFileInfo(resolvedPath).isFile())
        return QFile::copy(resolvedPath, path);
    qWarning() << "[Ostrel] Package link to something other than a file skipped:" << path
               << "->" << target;
    return true;
}

bool makePrivateDirectory(const QString& path)
{
    return QDir().mkdir(path);
}

} // namespace ostrel::platform
