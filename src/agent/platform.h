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

/**
 * Creates a directory that only the current user may enter. Linux: mode 0700. Windows: a
 * protected DACL (nothing inherited from the parent) granting full access to the current user
 * and SYSTEM only, set as the directory is created, so there is no moment with the parent's
 * permissions.
 */
bool makePrivateDirectory(const QString& path);

} // namespace ostrel::platform
