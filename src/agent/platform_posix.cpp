#include "platform.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ostrel::platform {

QString executableSuffix()
{
    return QString();
}

QString defaultBaseDir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&defaultBaseDir), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir::currentPath();
}

bool createLink(const QString& path, const QString& target, const QString& /*resolvedPath*/)
{
    return QFile::link(target, path);
}

bool makePrivateDirectory(const QString& path)
{
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0;
}

} // namespace ostrel::platform
