#pragma once

#include <string>

#include <QtGlobal>

#include <common/stop_flag.h>

class InstallProgress;

/** Result codes of extractPackage(). */
enum ExtractResult: int
{
    kExtractOk = 0, //< Every entry written, every link made, archive closed cleanly.
    kExtractArchiveError = 1, //< Archive or entry unreadable, CRC or size lies, or close failed.
    kExtractNoDestination = 2, //< The destination directory does not exist.
    kExtractOpenFileError = 3, //< An output file or folder could not be created.
    kExtractWriteError = 4, //< An output file took fewer bytes, failed at close, or no room.
    kExtractRefused = 5, //< An unsafe or clashing name, or a link not proven to stay inside.
    kExtractNoAgentFolder = 6, //< The package holds nothing in the agent folder.
    kExtractStopped = 12, //< Asked to stop (the plug-in is being released); nothing is complete.
};

/**
 * Unpacks the agent folder of the ZIP archive at archivePath into the existing directory
 * destination, which must hold nothing of that name yet (the installation unpacks into a fresh
 * staging directory): folders (0755), regular files streamed through one buffer with their Unix
 * modes (at most 0755), then Unix symbolic links. Entries outside the top-level "ostrel-agent/"
 * folder are skipped with a warning.
 *
 * Everything is judged before anything is written, from the archive's central directory: every
 * name is normalised once (empty and "." parts dropped, no climbing out, the Windows name rules
 * on every platform); two entries for one path, names that differ only in letter case and
 * anything below a file or a link refuse the package (5), as does a link that cannot be proven
 * to resolve to something of the package inside the agent folder, where it will finally live,
 * and a name already on disk when it is written. More than kMaxPackageEntries entries refuse it
 * before anything is read of them (5). The declared sizes (and on Windows the copies that stand
 * in for links) must fit the free space with a reserve of 64 MiB (else 4); a sum that overflows
 * refuses the package as well. The archive is read with ordinary reads: a file shortened or
 * unreadable meanwhile is an archive error (1) that says so. Memory stays within a few tens of
 * MiB whatever the number of entries. With durable, everything written is on the disk when 0 is
 * returned. With stop set, it ends at the next entry (or chunk of a large one) with
 * kExtractStopped. progress (if given) hears of every file written. What was written before a
 * failure stays in place. On failure, detail (if
 * given) receives a user-facing reason where there is more to say than the code. Blocks the
 * calling thread.
 */
int extractPackage(std::string archivePath, std::string destination,
    std::string* detail = nullptr, bool durable = false, const ostrel::StopFlag* stop = nullptr,
    InstallProgress* progress = nullptr);

/** The most entries a package may hold: an agent is a few thousand files; this is far more. */
constexpr quint32 kMaxPackageEntries = 1000000;
