#include "shared_agent_handler.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <QDebug>
#include <QString>
#include <QThread>

#include "agent_handler.h"

namespace {

constexpr const char* kThreadName = "ostrel-plugin-thread";

/** Guards the registry. An entry stays, expired, until its handler is torn down: a folder never
 * has two handlers at once, their agents and logs in each other's way. */
std::mutex registryMutex;
std::condition_variable tornDown;
std::map<std::string, std::weak_ptr<SharedAgentHandler>>& registry()
{
    static std::map<std::string, std::weak_ptr<SharedAgentHandler>> handlers;
    return handlers;
}

/** The folder as the handler reads the home directory: forward slashes, no trailing one. */
std::string keyOf(const std::string& homeDir)
{
    QString key = QString::fromUtf8(homeDir.c_str()).replace('\\', '/');
    if (key.endsWith('/'))
        key.chop(1);
    return key.toStdString();
}

} // namespace

std::shared_ptr<SharedAgentHandler> SharedAgentHandler::acquire(const std::string& deviceId,
    const std::string& homeDir)
{
    const std::string key = keyOf(homeDir);
    std::unique_lock<std::mutex> lock(registryMutex);
    for (auto entry = registry().find(key); entry != registry().end(); entry = registry().find(key))
    {
        if (auto held = entry->second.lock())
            return held;
        tornDown.wait(lock); //< Released, and still being torn down.
    }
    std::shared_ptr<SharedAgentHandler> made(new SharedAgentHandler(deviceId, homeDir, key));
    registry()[key] = made;
    return made;
}

SharedAgentHandler::SharedAgentHandler(const std::string& deviceId, const std::string& homeDir,
    std::string key):
    m_key(std::move(key))
{
    m_thread = new QThread();
    m_thread->setObjectName(kThreadName);
    m_thread->start(QThread::InheritPriority);
    m_handler = new AgentHandler(deviceId, homeDir);
    m_handler->moveToThread(m_thread);
    m_handler->start();
}

SharedAgentHandler::~SharedAgentHandler()
{
    qInfo() << "[Ostrel] handler->deleteLater()";
    m_handler->deleteLater();
    qInfo() << "[Ostrel] thread->quit()";
    m_thread->quit();
    qInfo() << "[Ostrel] thread->wait()";
    m_thread->wait();
    qInfo() << "[Ostrel] thread->deleteLater()";
    // The thread has finished: nothing runs on it any more, so it can go at once instead of
    // waiting for an event loop of the host thread that may never run.
    delete m_thread;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry().erase(m_key); //< Still ours: no handler is made while it is there.
    }
    tornDown.notify_all();
}
