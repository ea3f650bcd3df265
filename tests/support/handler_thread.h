#pragma once

#include <QString>
#include <QThread>

#include <agent/agent_handler.h>

namespace test {

/** An AgentHandler made on the calling thread and then run on its own worker thread, the way
 * the plug-in runs it; destroyed on that thread. Returns once the first install and start
 * attempt has been made (the agent may still settle). */
class HandlerThread
{
public:
    explicit HandlerThread(const QString& home, const QString& deviceId = "dev-1"):
        handler(new AgentHandler(deviceId.toStdString(), home.toStdString()))
    {
        m_thread.setObjectName("handler-test-thread");
        handler->moveToThread(&m_thread);
        m_thread.start();
        handler->start();
        QMetaObject::invokeMethod(handler, [] {}, Qt::BlockingQueuedConnection);
    }
    ~HandlerThread() { destroy(); }

    /** Calls a slot by name on the worker thread and waits for it. */
    void invoke(const char* slot)
    {
        QMetaObject::invokeMethod(handler, slot, Qt::BlockingQueuedConnection);
    }

    void destroy()
    {
        if (!handler)
            return;
        AgentHandler* doomed = handler;
        handler = nullptr;
        QMetaObject::invokeMethod(doomed, [doomed] { delete doomed; },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    AgentHandler* handler;

private:
    QThread m_thread;
};

} // namespace test
