#include "platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

bool acceptsConnections(int port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(client);
    return connected;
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

bool isPortFree(int port)
{
    // A plain exclusive bind fails for the minute that the connections of an ended agent wait
    // in TIME_WAIT, and a few quick restarts would use up the whole range. The agent binds with
    // address and port reuse, so probe the same way, and count a port as taken while anything
    // still accepts connections on it.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const int yes = 1;
    const int no = 0;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return bound && !acceptsConnections(port);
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
