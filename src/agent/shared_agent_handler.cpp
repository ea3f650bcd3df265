#include "shared_agent_handler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <QDebug>
#include <QString>
#include <QThread>

#include <common/timing.h>

#include "agent_folder.h"
#include "agent_handler.h"

namespace {

constexpr const char* kThreadName = "ostrel-plugin-thread";
/** What a release waits beyond the request time-out for the worker to end. */
constexpr int kReleaseMarginMs = 500;

/** Guards the registry. An entry stays until its handler's thread has ended: a folder has one
 * handler in this process at a time, their agents and logs out of each other's way. */
std::mutex registryMutex;
std::condition_variable tornDown;

struct Entry
{
    std::weak_ptr<SharedAgentHandler> held;
    unsigned long long owner = 0; //< Whose entry it is (a serial), while it is torn down.
};

/** By the identity of the agent's folder, after the sibling rule: one per folder, however the
 * host spells it. */
std::map<std::string, Entry>& registry()
{
    static std::map<std::string, Entry> handlers;
    return handlers;
}

std::atomic<unsigned long long> lastSerial{0};

void forget(const std::string& key, unsigned long long owner)
{
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        const auto entry = registry().find(key);
        if (entry != registry().end() && entry->second.owner == owner)
            registry().erase(entry);
    }
    tornDown.notify_all();
}

} // namespace

std::shared_ptr<SharedAgentHandler> SharedAgentHandler::acquire(const std::string& deviceId,
    const std::string& homeDir)
{
    const AgentFolder folder = AgentFolder::resolve(QString::fromUtf8(homeDir.c_str()));
    const std::string key = AgentFolder::identityOf(folder.baseDir).toStdString();
    std::unique_lock<std::mutex> lock(registryMutex);
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(ostrel::timing().requestTimeoutMs);
    for (auto entry = registry().find(key); entry != registry().end(); entry = registry().find(key))
    {
        if (auto held = entry->second.held.lock())
            return held;
        // Released, and still being torn down. Past the bound a new handler is made all the
        // same: the old one's lock keeps it from the agent until that one lets go.
        if (tornDown.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    std::shared_ptr<SharedAgentHandler> made(new SharedAgentHandler(deviceId, folder, key));
    registry()[key] = Entry{made, made->m_serial};
    return made;
}

SharedAgentHandler::SharedAgentHandler(const std::string& deviceId, const AgentFolder& folder,
    std::string key):
    m_key(std::move(key)),
    m_serial(++lastSerial)
{
    m_thread = new QThread();
    m_thread->setObjectName(kThreadName);
    m_thread->start(QThread::InheritPriority);
    m_handler = new AgentHandler(deviceId, folder);
    m_handler->moveToThread(m_thread);
    m_handler->start();
}

SharedAgentHandler::~SharedAgentHandler()
{
    m_handler->requestStop();
    qInfo() << "[Ostrel] handler->deleteLater()";
    m_handler->deleteLater();
    qInfo() << "[Ostrel] thread->quit()";
    m_thread->quit();
    qInfo() << "[Ostrel] thread->wait()";
    if (!m_thread->wait(static_cast<unsigned long>(ostrel::timing().requestTimeoutMs
            + kReleaseMarginMs)))
    {
        // Only a disk or kernel that does not answer holds it this long: the host is not held
        // with it. Thread and handler are left to end on their own, and then to be forgotten.
        qCritical() << "[Ostrel] The plug-in's thread did not end in time; it ends on its own";
        QThread* thread = m_thread;
        const std::string key = m_key;
        const unsigned long long owner = m_serial;
        QObject::connect(thread, &QThread::finished, [thread, key, owner] {
            forget(key, owner);
            thread->deleteLater();
        });
        if (thread->isFinished())
            forget(key, owner);
        return;
    }
    qInfo() << "[Ostrel] thread->deleteLater()";
    // The thread has finished: nothing runs on it any more, so it can go at once instead of
    // waiting for an event loop of the host thread that may never run.
    delete m_thread;
    forget(m_key, m_serial); //< Still ours: no handler is made while it is there.
}
