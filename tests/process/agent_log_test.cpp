// The agent's log when the disk misbehaves: a rotation refused, a file that cannot be opened, a
// full disk that empties again. Real pipes, real threads, real files; the faults come from the
// preload shim (tests/support/fault_shim.cpp) and a small file system of the test's own.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <process/agent_log.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kFaultSeconds = 3;
constexpr const char* kWriterThread = "ostrel-log-out";

/** CPU time (user and system) of this process's thread named name, in seconds. */
double threadCpuSeconds(const char* name)
{
    for (const QString& task: QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile stat("/proc/self/task/" + task + "/stat");
        stat.open(QIODevice::ReadOnly);
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return (fields.value(11).toDouble() + fields.value(12).toDouble())
            / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return -1;
}

/** Lines the agent prints, numbered, so that what reached the log can be told apart. */
QByteArray agentOutput(qint64 bytes, qint64* line)
{
    QByteArray out;
    while (out.size() < bytes)
        out += QByteArray("agent line ") + QByteArray::number((*line)++).rightJustified(10, '0')
            + '\n';
    return out;
}

struct LogFault
{
    const char* name;
    const char* variable; //< The shim's switch, or null for the small file system.
    /** What to write while the fault holds: enough for it to matter. */
    qint64 bytes;
};

const LogFault kFaults[] = {
    {"rename-refused", "OSTREL_FAULT_RENAME", 6 * kMiB}, //< Past 4 MiB it must rotate.
    {"open-refused", "OSTREL_FAULT_OPEN", 3 * kMiB},
    {"disk-full-then-space", nullptr, 3 * kMiB},
};

class AgentLogFaultTest: public ::testing::TestWithParam<LogFault>
{
};

} // namespace

TEST_P(AgentLogFaultTest, NeverSpinsKeepsTheCapAndCountsEveryDroppedByte)
{
    const LogFault& fault = GetParam();
    const QString small = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    QString flag;
    if (fault.variable)
    {
        const QString spec = qEnvironmentVariable(fault.variable);
        if (spec.isEmpty())
            GTEST_SKIP() << "runs under the fault shim: ctest -R agent_log_test_faults";
        flag = spec.section(':', 0, 0);
    }
    else if (small.isEmpty())
    {
        GTEST_SKIP() << "needs a small file system (tests/scripts/in_private_tmpfs.sh)";
    }
    QTemporaryDir dir(small.isEmpty() ? QDir::tempPath() + "/log-XXXXXX" : small + "/log-XXXXXX");
    QFile::remove(flag);
    auto log = std::make_unique<AgentLog>(dir.path());
    const int writeEnd = static_cast<int>(log->openChannel());
    ASSERT_GE(writeEnd, 0);
    qint64 line = 0;
    qint64 written = 0;
    const auto print = [&](qint64 bytes) {
        const QByteArray out = agentOutput(bytes, &line);
        for (qint64 done = 0; done < out.size();)
        {
            const ssize_t piece = ::write(writeEnd, out.constData() + done,
                static_cast<size_t>(out.size() - done));
            ASSERT_GT(piece, 0);
            done += piece;
        }
        written += out.size();
    };

    // The fault begins: a refused rename or open, or a disk filled up by somebody else.
    QFile filler(small + "/filler");
    if (fault.variable)
    {
        QFile on(flag);
        ASSERT_TRUE(on.open(QIODevice::WriteOnly));
    }
    else
    {
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(kMiB, 'f');
        while (filler.write(block) == block.size() && filler.flush())
        {
        }
        filler.close();
    }
    // The writer names itself as it begins.
    QElapsedTimer named;
    named.start();
    while (threadCpuSeconds(kWriterThread) < 0 && named.elapsed() < 5000)
        QThread::msleep(10);
    const double cpuBefore = threadCpuSeconds(kWriterThread);
    ASSERT_GE(cpuBefore, 0.0) << "no thread named " << kWriterThread;
    QElapsedTimer window;
    window.start();
    for (int second = 0; second < kFaultSeconds; ++second)
    {
        print(fault.bytes / kFaultSeconds);
        QThread::msleep(1000);
    }
    const double cpuPerSecond = (threadCpuSeconds(kWriterThread) - cpuBefore)
        / (static_cast<double>(window.elapsed()) / 1000);

    // The fault ends; more output follows, and the log says what it lost.
    if (fault.variable)
        QFile::remove(flag);
    else
        filler.remove();
    print(kMiB);
    const QRegularExpression notice(
        R"(\n\[Ostrel\] (\d+) bytes of the agent's output were dropped: the disk did not keep up\n)");
    qint64 logged = 0;
    qint64 dropped = 0;
    qint64 largest = 0;
    // What the log files hold: the agent's bytes, and what the notices say was dropped.
    const auto account = [&] {
        logged = 0;
        dropped = 0;
        largest = 0;
        for (const QFileInfo& file:
            QDir(dir.path() + "/ostrel-agent-log").entryInfoList(QDir::Files))
        {
            QFile content(file.filePath());
            content.open(QIODevice::ReadOnly);
            const QString text = QString::fromLatin1(content.readAll());
            largest = qMax<qint64>(largest, text.size());
            qint64 notices = 0;
            for (auto match = notice.globalMatch(text); match.hasNext();)
            {
                const auto found = match.next();
                dropped += found.captured(1).toLongLong();
                notices += found.capturedLength();
            }
            logged += text.size() - notices;
        }
    };
    QElapsedTimer settle;
    settle.start();
    do
    {
        QThread::msleep(100);
        account();
    } while (logged + dropped < written && settle.elapsed() < AgentLog::kLongestPauseMs * 3);
    QElapsedTimer release;
    release.start();
    log.reset();
    const qint64 releaseMs = release.elapsed();
    ::close(writeEnd);
    account();
    std::printf("%s: writer CPU %.3f s per second during the fault, release %lld ms, %lld bytes "
        "printed, %lld logged, %lld said to be dropped\n", fault.name, cpuPerSecond,
        static_cast<long long>(releaseMs), static_cast<long long>(written),
        static_cast<long long>(logged), static_cast<long long>(dropped));
    EXPECT_GE(cpuPerSecond, 0.0);
    EXPECT_LT(cpuPerSecond, 0.1);
    EXPECT_LT(releaseMs, 1000);
    EXPECT_LE(largest, AgentLog::kFileBytes);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(logged + dropped, written);
}

INSTANTIATE_TEST_SUITE_P(LogFaults, AgentLogFaultTest, ::testing::ValuesIn(kFaults),
    [](const ::testing::TestParamInfo<LogFault>& info) {
        return QString(info.param.name).replace('-', '_').toStdString();
    });

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
