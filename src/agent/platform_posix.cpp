#include "platform.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QThread>

namespace ostrel::platform {

namespace {

constexpr const char* kAgentName = "ostrel-agent";
constexpr int kKillWaitMs = 2000;

QByteArray procText(qint64 pid, const char* name)
{
    QFile file(QString("/proc/%1/%2").arg(pid).arg(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

bool isGoneOrZombie(qint64 pid)
{
    const QByteArray stat = procText(pid, "stat");
    const int close = stat.lastIndexOf(')');
    return stat.isEmpty() || (close > 0 && stat.mid(close + 2, 1) == "Z");
}

} // namespace

QString executableSuffix()
{
    return QString();
}

QString defaultBaseDir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&defaultBaseDir), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir::currentPath();
}

void killStrayAgents()
{
    QList<qint64> killed;
    const qint64 self = getpid();
    for (const QString& entry: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == self || procText(pid, "comm") != kAgentName)
            continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            killed << pid;
    }
    // The kill is asynchronous; wait until the ports they held are free again.
    QElapsedTimer timer;
    timer.start();
    for (const qint64 pid: killed)
    {
        while (!isGoneOrZombie(pid) && timer.elapsed() < kKillWaitMs)
            QThread::msleep(5);
    }
}

} // namespace ostrel::platform
