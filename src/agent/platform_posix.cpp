#include "platform.h"

#include <algorithm>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QThread>

namespace ostrel::platform {

namespace {

constexpr int kKillWaitMs = 2000;
constexpr const char kDeletedSuffix[] = " (deleted)"; //< An executable replaced by an update.

QByteArray procText(qint64 pid, const char* name)
{
    QFile file(QString("/proc/%1/%2").arg(pid).arg(name));
    return file.open(QIODevice::ReadOnly) ? file.read(4096).trimmed() : QByteArray();
}

bool isGoneOrZombie(qint64 pid)
{
    const QByteArray stat = procText(pid, "stat");
    const int close = stat.lastIndexOf(')');
    return stat.isEmpty() || (close > 0 && stat.mid(close + 2, 1) == "Z");
}

/** The executable of a process as the kernel names it; empty where it may not be read. */
QString executableOf(qint64 pid)
{
    QString exe = QFile::symLinkTarget(QString("/proc/%1/exe").arg(pid));
    if (exe.endsWith(kDeletedSuffix))
        exe.chop(static_cast<int>(sizeof(kDeletedSuffix) - 1));
    return exe;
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

void killStrayAgents(const QStringList& pluginDirs)
{
    QStringList roots;
    for (const QString& dir: pluginDirs)
    {
        const QString canonical = QFileInfo(dir).canonicalFilePath();
        if (!canonical.isEmpty())
            roots << canonical + "/";
    }
    QList<qint64> killed;
    const qint64 self = getpid();
    for (const QString& entry: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == self)
            continue;
        const QString exe = executableOf(pid);
        const bool ours = std::any_of(roots.begin(), roots.end(),
            [&exe](const QString& root) { return exe.startsWith(root); });
        if (ours && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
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

bool createLink(const QString& path, const QString& target, const QString& /*resolvedPath*/)
{
    return QFile::link(target, path);
}

bool makePrivateDirectory(const QString& path)
{
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0;
}

} // namespace ostrel::platform
