#pragma once

#include <QString>

class QFileDevice;

namespace ostrel {

/**
 * Removes whatever is at path: a file, a link (never what it points to) or a directory with
 * everything below it, links inside left unfollowed. True when nothing is there any more.
 */
bool removePath(const QString& path);

/**
 * Writes all of data, going on after a short write; false on the write that fails, whose
 * error (the OS's, such as "No space left on device") the file then reports.
 */
bool writeFully(QFileDevice& file, const char* data, qint64 size);

} // namespace ostrel
