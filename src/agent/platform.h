#pragma once

#include <QString>
#include <QStringList>

namespace ostrel::platform {

/** The agent executable's suffix: ".exe" on Windows, none elsewhere. */
QString executableSuffix();

/** Where the agent lives when the host names no plug-in home directory. */
QString defaultBaseDir();

/**
 * Makes the link of a package entry at path. Where the file system has symbolic links, one to
 * target as stored; on Windows, whose links a package cannot rely on, a copy of the regular file
 * that the link resolves to (resolvedPath), and nothing for a link to anything else.
 */
bool createLink(const QString& path, const QString& target, const QString& resolvedPath);

/** Creates a directory that only its owner may enter (0700 where modes exist). */
bool makePrivateDirectory(const QString& path);

} // namespace ostrel::platform
