#pragma once

#include <functional>
#include <string>

#include <QByteArray>
#include <QString>

#include <common/stop_flag.h>

class InstallProgress;

/** Result codes of an installation beyond those of extractPackage() (which keep theirs). */
enum InstallResult: int
{
    kInstallNoStaging = 7, //< The private staging directory could not be made.
    kInstallSwapFailed = 8, //< The new folder could not move in; the installed one is kept.
    kInstallRestoreFailed = 9, //< Neither moved in; the old one waits aside for the next start.
    kInstallPendingFailed = 10, //< The folder in use could not be replaced, nor the new one kept.
    kInstallNoRunnableAgent = 11, //< The package holds no agent executable that can run here.
};

/**
 * Installs the agent folder of a package into a base directory whole or not at all, and
 * durably. The package is unpacked into a fresh private staging directory inside the base
 * directory and put on the disk; only then does it replace the installed folder, by two renames
 * (the installed folder aside, the staged one into place), each checked and each followed by a
 * flush of the base directory; the old folder is removed last. Every failure is reported with
 * its own code and reason and leaves a whole agent folder: the old one, or the new one. What
 * cannot be removed once the new folder is in place (the old folder of an agent still running
 * from it, under Wine) is logged and goes at the next start.
 *
 * Only an agent that can run replaces the installed one: the staged folder must hold the agent
 * executable for this platform as a regular file (on Linux one its owner may execute, after the
 * package's modes are applied); a package without one, an empty one included, is refused.
 *
 * recover() repairs what an interrupted install (a crash, a power cut) left: a folder set aside
 * with none in its place is put back, one set aside beside a new one is removed, and staging
 * leftovers go. Only the first needs no more than a rename (putBackInterrupted(), which the
 * host's thread may run); what is removed in bulk waits for the worker thread. Where the
 * installed folder cannot be moved (a running program on Windows), the staged folder is kept as
 * pending and swapped in by swapPending() before the next start. A stop flag ends an unpacking
 * or a removal between two entries (kExtractStopped), leaving what recovery removes later; a
 * swap, a few renames, is never cut short. Not thread-safe; the agent handler calls it from its
 * own thread.
 */
class StagedInstall
{
public:
    /** How a file or folder is renamed; error receives the reason of a failure. */
    using Rename = std::function<bool(const QString& from, const QString& to, QString* error)>;

    /** rename: the file system's; tests make one step of the swap fail through it. */
    explicit StagedInstall(const QString& baseDir, Rename rename = {},
        const ostrel::StopFlag* stop = nullptr);

    /**
     * Unpacks the package at packagePath and swaps its agent folder in. Returns 0, a code of
     * extractPackage() or of InstallResult; detail receives the user-facing reason on failure.
     * With packageHash (its SHA-256), an agent that was installed is kept as the previous one
     * (PreviousAgent) while the new one is on trial; without, it is removed.
     */
    int install(const QString& packagePath, std::string* detail,
        const QByteArray& packageHash = {});

    /** Repairs what an interrupted install left (recover()), then swaps in a folder that an
     * earlier install had to keep. False while it stays pending. */
    bool swapPending();

    /** Who hears of every file unpacked; none by default. */
    void setProgress(InstallProgress* progress) { m_progress = progress; }

    /** Puts back what an interrupted install left; see above. True when a whole agent folder
     * (or none at all, as before any install) stands in place afterwards. */
    bool recover();

    /** The part of recover() that is a rename at most: a whole agent folder left aside with none
     * in its place is put back. */
    void putBackInterrupted();

private:
    /** Replaces the installed folder by staged; a code, and detail on failure. */
    int swapIn(const QString& staged, std::string* detail);
    /** Puts a set-aside whole agent back, or removes the folder where one is in place. True
     * when nothing is left aside. */
    bool putBackAside();
    bool rename(const QString& from, const QString& to, QString* error) const;
    /** Refuses a staged folder without an agent that can run here; 0 when it has one. */
    int checkRunnable(const QString& staged, std::string* detail) const;
    int failure(int code, const QString& reason, std::string* detail) const;
    void removeLeftover(const QString& path) const;

    const Rename m_rename;
    const ostrel::StopFlag* const m_stop;
    bool m_keepsPrevious = false; //< The agent set aside by the swap becomes the previous one.
    InstallProgress* m_progress = nullptr;
    const QString m_base;
    const QString m_installed; //< baseDir/ostrel-agent
    const QString m_staging; //< Where a package is unpacked; removed after every install.
    const QString m_pending; //< A complete agent folder waiting for the installed one to free.
    const QString m_aside; //< The installed folder while a swap runs.
};
