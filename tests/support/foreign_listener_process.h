#pragma once

#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace test {

/**
 * The foreign-listener program (FOREIGN_LISTENER_PATH) running as another user where the test
 * may switch users (root, with setpriv), else as a process of its own: another program on the
 * machine whose listener must never receive a byte. Stopped and read with received().
 */
class ForeignListenerProcess
{
public:
    explicit ForeignListenerProcess(const QStringList& arguments)
    {
        const bool asAnotherUser = ::getuid() == 0 && QFile::exists("/usr/bin/setpriv");
        if (asAnotherUser)
        {
            m_process.start("/usr/bin/setpriv", QStringList{"--reuid=65534", "--regid=65534",
                "--clear-groups", "--", FOREIGN_LISTENER_PATH} + arguments);
        }
        else
        {
            m_process.start(FOREIGN_LISTENER_PATH, arguments);
        }
        m_process.waitForStarted();
        while (m_process.state() == QProcess::Running && !m_process.canReadLine())
            m_process.waitForReadyRead(5000);
        listening = m_process.readLine().trimmed() == "listening";
    }
    ~ForeignListenerProcess() { received(); }

    /** Stops it: the bytes it received over all its connections (-1 if it did not run). */
    long long received()
    {
        if (m_process.state() == QProcess::Running)
        {
            m_process.terminate();
            m_process.waitForFinished(5000);
            const QList<QByteArray> lines = m_process.readAll().split('\n');
            for (const QByteArray& line: lines)
            {
                if (line.startsWith("received "))
                    m_received = line.mid(9).toLongLong();
                if (line.startsWith("connections "))
                    connections = line.mid(12).toLongLong();
            }
        }
        return m_received;
    }

    bool listening = false;
    long long connections = 0;

private:
    QProcess m_process;
    long long m_received = -1;
};

} // namespace test
