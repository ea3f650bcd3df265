#pragma once

#include <QString>

#include "stop_flag.h"

class QFileDevice;

namespace ostrel {

/**
 * Removes whatever is at path: a file, a link or junction (itself, never what it leads to) or a
 * folder with everything below it. Never descends into a link or reparse point: a folder is
 * entered only once it is known to be a real folder (Linux: opened with O_NOFOLLOW and emptied
 * relative to that descriptor; Windows: entries read with their attributes, every reparse point
 * removed as such). Stops between two entries when stop is set, leaving the rest. True when
 * nothing is there any more. The one way the plug-in removes a folder.
 */
bool removePath(const QString& path, const StopFlag* stop = nullptr);

/**
 * Writes all of data, going on after a short write; false on the write that fails, whose
 * error (the OS's, such as "No space left on device") the file then reports.
 */
bool writeFully(QFileDevice& file, const char* data, qint64 size);

} // namespace ostrel
