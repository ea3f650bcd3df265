#pragma once

#include <QString>
#include <QStringList>

/**
 * Where an agent handler keeps the agent. The base directory is the plug-in's home directory as
 * the host names it (forward slashes, no trailing one), or a fixed default where it names none.
 * Both flavours install side by side in directories that differ in their last character: an
 * agent that the other flavour installed is used unless the own directory holds one. What an
 * interrupted update left aside is put back first, so that the rule sees the agent that is
 * there.
 */
struct AgentFolder
{
    QString baseDir; //< Where the agent and its package live.
    QStringList pluginDirs; //< This flavour's directory and the sibling's, whose agents are ours.

    /** Any thread; homeDir as the host reports it. */
    static AgentFolder resolve(const QString& homeDir);
    /**
     * What names the folder dir however it is spelled (through a link, a relative path): its
     * device and inode on Linux, its resolved path on Windows; the path as given where the
     * folder cannot be looked at.
     */
    static QString identityOf(const QString& dir);
    /** The agent executable under a base directory. */
    static QString agentExecutableIn(const QString& baseDir);
};
