#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QByteArray>
#include <QString>

namespace ostrel::agent_log {
class LogFiles;
} // namespace ostrel::agent_log

/**
 * The agent's standard output and error, kept by the plug-in: read from a pipe by a thread of
 * its own, so that neither the agent nor anything of the host waits for the disk, and written
 * into "ostrel-agent.log" in the log folder beside the agent folder (not inside it, which a
 * package fills). Rotated while the agent runs: at most kFiles files of kFileBytes each
 * ("ostrel-agent.log", then ".1" to ".3", the oldest last). When the disk does not take it as
 * fast as the agent writes, the oldest output not yet written is dropped, so that the newest
 * always reaches the log, and a line there says how much; memory stays bounded. Where the log
 * cannot be written at all (a rotation refused, a file that cannot be opened, a full disk), the
 * output is dropped and counted, and the writer tries again after a pause that grows up to
 * kLongestPauseMs: it never spins, never passes the cap, and the line it writes once it can names
 * exactly the bytes lost. No folder or file is ever opened through a link (O_NOFOLLOW and *at()
 * calls on Linux; reparse points refused on Windows). Made and used on the worker thread; its
 * destructor returns within moments, whatever the disk or the agent's descendants do.
 */
class AgentLog
{
public:
    static constexpr qint64 kFileBytes = 4 * 1024 * 1024;
    static constexpr int kFiles = 4;
    /** Output held between reading it and writing it; past this it is dropped. */
    static constexpr qint64 kBufferBytes = 1024 * 1024;
    /** The pauses after a failure to write: the first, and the longest they grow to. */
    static constexpr int kFirstPauseMs = 500;
    static constexpr int kLongestPauseMs = 8000;
    static constexpr const char* kFolderName = "ostrel-agent-log";
    static constexpr const char* kFileName = "ostrel-agent.log";

    /** baseDir: the plug-in's folder; the log folder is made in it when first needed. */
    explicit AgentLog(const QString& baseDir);
    /** Stops reading and writing; output not yet written is dropped. */
    ~AgentLog();

    QString path() const;

    /**
     * Before an agent starts: a new pipe, whose read end is read from now on. Returns the
     * native handle of the write end for the agent's standard output and error (a file
     * descriptor on Linux, a HANDLE on Windows; only the agent inherits it), or -1 when no pipe
     * could be made; closeWriteEnd() once the agent has started (or failed to).
     */
    qintptr openChannel();
    void closeWriteEnd(qintptr writeEnd);

    /**
     * Once the agent has ended: what its pipes still hold is read, then every reader stops and
     * its read end is closed, even where a descendant of the agent (one that left its process
     * group) holds the write end open. Bounded; a held pipe then costs nothing.
     */
    void closeChannels();

private:
    struct Reader;

    void read(Reader* reader);
    void write();
    /** Writes the line for earlier drops, then chunk: returns what stays owed, the drops not
     * reported and the bytes of chunk not written. */
    qint64 writeChunk(ostrel::agent_log::LogFiles& files, const QByteArray& chunk,
        qint64 dropped);
    void append(const char* data, qint64 size);

    const QString m_folder;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_pending; //< Read, not yet written, oldest first.
    qint64 m_pendingBytes = 0; //< At most kBufferBytes.
    qint64 m_dropped = 0; //< Bytes dropped since the last line that said so.
    bool m_stopping = false;
    std::list<std::unique_ptr<Reader>> m_readers;
    std::thread m_writer;
};
