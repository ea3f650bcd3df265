/*
 * Decides whether a process is one of our agents by its executable path alone: after both paths
 * are turned to forward slashes, the path must be a plug-in directory, then a slash, then exactly
 * one of four relative agent locations, compared case-insensitively only on Windows.
 */
#include "stray_agents.h"

#include <algorithm>

#include <QDir>

#include <install/install_layout.h>

namespace ostrel {

namespace {

#if defined(_WIN32)
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

/** The relative paths an agent of ours may run from. */
QStringList agentPlaces()
{
    const QString exe = QString(layout::kAgentExecutable) + layout::kExecutableSuffix;
    return {QString("%1/%2").arg(layout::kAgentFolder, exe),
        QString("%1/%2").arg(layout::kPendingFolder, exe),
        QString("%1/%2").arg(layout::kAsideFolder, exe),
        QString("%1/%2/%3").arg(layout::kStagingFolder, layout::kAgentFolder, exe)};
}

} // namespace

bool isOurAgentExecutable(const QString& executable, const QStringList& pluginDirs)
{
    const QString path = QDir::fromNativeSeparators(executable);
    // Built once, on the first call, and reused by every later call.
    static const QStringList places = agentPlaces();
    return std::any_of(pluginDirs.begin(), pluginDirs.end(), [&](const QString& dir) {
        // The added slash keeps a plug-in directory /p/a from matching a path under /p/ab.
        const QString root = QDir::fromNativeSeparators(dir) + "/";
        return path.startsWith(root, kPathCase)
            && places.contains(path.mid(root.size()), kPathCase);
    });
}

} // namespace ostrel
