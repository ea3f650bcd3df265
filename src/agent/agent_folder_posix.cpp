// Linux: a folder is named by its device and inode.

#include "agent_folder.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>

QString AgentFolder::identityOf(const QString& dir)
{
    struct stat status{};
    if (::stat(QFile::encodeName(dir).constData(), &status) != 0)
        return QDir::cleanPath(QDir(dir).absolutePath());
    return QString("%1:%2").arg(static_cast<qulonglong>(status.st_dev))
        .arg(static_cast<qulonglong>(status.st_ino));
}
