/*
 * Works out where the agent lives from the host's home directory, or the platform default when
 * that is empty, rewritten to forward slashes without one trailing slash. The sibling flavour's
 * directory is the same path with its last character flipped between '5' and '6'. What an
 * interrupted install left aside in the own base directory is put back first; only then is the
 * sibling chosen as base, and only when it alone holds the executable. pluginDirs lists the own
 * directory first, and the sibling second when there is one.
 */
#include "agent_folder.h"

#include <QFile>

#include <install/install_layout.h>
#include <install/staged_install.h>

#include "platform.h"

namespace {

// This flavour's folder; the other's differs in its last character.
constexpr const char* kOwnBuildDir = OSTREL_PLUGIN_DIR_NAME;

QString homeDirOf(const QString& homeDir)
{
    if (homeDir.isEmpty())
        return ostrel::platform::defaultBaseDir();
    // Only one trailing slash is removed: "C:\\home\\" becomes "C:/home".
    QString dir = QString(homeDir).replace('\\', '/');
    if (dir.endsWith('/'))
        dir.chop(1);
    return dir;
}

/** The other flavour's directory beside dir; empty when dir is neither flavour's. */
QString siblingOf(const QString& dir)
{
    QString otherBuildDir = kOwnBuildDir;
    otherBuildDir[otherBuildDir.size() - 1] = otherBuildDir.endsWith('6') ? QChar('5') : QChar('6');
    for (const QString& name: {QString(kOwnBuildDir), otherBuildDir})
    {
        // The match is a plain suffix test on the whole path, and only the last character is
        // flipped: a directory ending in "...6" gives the same path ending in "...5".
        if (dir.endsWith(name))
        {
            QString sibling = dir;
            sibling[sibling.size() - 1] = name.endsWith('6') ? QChar('5') : QChar('6');
            return sibling;
        }
    }
    return {};
}

} // namespace

QString AgentFolder::agentExecutableIn(const QString& baseDir)
{
    return QString("%1/%2/%3%4").arg(baseDir, ostrel::layout::kAgentFolder,
        ostrel::layout::kAgentExecutable, ostrel::layout::kExecutableSuffix);
}

AgentFolder AgentFolder::resolve(const QString& homeDir)
{
    AgentFolder folder;
    folder.baseDir = homeDirOf(homeDir);
    const QString sibling = siblingOf(folder.baseDir);
    folder.pluginDirs = QStringList{folder.baseDir};
    // Only the own base directory is restored, and before the checks below, so that they see the
    // agent that is really there.
    StagedInstall(folder.baseDir).putBackInterrupted(); //< The rest waits for the worker.
    if (sibling.isEmpty())
        return folder;
    folder.pluginDirs << sibling;
    // When both directories or neither holds the executable, the own directory stays the base.
    if (!QFile::exists(agentExecutableIn(folder.baseDir))
        && QFile::exists(agentExecutableIn(sibling)))
    {
        folder.baseDir = sibling;
    }
    return folder;
}
