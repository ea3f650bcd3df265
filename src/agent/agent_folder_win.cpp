// Windows: a folder is named by its resolved path, in one letter case as its file systems read it.

#include "agent_folder.h"

#include <QDir>
#include <QFileInfo>

QString AgentFolder::identityOf(const QString& dir)
{
    const QFileInfo folder(dir);
    const QString resolved = folder.canonicalFilePath();
    return (resolved.isEmpty() ? QDir::cleanPath(folder.absoluteFilePath()) : resolved)
        .toCaseFolded();
}
