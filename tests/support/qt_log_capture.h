#pragma once

#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

namespace test {

/** Collects every Qt log line, from any thread, as "level: text" for the life of the object. */
class QtLogCapture
{
public:
    QtLogCapture() { current() = this; m_previous = qInstallMessageHandler(&handle); }
    ~QtLogCapture() { qInstallMessageHandler(m_previous); current() = nullptr; }

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

    int count(const QString& needle) const
    {
        int n = 0;
        for (const QString& line: lines())
            n += line.contains(needle) ? 1 : 0;
        return n;
    }

    /** The object name of the thread that logged the first line holding needle. */
    QString threadOf(const QString& needle) const
    {
        QMutexLocker lock(&m_mutex);
        for (int i = 0; i < m_lines.size(); ++i)
        {
            if (m_lines[i].contains(needle))
                return m_threads[i];
        }
        return {};
    }

private:
    static QtLogCapture*& current()
    {
        static QtLogCapture* instance = nullptr;
        return instance;
    }

    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        static const char* const kLevels[] = {"debug", "warning", "critical", "fatal", "info"};
        const QString line = QString("%1: %2").arg(kLevels[type]).arg(text);
        // Echoed so that a failing test shows what the code under test said.
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        if (QtLogCapture* self = current())
        {
            QMutexLocker lock(&self->m_mutex);
            self->m_lines << line;
            self->m_threads << QThread::currentThread()->objectName();
        }
    }

    mutable QMutex m_mutex;
    QStringList m_lines;
    QStringList m_threads;
    QtMessageHandler m_previous = nullptr;
};

/** Runs the calling thread's events until condition() holds or timeoutMs passes. */
template<typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

} // namespace test
