#pragma once

#include <string>

/** Result codes of extractPackage(). */
enum ExtractResult: int
{
    kExtractOk = 0, //< Every entry written, every link made, archive closed cleanly.
    kExtractArchiveError = 1, //< Archive or entry unreadable, CRC or size lies, or close failed.
    kExtractNoDestination = 2, //< The destination directory does not exist.
    kExtractOpenFileError = 3, //< An output file could not be opened for writing.
    kExtractWriteError = 4, //< An output file took fewer bytes, failed at close, or no room.
    kExtractRefused = 5, //< Directory or link creation failed, or an unsafe name or link.
};

/** The package's one top-level folder; nothing outside it is written. */
constexpr const char* kAgentFolderName = "ostrel-agent";

/**
 * Unpacks the agent folder of the ZIP archive at archivePath into the existing directory
 * destination: directories (0755), regular files streamed through one 16384-byte buffer with
 * their Unix modes (at most 0755), then Unix symbolic links. Entries outside the top-level
 * "ostrel-agent/" folder are skipped with a warning. Refused with 5: names that are absolute or
 * climb out, links that lead out of the agent folder when resolved with every other link, and
 * writes through links. Before anything is written the declared sizes must fit the free space
 * with a reserve of 64 MiB (else 4). What was written before a failure stays in place; callers
 * unpack into a staging directory. On failure, detail (if given) receives a user-facing reason
 * where there is more to say than the code: the sizes, or the OS error of a file.
 * Blocks the calling thread.
 */
int extractPackage(std::string archivePath, std::string destination,
    std::string* detail = nullptr);
