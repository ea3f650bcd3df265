#include "platform.h"

#include <cstdlib>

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

void killStrayAgents(const QStringList& /*pluginDirs*/)
{
    // Result and output are of no interest: there may be nothing to end.
    std::system("TASKKILL /IM ostrel-agent.exe /F");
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
