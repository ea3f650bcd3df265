// The host's measuring commands, used by bench/run: they time what the host does with the
// plug-in without printing pages, so that the printing does not count.

#include "host_session.h"

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QThread>

namespace host {

namespace {

// Sorts a copy and picks the sample at the fraction times the count, truncated and clamped to the
// last one. With 10 samples, 0.5 picks index 5 and 0.99 picks index 9 (9.9 truncated), the
// largest. An empty list gives 0 instead of indexing out of range.
double percentileMs(std::vector<qint64> nanoseconds, double fraction)
{
    if (nanoseconds.empty())
        return 0;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    const size_t at = std::min(nanoseconds.size() - 1,
        static_cast<size_t>(fraction * static_cast<double>(nanoseconds.size())));
    return static_cast<double>(nanoseconds[at]) / 1e6;
}

QString timings(const std::vector<qint64>& nanoseconds)
{
    return QString("n=%1 p50_ms=%2 p99_ms=%3").arg(nanoseconds.size())
        .arg(percentileMs(nanoseconds, 0.5), 0, 'f', 3)
        .arg(percentileMs(nanoseconds, 0.99), 0, 'f', 3);
}

// Reads the first line of a /proc status file that starts with FIELD, a colon and whitespace, and
// returns its digits. An unreadable file and an absent field both give 0, since an empty capture
// converts to 0.
qint64 statusNumber(const QString& path, const char* field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QRegularExpression line(QString("^%1:\\s+(\\d+)").arg(field),
        QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(file.readAll())).captured(1).toLongLong();
}

/** Context switches per thread, for every thread but the main one: the plug-in's threads. */
QMap<QString, qint64> otherThreadsSwitches()
{
    QMap<QString, qint64> switches;
    // On Linux the main thread's task id equals the process id, so skipping it leaves only the
    // other threads.
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& task: QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        if (task == self)
            continue;
        const QString status = "/proc/self/task/" + task + "/status";
        switches[task] = statusNumber(status, "voluntary_ctxt_switches")
            + statusNumber(status, "nonvoluntary_ctxt_switches");
    }
    return switches;
}

/** Wake-ups between two readings; a thread that ended in between takes its count with it. */
qint64 wakeupsBetween(const QMap<QString, qint64>& before, const QMap<QString, qint64>& after)
{
    qint64 total = 0;
    for (auto it = after.begin(); it != after.end(); ++it)
        total += it.value() - before.value(it.key(), 0);
    return total;
}

int pluginThreads()
{
    int count = 0;
    for (const QString& task: QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        QFile comm("/proc/self/task/" + task + "/comm");
        // Threads are recognised by the name the kernel reports in comm, compared after trimming
        // the trailing newline.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ostrel-plugin-t")
            ++count;
    }
    return count;
}

} // namespace

bool HostSession::bench(const QStringList& words)
{
    const QString what = words.value(0);
    // N is always the last word; a word that is not a number gives 0.
    const int n = words.value(words.size() - 1).toInt();
    // Each form checks its own preconditions here, so a wrong state falls through to the usage
    // message instead of calling through a null engine or plug-in.
    if (what == "press" && words.size() == 3 && m_engine)
        return benchPress(words[1], n);
    if (what == "get" && words.size() == 3)
        return benchGet(words[1], n);
    if (what == "obtain" && words.size() == 2 && m_plugin && !m_engine)
        return benchObtain(n);
    if (what == "cycles" && words.size() == 2 && !m_libraryPath.isEmpty())
        return benchCycles(n);
    if (what == "idle" && words.size() == 2)
    {
        const QMap<QString, qint64> before = otherThreadsSwitches();
        QThread::msleep(static_cast<unsigned long>(n)); //< The host itself stays asleep.
        // Switches per millisecond times 1000: 50 wake-ups over a 500 ms sleep give 100.00 per
        // second.
        const double perSecond =
            static_cast<double>(wakeupsBetween(before, otherThreadsSwitches())) * 1000 / n;
        m_out << "bench idle: " << n << " ms, wakeups_per_s=" << QString::number(perSecond, 'f', 2)
              << Qt::endl;
        return true;
    }
    return fail("usage: bench press NAME N | get URL N | obtain N | cycles N | idle MS "
        "(press needs an engine, obtain a plug-in without one, cycles a library loaded before)");
}

