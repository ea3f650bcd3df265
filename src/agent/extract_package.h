#pragma once

#include <string>

/** Result codes of extractPackage(). */
enum ExtractResult: int
{
    kExtractOk = 0, //< Every entry written, every link made, archive closed cleanly.
    kExtractArchiveError = 1, //< Archive or entry could not be opened or read, or close failed.
    kExtractNoDestination = 2, //< The destination directory does not exist.
    kExtractOpenFileError = 3, //< An output file could not be opened for writing.
    kExtractShortWrite = 4, //< An output file took fewer bytes than were read.
    kExtractRefused = 5, //< Directory or link creation failed, or an unsafe name or link target.
};

/**
 * Unpacks the ZIP archive at archivePath into the existing directory destination: directories,
 * regular files streamed through one 16384-byte buffer, then Unix symbolic links. Names that are
 * absolute or climb out, links pointing outside, and writes through links are refused with 5.
 * What was written before a failure stays in place. Blocks the calling thread; logs nothing.
 */
int extractPackage(std::string archivePath, std::string destination);
