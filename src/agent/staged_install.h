#pragma once

#include <string>

#include <QString>

/**
 * Installs the agent folder of a package into a base directory whole or not at all. The package
 * is unpacked into a fresh private staging directory inside the base directory; only a complete
 * extraction replaces the installed folder, by renames (installed folder aside, staged folder
 * into place, the old one removed after). Any failure leaves the installed folder as it was.
 * Where the installed folder cannot be moved (a running program on Windows), the staged folder
 * is kept and swapped in by swapPending() before the next start. Not thread-safe; the agent
 * handler calls it from its own thread.
 */
class StagedInstall
{
public:
    explicit StagedInstall(const QString& baseDir);

    /**
     * Unpacks the package at packagePath and swaps its agent folder in. Returns the code of
     * extractPackage(); detail receives its user-facing reason on failure, if it has one.
     */
    int install(const QString& packagePath, std::string* detail);

    /** Swaps in a folder that an earlier install had to keep. False while it stays pending. */
    bool swapPending();

private:
    bool swapIn(const QString& staged);

    const QString m_installed; //< baseDir/ostrel-agent
    const QString m_staging; //< Where a package is unpacked; removed after every install.
    const QString m_pending; //< A complete agent folder waiting for the installed one to free.
    const QString m_aside; //< The installed folder while a swap runs.
};
