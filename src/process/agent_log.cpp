#include "agent_log.h"

#include <QDebug>

#include "agent_log_p.h"

#include <install/file_system.h>

namespace {

constexpr qint64 kReadBytes = 64 * 1024;
/** What a stopped reader still takes from its pipe: the agent's last words, not a flood. */
constexpr qint64 kDrainBytes = 1024 * 1024;
constexpr int kInterruptAttempts = 100;
constexpr int kInterruptPauseMs = 20;
constexpr const char* kWriterThreadName = "ostrel-log-out"; //< At most 15 characters.

QByteArray dropNotice(qint64 dropped)
{
    return "\n[Ostrel] " + QByteArray::number(dropped)
        + " bytes of the agent's output were dropped: the disk did not keep up\n";
}

} // namespace

struct AgentLog::Reader
{
    qintptr readEnd = -1;
    qintptr stopSignal = -1; //< Linux: an eventfd that wakes this reader to stop.
    std::thread thread;
    qintptr nativeThread = -1; //< Guarded by the log's mutex, as is ended.
    bool ended = false;
};

AgentLog::AgentLog(const QString& baseDir): m_folder(baseDir + "/" + kFolderName)
{
    m_writer = std::thread([this] { write(); });
}

AgentLog::~AgentLog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    closeChannels();
    m_writer.join();
}

QString AgentLog::path() const
{
    return m_folder + "/" + kFileName;
}

qintptr AgentLog::openChannel()
{
    closeChannels(); //< The last agent's readers, should any still be there.
    qintptr readEnd = -1;
    qintptr writeEnd = -1;
    if (!ostrel::agent_log::makePipe(&readEnd, &writeEnd))
    {
        qWarning() << "[Ostrel] No pipe for the agent's output; it is not logged";
        return -1;
    }
    auto reader = std::make_unique<Reader>();
    reader->readEnd = readEnd;
    reader->stopSignal = ostrel::agent_log::makeStopSignal();
    Reader* const started = reader.get();
    m_readers.push_back(std::move(reader));
    started->thread = std::thread([this, started] { read(started); });
    return writeEnd;
}

void AgentLog::closeWriteEnd(qintptr writeEnd)
{
    if (writeEnd != -1)
        ostrel::agent_log::closeEnd(writeEnd);
}

void AgentLog::closeChannels()
{
    for (const auto& reader: m_readers)
    {
        ostrel::agent_log::raiseStopSignal(reader->stopSignal);
        // Where no signal reaches a read, it is broken off until the reader has seen it.
        for (int attempt = 0; attempt < kInterruptAttempts; ++attempt)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (reader->ended)
                break;
            ostrel::agent_log::interruptRead(reader->nativeThread);
            m_wake.wait_for(lock, std::chrono::milliseconds(kInterruptPauseMs));
        }
        reader->thread.join();
        ostrel::agent_log::closeStopSignal(reader->stopSignal);
    }
    m_readers.clear();
}

void AgentLog::read(Reader* reader)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reader->nativeThread = ostrel::agent_log::currentThread();
    }
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    for (;;)
    {
        const qint64 got = ostrel::agent_log::readSome(reader->readEnd, reader->stopSignal,
            buffer.get(), kReadBytes);
        if (got == ostrel::agent_log::kStopRaised)
        {
            // What the agent wrote before it ended is still its own; anything later is not.
            for (qint64 drained = 0; drained < kDrainBytes;)
            {
                const qint64 waiting =
                    ostrel::agent_log::readWaiting(reader->readEnd, buffer.get(), kReadBytes);
                if (waiting <= 0)
                    break;
                append(buffer.get(), waiting);
                drained += waiting;
            }
            break;
        }
        if (got <= 0)
            break;
        append(buffer.get(), got);
    }
    ostrel::agent_log::closeEnd(reader->readEnd);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reader->ended = true;
        ostrel::agent_log::forgetThread(reader->nativeThread);
        reader->nativeThread = -1;
    }
    m_wake.notify_all();
}

void AgentLog::append(const char* data, qint64 size)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.emplace_back(data, static_cast<int>(size));
        m_pendingBytes += size;
        // Never more than the buffer: the agent must not wait for the disk, nor the host's
        // memory grow with it. The oldest goes first.
        while (m_pendingBytes > kBufferBytes && m_pending.size() > 1)
        {
            m_pendingBytes -= m_pending.front().size();
            m_dropped += m_pending.front().size();
            m_pending.pop_front();
        }
    }
    m_wake.notify_all();
}

void AgentLog::write()
{
    ostrel::agent_log::nameThisThread(kWriterThreadName);
    ostrel::agent_log::LogFiles files(m_folder, kFileName, kFiles);
    int pauseMs = 0; //< After a failure: grows while failures go on.
    for (;;)
    {
        QByteArray chunk;
        qint64 dropped = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (pauseMs > 0)
            {
                // Output that arrives meanwhile waits in the buffer, or is dropped and counted.
                m_wake.wait_for(lock, std::chrono::milliseconds(pauseMs),
                    [this] { return m_stopping; });
            }
            else
            {
                m_wake.wait(lock,
                    [this] { return m_stopping || !m_pending.empty() || m_dropped > 0; });
            }
            if (m_stopping)
                return;
            chunk.reserve(static_cast<int>(m_pendingBytes));
            for (const QByteArray& piece: m_pending)
                chunk += piece;
            m_pending.clear();
            m_pendingBytes = 0;
            dropped = m_dropped;
            m_dropped = 0;
        }
        if (chunk.isEmpty() && dropped == 0)
        {
            pauseMs = 0;
            continue;
        }
        const qint64 owed = writeChunk(files, chunk, dropped);
        if (owed == 0)
        {
            pauseMs = 0;
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dropped += owed; //< Said in the log once it takes lines again.
        pauseMs = qBound(kFirstPauseMs, pauseMs * 2, kLongestPauseMs);
    }
}

qint64 AgentLog::writeChunk(ostrel::agent_log::LogFiles& files, const QByteArray& chunk,
    qint64 dropped)
{
    if (!files.isOpen() && !files.open())
        return dropped + chunk.size();
    if (dropped > 0)
    {
        const QByteArray notice = dropNotice(dropped);
        const qint64 before = files.size();
        if (files.size() + notice.size() > kFileBytes && !files.rotate())
            return dropped + chunk.size();
        if (files.append(notice.constData(), notice.size()) < notice.size())
        {
            files.cutBack(before); //< No half line: the count stays owed, whole.
            return dropped + chunk.size();
        }
    }
    qint64 done = 0;
    while (done < chunk.size())
    {
        if (files.size() >= kFileBytes && !files.rotate())
            break;
        const qint64 piece = qMin(chunk.size() - done, kFileBytes - files.size());
        const qint64 written = files.append(chunk.constData() + done, piece);
        done += written;
        if (written < piece)
            break;
    }
    return chunk.size() - done;
}

namespace ostrel::agent_log {

qint64 LogFiles::append(const char* data, qint64 size)
{
    const qint64 before = m_size;
    ostrel::install::writeAll(m_file, data, size, &m_size);
    return m_size - before;
}

} // namespace ostrel::agent_log
