#pragma once

#include <QString>
#include <QStringList>

namespace ostrel {

/** How long the end of a killed agent (ours, or a stray) is waited for. */
constexpr int kKillWaitMs = 3000;

/**
 * Whether a program is one of our agents, by where it lies: an agent executable directly in one
 * of the agent folders (installed, pending, set aside, or the one being unpacked) of one of
 * pluginDirs. Nothing else under those directories counts. The paths are canonical; Windows
 * compares them without regard to case, as its file systems do.
 */
bool isOurAgentExecutable(const QString& executable, const QStringList& pluginDirs);

/**
 * Forcibly ends stray agents, by the rule above: a stale one of an earlier run, or one the
 * other build started. Reads each process's executable and ends only a process that is still
 * the one read (a pidfd on Linux, an open handle on Windows); waits, bounded, until they are
 * gone. Starts no program. Blocks the calling thread.
 */
void killStrayAgents(const QStringList& pluginDirs);

} // namespace ostrel
