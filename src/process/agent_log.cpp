#include "agent_log.h"

#include <QDebug>

#include "agent_log_p.h"

namespace {

constexpr qint64 kReadBytes = 64 * 1024;
constexpr int kReopenPauseMs = 1000; //< After a failure to open the log, before the next try.
constexpr int kInterruptAttempts = 100;
constexpr int kInterruptPauseMs = 20;

} // namespace

struct AgentLog::Reader
{
    qintptr readEnd = -1;
    std::thread thread;
    qintptr nativeThread = -1; //< Guarded by the log's mutex, as is ended.
    bool ended = false;
};

AgentLog::AgentLog(const QString& baseDir):
    m_folder(baseDir + "/" + kFolderName),
    m_stopSignal(ostrel::agent_log::makeStopSignal())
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
    ostrel::agent_log::raiseStopSignal(m_stopSignal);
    for (const auto& reader: m_readers)
    {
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
    }
    m_writer.join();
    ostrel::agent_log::closeStopSignal(m_stopSignal);
}

QString AgentLog::path() const
{
    return m_folder + "/" + kFileName;
}

qintptr AgentLog::openChannel()
{
    joinEndedReaders();
    qintptr readEnd = -1;
    qintptr writeEnd = -1;
    if (!ostrel::agent_log::makePipe(&readEnd, &writeEnd))
    {
        qWarning() << "[Ostrel] No pipe for the agent's output; it is not logged";
        return -1;
    }
    auto reader = std::make_unique<Reader>();
    reader->readEnd = readEnd;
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

void AgentLog::joinEndedReaders()
{
    for (auto it = m_readers.begin(); it != m_readers.end();)
    {
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ended = (*it)->ended;
        }
        if (!ended)
        {
            ++it;
            continue;
        }
        (*it)->thread.join();
        it = m_readers.erase(it);
    }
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
        const qint64 got =
            ostrel::agent_log::readSome(reader->readEnd, m_stopSignal, buffer.get(), kReadBytes);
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
    ostrel::agent_log::LogFiles files(m_folder, kFileName, kFiles);
    for (;;)
    {
        QByteArray chunk;
        qint64 dropped = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty() || m_dropped; });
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
        if (!files.isOpen() && !files.open())
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_dropped += dropped + chunk.size();
            m_wake.wait_for(lock, std::chrono::milliseconds(kReopenPauseMs),
                [this] { return m_stopping; });
            continue;
        }
        if (dropped > 0)
        {
            chunk.prepend("\n[Ostrel] " + QByteArray::number(dropped)
                + " bytes of the agent's output were dropped: the disk did not keep up\n");
        }
        for (qint64 done = 0; done < chunk.size();)
        {
            if (files.size() >= kFileBytes && !files.rotate())
                break;
            const qint64 piece = qMin(chunk.size() - done, kFileBytes - files.size());
            if (!files.append(chunk.constData() + done, piece))
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_dropped += chunk.size() - done; //< Said in the log once the disk takes it.
                break;
            }
            done += piece;
        }
    }
}
