#pragma once

#include <string>

#include <QFileDevice>
#include <QString>

namespace ostrel::install {

/**
 * Creates a directory that only the current user may enter. Linux: mode 0700. Windows: a
 * protected access list (nothing inherited from the parent) granting full access to the current
 * user and SYSTEM only, set as the directory is created, so that there is no moment with the
 * parent's permissions. Fails when anything is at path already.
 */
bool makePrivateDirectory(const QString& path);

/** Renames a file or folder; error (if given) receives the system's reason on failure. */
bool renamePath(const QString& from, const QString& to, QString* error);

/**
 * Puts a folder's own entries (names made, renamed or removed in it) on the disk. Linux: fsync
 * of the folder. Windows: FlushFileBuffers on the folder's handle, where the file system takes
 * it (NTFS does; elsewhere it counts as done, as the rename itself was written through).
 */
bool flushFolder(const QString& path);

/**
 * Whether one syncfs of a file system reports the writeback errors of everything written to
 * it (Linux 5.8 and later); else each file and folder is flushed on its own. False on Windows.
 */
bool syncfsReportsErrors();

/**
 * Replaces the small file name in folder (made, private, where missing) by data, whole or not at
 * all: written beside it, renamed into place; with durable, put on the disk before the rename
 * and the folder flushed after it. Never through a link. False on any failure, with the old
 * content kept.
 */
bool writeRecord(const QString& folder, const QString& name, const QByteArray& data,
    bool durable = true);
/** The content of the small file name in folder, at most maxBytes; empty where there is none
 * (or it is a link, or larger). */
QByteArray readRecord(const QString& folder, const QString& name, qint64 maxBytes);
/** Removes the small file name in folder; true when it is not there any more. */
bool removeRecord(const QString& folder, const QString& name);

/** Puts the data of an open file on the disk (fdatasync, FlushFileBuffers). */
bool syncFile(QFileDevice& file);

/** Opens a file for reading (shared, so that others may read it too); -1 on failure. */
qintptr openForReading(const QString& path);
/** The size of a file open for reading; -1 on failure. */
qint64 sizeOf(qintptr file);
/** Reads up to size bytes at offset into data: the bytes read, 0 at the end, -1 on failure. */
qint64 readAt(qintptr file, qint64 offset, char* data, qint64 size);
void closeFile(qintptr file);
/** The system's text for the failure of the last call on this thread. */
QString lastErrorText();

/** Whether path is a folder itself: not a link or reparse point, not a file, not missing. */
bool isRealFolder(const QString& path);

/** Whether path is a regular file itself (not a link or reparse point) that can be run: on Linux
 * one that its owner may execute. */
bool isRunnableFile(const QString& path);

/** Whether anything is at path, a dangling link included. */
bool existsAt(const QString& path);

/**
 * Writes all of data to an open file (a descriptor on Linux, a HANDLE on Windows), going on
 * after short writes; written (if given) counts what went out. False on the write that fails,
 * with its reason in errno or GetLastError(); a write that takes nothing counts as a full disk.
 */
bool writeAll(qintptr file, const char* data, qint64 size, qint64* written = nullptr);

#if defined(_WIN32)
/** A path as the Windows calls take it: backslashes, wide characters. */
std::wstring nativePath(const QString& path);
#endif

} // namespace ostrel::install
