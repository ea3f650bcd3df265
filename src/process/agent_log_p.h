#pragma once

// The platform's part of AgentLog: pipes, and the log folder's files.

#include <QString>

namespace ostrel::agent_log {

/** A pipe whose read end stays with us and whose write end a child may be given. */
bool makePipe(qintptr* readEnd, qintptr* writeEnd);
void closeEnd(qintptr end);

/** Something that wakes a blocked readSome() to stop (Linux); -1 where none is needed. */
qintptr makeStopSignal();
void raiseStopSignal(qintptr signal);
void closeStopSignal(qintptr signal);

/** What readSome() returns besides bytes read. */
constexpr qint64 kEndOfPipe = 0;
constexpr qint64 kReadFailed = -1;
constexpr qint64 kStopRaised = -2;

/** Blocks for output: bytes read, kEndOfPipe, kReadFailed, or kStopRaised. */
qint64 readSome(qintptr readEnd, qintptr stopSignal, char* buffer, qint64 size);
/** Output there now, without waiting: bytes read; 0 when there is none (or on error). */
qint64 readWaiting(qintptr readEnd, char* buffer, qint64 size);

/** Names the calling thread, as tools that list threads show it (Linux). */
void nameThisThread(const char* name);

/** The calling thread, as interruptRead() takes it; release with forgetThread(). */
qintptr currentThread();
void forgetThread(qintptr thread);
/** Breaks a readSome() of that thread off (Windows, where no stop signal reaches a read). */
void interruptRead(qintptr thread);

/**
 * The log folder and its files, none of them ever opened through a link: a folder or file that
 * is a link (or reparse point) is removed itself, unfollowed, and made anew.
 */
class LogFiles
{
public:
    LogFiles(const QString& folder, const QString& name, int files);
    ~LogFiles();
    LogFiles(const LogFiles&) = delete;
    LogFiles& operator=(const LogFiles&) = delete;

    /** Opens the current file for appending, making the folder and the file where needed. */
    bool open();
    bool isOpen() const;
    qint64 size() const { return m_size; }
    /** Appends data: the bytes the disk took, all of them unless it failed. */
    qint64 append(const char* data, qint64 size);
    /** Cuts the current file back to size (what a failed write left half done). */
    void cutBack(qint64 size);
    /** The current file becomes ".1", ".1" ".2" and so on; the oldest goes; a new one begins.
     * False (and the file closed) when a rename was refused: nothing more goes into it. */
    bool rotate();

private:
    void close();

    const QString m_folder;
    const QString m_name;
    const int m_files;
    qint64 m_size = 0;
    qintptr m_folderHandle = -1;
    qintptr m_file = -1;
};

} // namespace ostrel::agent_log
