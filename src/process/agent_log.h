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

/**
 * The agent's standard output and error, kept by the plug-in: read from a pipe by a thread of
 * its own, so that neither the agent nor anything of the host waits for the disk, and written
 * into "ostrel-agent.log" in the log folder beside the agent folder (not inside it, which a
 * package fills). Rotated while the agent runs: at most kFiles files of kFileBytes each
 * ("ostrel-agent.log", then ".1" to ".3", the oldest last). When the disk does not take it as
 * fast as the agent writes, the oldest output not yet written is dropped, so that the newest
 * always reaches the log, and a line there says how much; memory stays bounded. No
 * folder or file is ever opened through a link (O_NOFOLLOW and *at() calls on Linux; reparse
 * points refused on Windows). Made and used on the worker thread.
 */
class AgentLog
{
public:
    static constexpr qint64 kFileBytes = 4 * 1024 * 1024;
    static constexpr int kFiles = 4;
    /** Output held between reading it and writing it; past this it is dropped. */
    static constexpr qint64 kBufferBytes = 1024 * 1024;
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

private:
    struct Reader;
    class File;

    void read(Reader* reader);
    void write();
    void append(const char* data, qint64 size);
    void joinEndedReaders();

    const QString m_folder;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_pending; //< Read, not yet written, oldest first.
    qint64 m_pendingBytes = 0; //< At most kBufferBytes.
    qint64 m_dropped = 0; //< Bytes dropped since the last line that said so.
    bool m_stopping = false;
    std::list<std::unique_ptr<Reader>> m_readers;
    std::thread m_writer;
    qintptr m_stopSignal = -1; //< Linux: an eventfd that wakes every reader to stop.
};