bool HostSession::benchPress(const QString& name, int n)
{
    std::vector<qint64> times;
    QElapsedTimer timer;
    for (int i = 0; i < n; ++i)
    {
        // Each press gets a fresh action built from the current values, so every call sees the
        // same input; only the plug-in call itself is inside the timed span.
        auto* action = new ActiveSettingChangedAction(name.toStdString(), valuesMap());
        hostsdk::Result<const hostsdk::IActiveSettingChangedResponse*> result;
        timer.start();
        m_engine->doGetSettingsOnActiveSettingChange(&result, action);
        times.push_back(timer.nsecsElapsed());
        action->releaseRef();
        if (result.value)
            result.value->releaseRef();
        // Deferred deletions run between presses, outside the timing, so work left by one press
        // does not land in the next one's time.
        processDeferredDeletions();
    }
    m_out << "bench press " << name << ": " << timings(times) << Qt::endl;
    return true;
}

bool HostSession::benchGet(const QString& url, int n)
{
    QNetworkAccessManager manager;
    std::vector<qint64> times;
    QElapsedTimer timer;
    for (int i = 0; i < n; ++i)
    {
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Accept", "application/json");
        timer.start();
        QNetworkReply* reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A local event loop waits for this reply alone, so the requests run strictly one after
        // another; the time includes reading the body.
        loop.exec();
        reply->readAll();
        times.push_back(timer.nsecsElapsed());
        // The first failed request ends the run with its message, and no timings are printed.
        if (reply->error() != QNetworkReply::NoError)
            return fail("bench get: " + reply->errorString());
        delete reply;
    }
    m_out << "bench get " << url << ": " << timings(times) << Qt::endl;
    return true;
}

bool HostSession::benchObtain(int n)
{
    std::vector<qint64> times;
    QElapsedTimer timer;
    for (int i = 0; i < n; ++i)
    {
        hostsdk::Result<hostsdk::IEngine*> result;
        timer.start();
        // Each sample spans obtaining and releasing one engine, as the printed label says.
        m_plugin->obtainEngine(&result);
        if (result.value)
            result.value->releaseRef();
        times.push_back(timer.nsecsElapsed());
        processDeferredDeletions();
    }
    m_out << "bench obtain and release: " << timings(times) << Qt::endl;
    return true;
}

bool HostSession::benchCycles(int n)
{
    const QString path = m_libraryPath;
    qint64 rssAfterFirst = 0;
    for (int i = 0; i < n; ++i)
    {
        // The first cycle reuses a plug-in that is still loaded; later cycles reload from the
        // saved path, because unload ends each cycle.
        if (!m_plugin && !load(path))
            return false;
        if (!obtainEngine())
            return false;
        // Each cycle applies one setting, install set to false, so every cycle goes through a
        // settings apply before unloading.
        auto* settings = new HostStringMap(std::map<std::string, std::string>{{"install", "false"}});
        hostsdk::Result<const hostsdk::ISettingsResponse*> result;
        m_engine->doSetSettings(&result, settings);
        settings->releaseRef();
        if (result.value)
            result.value->releaseRef();
        if (!unload())
            return false;
        if (i == 0)
            rssAfterFirst = statusNumber("/proc/self/status", "VmRSS");
    }
    const qint64 rss = statusNumber("/proc/self/status", "VmRSS");
    // A joined thread leaves the task list a moment after QThread::wait() returns.
    QElapsedTimer settle;
    settle.start();
    // Polls every 10 ms for up to a second; a thread still present after that is reported and
    // fails the command.
    while (pluginThreads() != 0 && settle.elapsed() < 1000)
        QThread::msleep(10);
    m_out << "bench cycles: " << n << " load/apply/unload cycles, RSS after the first "
          << rssAfterFirst << " KiB, after the last " << rss << " KiB, growth_kib="
          << rss - rssAfterFirst << ", plug-in threads left " << pluginThreads() << Qt::endl;
    return pluginThreads() == 0 || fail("a plug-in thread outlived its engine");
}

} // namespace host
