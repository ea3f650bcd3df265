#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <agent/shared_agent_handler.h>
#include <common/files.h>
#include <common/timing.h>
#include <install/extract_package.h>
#include <support/agent_sandbox.h>
#include <support/download_server.h>
#include <support/foreign_listener.h>
#if !defined(_WIN32)
#include <support/foreign_listener_process.h>
#endif
#include <support/handler_thread.h>
#include <support/peak_memory.h>
#include <support/process_list.h>
#include <support/qt_log_capture.h>
#include <support/stored_zip.h>
#include <support/zip_builder.h>

namespace {

// Used in SetUp in place of the real restart delay, so tests that crash the agent several times
// take well under a second per restart; AbnormalEndRestartsAfterTheDelayUpToTheLimit checks that
// each restart still waits at least this long.
constexpr int kShortRestartDelayMs = 400;
// The growth of peak memory, 16 MiB, that the log-flood and oversized-answer tests allow; it is
// checked only where test::kPeakMemoryIsMeaningful says the measurement can be trusted on the
// platform.
constexpr qint64 kMemoryBoundKib = 16 * 1024;
QString certDirPath; //< The test CA and server certificates, made once in main().

QString certDir()
{
    return certDirPath;
}

// Each test gets a fresh sandbox folder named ostrel_service_plugin6, a log capture and at most
// one handler thread. The helpers below start the handler and wait on the sandbox's record of
// starts; tests reach the handler itself through handler->handler.
class AgentHandlerTest: public ::testing::Test
{
protected:
    // timing() outlives each test, so every test starts from the short restart delay and the real
    // restart limit whatever the one before left; the other fields, such as requestTimeoutMs, are
    // put back by the tests that change them.
    void SetUp() override
    {
        ostrel::timing().restartDelayMs = kShortRestartDelayMs;
        ostrel::timing().restartLimit = ostrel::Timing().restartLimit;
    }

    void TearDown() override
    {
        // The handler goes first, and destroying it must end its agent; the wait then checks
        // within 3 s that no agent of this sandbox still runs, since a survivor would hold a port
        // and show up in the next test's process counts.
        handler.reset();
        EXPECT_TRUE(test::waitUntil([this] { return sandbox.runningAgents() == 0; }, 3000))
            << "an agent of this test outlived its handler";
    }

    /** Waits until the agent has been started `count` times and answers on its latest port. */
    bool waitForStarts(int count, int timeoutMs = 10000)
    {
        return test::waitUntil([&] {
            return sandbox.starts().size() >= count && handler && handler->handler->isAgentRunning();
        }, timeoutMs);
    }

    void start(const QString& deviceId = "dev-1")
    {
        // The new handler is constructed before the assignment destroys any earlier one.
        handler = std::make_unique<test::HandlerThread>(sandbox.base(), deviceId);
    }

    /** Installs the stand-in agent, starts the handler and waits until the agent has settled. */
    bool startWithAgent()
    {
        // Requires both the first recorded start and the handler's own log line, so a test
        // continuing from here counts log lines from a point where the start is already logged.
        sandbox.install();
        start();
        return waitForStarts(1)
            && test::waitUntil([&] { return log.count("[Ostrel] New agent process started"); });
    }

    /** The stand-in download server, at the build's download URL, serving the stand-in agent. */
    std::unique_ptr<test::DownloadServer> serveAgentPackage(const QStringList& extra = {})
    {
        // Built in the fixture's own temporary folder, not the sandbox, so the handler only gets
        // the package by downloading it.
        const QString package = m_served.path() + "/package.zip";
        test::AgentSandbox::makePackage(package);
        return serve(package, extra);
    }

    std::unique_ptr<test::DownloadServer> serve(const QString& package,
        const QStringList& extra = {})
    {
        // The download server is given the test certificates and the build's DOWNLOAD_SERVER_PORT;
        // extra passes further options such as --rate, used below to slow it down.
        return std::make_unique<test::DownloadServer>(certDir(), package, "none", true,
            DOWNLOAD_SERVER_PORT, extra);
    }

    QString servedFolder() const { return m_served.path(); }

    // The port of the newest start; with no start yet the index is -1 and QList::value() then
    // returns 0.
    int latestPort() const { return sandbox.starts().value(sandbox.starts().size() - 1); }

    test::QtLogCapture log;
    // The name matters: the base-folder rule pairs ostrel_service_plugin6 with
    // ostrel_service_plugin5 as siblings, which several tests rely on by placing agents in the
    // latter.
    test::AgentSandbox sandbox{"ostrel_service_plugin6"};
    std::unique_ptr<test::HandlerThread> handler;

private:
    QTemporaryDir m_served;
};

/** Listens on ports [first, last] the way another program would. */
class PortBlocker
{
public:
    // Each port in the range gets a listener bound to all IPv4 addresses; listening counts the
    // ones that really bound, and tests assert it equals the size of the range before relying on
    // the agent's port choice.
    PortBlocker(int first, int last)
    {
        for (int port = first; port <= last; ++port)
        {
            m_listeners.push_back(std::make_unique<test::ForeignListener>("0.0.0.0", port));
            // A bool adds as 0 or 1.
            listening += m_listeners.back()->listening;
        }
    }

    int listening = 0;

private:
    std::vector<std::unique_ptr<test::ForeignListener>> m_listeners;
};

} // namespace

// Three folders beside each other: six has no agent, five has one, and seven is neither of the two
// builds; each home path must resolve to the base named in its row.
TEST_F(AgentHandlerTest, BaseDirectoryFollowsHomeAndSiblingRule)
{
    QTemporaryDir root;
    const QString six = root.path() + "/ostrel_service_plugin6";
    const QString five = root.path() + "/ostrel_service_plugin5";
    const QString other = root.path() + "/ostrel_service_plugin7";
    // A placeholder that exists but cannot run: enough for the sibling rule, no process starts.
    const auto placeAgent = [](const QString& dir) {
        QDir().mkpath(dir + "/ostrel-agent");
        QFile file(dir + "/ostrel-agent/" + test::AgentSandbox::agentFileName());
        file.open(QIODevice::WriteOnly);
    };
    QDir().mkpath(six);
    QDir().mkpath(other);
    placeAgent(five);

    struct Case { QString home; QString base; };
    // The same home as six spelled with backslashes and a trailing slash, e.g.
    // /tmp/x/ostrel_service_plugin6/ becomes \tmp\x\ostrel_service_plugin6\; it must resolve just
    // like the plain path.
    QString backslashed = six + "/";
    backslashed.replace('/', '\\');
    const Case cases[] = {
        {six + "/", five}, //< Own directory has no agent, the sibling has one.
        {backslashed, five},
        {five, five}, //< Own agent present: no sibling lookup.
        {other, other}, //< Not one of the two build directories.
    };
    for (const Case& c: cases)
    {
        // Constructed directly on this thread rather than through HandlerThread, since only the
        // path getters are checked.
        AgentHandler handler("dev", c.home.toStdString());
        EXPECT_EQ(handler.baseDir().toStdString(), c.base.toStdString()) << c.home.toStdString();
        // The package and agent paths both hang off whichever base was chosen, so in the first two
        // rows they point into five, not into the home.
        EXPECT_EQ(handler.packagePath(), c.base + "/agent_download.zip");
        EXPECT_EQ(handler.agentPath(),
            c.base + "/ostrel-agent/" + test::AgentSandbox::agentFileName());
    }
    // The rule works the other way round too.
    QDir(five + "/ostrel-agent").removeRecursively();
    // Five's agent is gone and six now has one, so a home of five with no agent of its own
    // resolves to six.
    placeAgent(six);
    AgentHandler fromFive("dev", five.toStdString());
    EXPECT_EQ(fromFive.baseDir(), six);
}

TEST_F(AgentHandlerTest, NothingInstalledLogsOnlyTheTwoStartLines)
{
    // No sandbox.install() here: the handler finds no agent binary, logs exactly the three lines
    // below, starts nothing and records no error.
    start();
    // Only lines with the [Ostrel] tag are compared, so other Qt output in the capture cannot
    // disturb the list.
    const QStringList lines = log.lines().filter("[Ostrel]");
    EXPECT_EQ(lines, QStringList({"info: [Ostrel] AgentHandler ctor.",
        "info: [Ostrel] Starting agent process", "info: [Ostrel] Agent binary does not exist"}));
    EXPECT_FALSE(handler->handler->isAgentRunning());
    EXPECT_EQ(handler->handler->lastError(), "");
}

TEST_F(AgentHandlerTest, InstalledAgentStartsOnFirstFreePortAndPackageIsInstalledBesideIt)
{
    // Ports 37001 to 37008 are held by foreign listeners: the handler must step past them to
    // 37009, the first free one, and never start an agent on a taken port, which would log the
    // not-listening line counted below.
    PortBlocker blocked(37001, 37008);
    ASSERT_EQ(blocked.listening, 8);
    ASSERT_TRUE(startWithAgent());
    EXPECT_EQ(handler->handler->agentPort(), 37009);
    EXPECT_EQ(sandbox.starts(), QList<int>({37009}));
    EXPECT_EQ(log.count("is not listening on its port"), 0);

    // A package that arrives while the agent runs is unpacked and removed; no second start.
    test::AgentSandbox::makePackage(handler->handler->packagePath());
    handler->invoke("installAndRunAgent");
    EXPECT_FALSE(QFile::exists(handler->handler->packagePath()));
    EXPECT_EQ(log.count("[Ostrel] Unpackaging complete."), 1);
    EXPECT_EQ(log.count("[Ostrel] Agent already running"), 1);
    EXPECT_EQ(sandbox.starts().size(), 1);
}

TEST_F(AgentHandlerTest, AllPortsTakenStartsNothing)
{
    // With 37009 taken as well, nothing of the range is free: no agent runs, the error says so,
    // and a registration returns -2 with that same text.
    PortBlocker blocked(37001, 37009);
    ASSERT_EQ(blocked.listening, 9);
    sandbox.install();
    start();
    EXPECT_EQ(sandbox.runningAgents(), 0);
    EXPECT_EQ(handler->handler->lastError(), "Available port for agent not found.");
    std::string message;
    EXPECT_EQ(handler->handler->registerAgent(RegistrationRequest{}, message), -2);
    EXPECT_EQ(message, "Available port for agent not found.");
}

TEST_F(AgentHandlerTest, PortInTimeWaitAfterAListenerWithoutPortReuseIsUsed)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows probe is an exclusive bind, as the host expects there";
#endif
    {
        // The listener closes its side first, so its end of the connection lingers in TIME_WAIT on
        // port 37001 after it is gone; the handler's probe must still count that port as free and
        // start the agent there.
        test::ForeignListener listener("127.0.0.1", 37001);
        ASSERT_TRUE(listener.listening);
        // The listener's side closes first, so its end of the connection waits in TIME_WAIT.
        ASSERT_TRUE(listener.connectAndCloseFirst());
    }
    ASSERT_TRUE(startWithAgent());
    EXPECT_EQ(handler->handler->agentPort(), 37001);
    AgentStatus status;
    // status.ok shows the agent really answers on the port that was in TIME_WAIT.
    handler->handler->getAgentStatus(status);
    EXPECT_TRUE(status.ok);
}

TEST_F(AgentHandlerTest, OnlyAgentExecutablesInOurAgentFoldersEndAsStrays)
{
    // Six copies of the agent executable at different places, each started on its own port from
    // 37005 up. Starting the handler must end those whose ends is true within 3 s, while the
    // others must still run after 300 ms: only the agent executable directly in an agent folder of
    // ours or the sibling build counts.
    struct Stray { QString name; QString program; bool ends; };
    test::AgentSandbox elsewhere;
    const QString exe = test::AgentSandbox::agentFileName();
    // The sibling build's folder beside the sandbox, whose agent folder also counts as ours.
    const QString sibling = sandbox.parent() + "/ostrel_service_plugin5";
    const Stray strays[] = {
        {"own directory", sandbox.agentDir() + "/" + exe, true},
        {"sibling flavour", sibling + "/ostrel-agent/" + exe, true},
        {"pending folder", sandbox.base() + "/.ostrel-agent-pending/" + exe, true},
        {"somebody else's", elsewhere.agentDir() + "/" + exe, false},
        {"another vendor's in our directory", sandbox.base() + "/other_vendor/" + exe, false},
        {"a helper in our agent folder", sandbox.agentDir() + "/tools/helper", false},
    };
    std::vector<std::unique_ptr<QProcess>> processes;
    int port = 37005;
    for (const Stray& stray: strays)
    {
        QDir().mkpath(QFileInfo(stray.program).absolutePath());
        QFile::copy(AGENT_PATH, stray.program);
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->start(stray.program, {QString::number(port++)});
        ASSERT_TRUE(processes.back()->waitForStarted()) << stray.name.toStdString();
    }
    // The test kills nothing itself: installing and starting the handler is what must end the
    // strays.
    sandbox.install();
    start();
    for (size_t i = 0; i < processes.size(); ++i)
    {
        // waitForFinished() is true only if the process ended within the time, so it must equal
        // ends; survivors get just 300 ms to keep the test short.
        EXPECT_EQ(processes[i]->waitForFinished(strays[i].ends ? 3000 : 300), strays[i].ends)
            << strays[i].name.toStdString();
    }
    // The handler's own agent still comes up after the strays were dealt with.
    ASSERT_TRUE(test::waitUntil([&] { return handler->handler->isAgentRunning(); }));
    // Every copy that still runs is killed here so that none outlives the test.
    for (auto& process: processes)
    {
        process->kill();
        process->waitForFinished();
    }
}

TEST_F(AgentHandlerTest, ASharedPluginsFolderKeepsOtherVendorsProgramsRunning)
{
    // The library lies in a plug-ins folder shared with other vendors, with no directory of
    // its own: only our agent folder there is ours.
    test::AgentSandbox shared("plugins");
    // Another vendor's program in the shared folder, a copy of the very same executable; because
    // it is not in our agent folder it must survive both the handler's start and its destruction.
    const QString program = shared.base() + "/other_vendor/" + test::AgentSandbox::agentFileName();
    QDir().mkpath(QFileInfo(program).absolutePath());
    QFile::copy(AGENT_PATH, program);
    QProcess otherVendor;
    otherVendor.start(program, {"37008"});
    ASSERT_TRUE(otherVendor.waitForStarted());
    shared.install();
    // The shared sandbox is named plugins, so the sibling rule does not apply to it.
    handler = std::make_unique<test::HandlerThread>(shared.base());
    ASSERT_TRUE(test::waitUntil([&] { return handler->handler->isAgentRunning(); }));
    EXPECT_FALSE(otherVendor.waitForFinished(300));
    // Two processes run under the shared folder: our agent and the other vendor's copy.
    EXPECT_EQ(shared.runningAgents(), 2);
    handler.reset();
    // Destroying the handler ends only our agent; the other vendor's program is still running.
    EXPECT_EQ(otherVendor.state(), QProcess::Running);
    otherVendor.kill();
    otherVendor.waitForFinished();
}

TEST_F(AgentHandlerTest, NoProgramIsStartedByNameToEndStrays)
{
    // Programs named like the tools a shell would find first, in the working directory, in the
    // plug-in folder and in a folder put first on the PATH.
#if defined(_WIN32)
    const QStringList names{"TASKKILL.exe", "TASKKILL.com", "TASKKILL.bat", "TASKKILL.cmd"};
    const QChar pathSeparator(';');
#else
    const QStringList names{"TASKKILL", "taskkill", "kill", "pkill", "killall"};
    const QChar pathSeparator(':');
#endif
    QTemporaryDir workingDir;
    QTemporaryDir pathDir;
    QStringList planted;
    // The three places a lookup by name could find first: the working directory, the plug-in
    // folder and a folder put first on PATH.
    for (const QString& dir: {workingDir.path(), sandbox.base(), pathDir.path()})
    {
        for (const QString& name: names)
        {
            const QString program = dir + "/" + name;
            // Batch scripts are written out rather than copied: each writes a file named after
            // itself plus .ran when run, the same marker the check at the end looks for beside
            // every planted program.
            if (name.endsWith(".bat") || name.endsWith(".cmd"))
            {
                QFile script(program);
                ASSERT_TRUE(script.open(QIODevice::WriteOnly));
                script.write("@echo ran > \"%~f0.ran\"\r\n");
            }
            else
            {
                ASSERT_TRUE(QFile::copy(MARKER_PATH, program));
            }
            planted << program;
        }
    }
    sandbox.install(); //< Before the working directory moves: Wine reads build paths from it.
    // PATH and the working directory are changed only around the handler's start.
    const QByteArray path = qgetenv("PATH");
    const QString directory = QDir::currentPath();
    qputenv("PATH", QDir::toNativeSeparators(pathDir.path()).toLocal8Bit() + pathSeparator.toLatin1()
        + path);
    QDir::setCurrent(workingDir.path());
    start();
    const bool started = waitForStarts(1);
    // Both are put back before ASSERT_TRUE can return early, so a failed start does not leave
    // later tests in the planted directory or with the changed PATH.
    QDir::setCurrent(directory);
    qputenv("PATH", path);
    ASSERT_TRUE(started);
    for (const QString& program: planted)
        EXPECT_FALSE(QFile::exists(program + ".ran")) << program.toStdString() << " was run";
}

TEST_F(AgentHandlerTest, AChildThatTheAgentStartsAtOnceEndsWithIt)
{
    sandbox.behave(R"({"spawnOnStart": true})");
    ASSERT_TRUE(startWithAgent());
    ASSERT_TRUE(test::waitUntil([&] { return sandbox.runningAgents() == 2; }));
    handler.reset();
    EXPECT_TRUE(test::waitUntil([&] { return sandbox.runningAgents() == 0; }, 3000));
}

TEST_F(AgentHandlerTest, TheAgentInheritsNothingOfTheHostButItsOutput)
{
    // A file that the host holds open and lets children inherit, as any library in it may.
    const QString canary = sandbox.parent() + "/host-canary.txt";
#if defined(_WIN32)
    // bInheritHandle TRUE makes the handle inheritable by processes created with handle
    // inheritance.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    const HANDLE held = CreateFileW(canary.toStdWString().c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, CREATE_ALWAYS, 0,
        nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The raw handle value is what the agent is asked about; the same number in the agent must not
    // name the canary file.
    const qint64 value = reinterpret_cast<qint64>(held);
#else
    // Opened without O_CLOEXEC, so the descriptor would stay open across an exec unless the
    // handler closes it for the agent.
    const int held = ::open(QFile::encodeName(canary).constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    const qint64 value = held;
#endif
    sandbox.behave(QString(R"({"probeHandles": [%1], "print": 1000})").arg(value).toUtf8());
    ASSERT_TRUE(startWithAgent());
    const auto probed = [&] {
        for (const QByteArray& line: sandbox.events())
        {
            // The report for this number comes as a line starting with handle N: followed by what
            // the agent found.
            if (line.startsWith("handle " + QByteArray::number(value) + ":"))
                return line;
        }
        return QByteArray();
    };
    ASSERT_TRUE(test::waitUntil([&] { return !probed().isEmpty(); }));
    // If the report names the canary, the host's descriptor or handle reached the agent.
    EXPECT_FALSE(probed().contains("host-canary")) << probed().constData();
    // Its own output still reaches the log.
    EXPECT_TRUE(test::waitUntil([&] {
        // The agent's output must still reach its log, so at least the 1000 printed bytes arrive
        // there.
        return QFileInfo(handler->handler->agentLogPath()).size() >= 1000;
    }));
#if defined(_WIN32)
    CloseHandle(held);
#else
    ::close(held);
#endif
}

// Runs under the fault shim, whose reads of the package fail in its second MiB, or find the
// package cut short there by another program (tests/CMakeLists.txt).
TEST_F(AgentHandlerTest, FaultShimAPackageThatCannotBeReadKeepsTheRunningAgent)
{
    // Set by the harness that loads the fault shim; a value ending in :truncate selects the
    // cut-short case, any other value the failing read.
    const QString fault = qEnvironmentVariable("OSTREL_FAULT_READ");
    if (fault.isEmpty())
        GTEST_SKIP() << "runs under the fault shim: ctest -R agent_handler_test_package_read";
    ASSERT_TRUE(startWithAgent());
    // The fingerprint of the installed agent folder, compared after the failed update to show
    // nothing in it changed.
    const QByteArray installed = test::treeFingerprint(sandbox.agentDir());
    // The data comes first, so that the failing reads fall in it whatever the agent's size.
    QByteArray data(8 * 1024 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((static_cast<quint32>(i) * 7919u) >> 5);
    ASSERT_TRUE(test::writeZip(handler->handler->packagePath(),
        {{"ostrel-agent/data.bin", data, test::ZipEntry::File, 0644, nullptr, true},
            test::AgentSandbox::agentEntry()}));
    // Exit code 200 is the agent's update exit: the handler then tries to install the waiting
    // package and restarts.
    ASSERT_TRUE(sandbox.control("exit?code=200"));
    ASSERT_TRUE(waitForStarts(2));
    // The error text the handler gives depends on which fault the shim injects.
    const std::string reason = fault.endsWith(":truncate")
        ? "the package file ended early: it was shortened while it was read"
        : "Input/output error";
    EXPECT_EQ(handler->handler->lastError(), "Error while unpackaging download file. The package "
        "could not be read: " + reason + ".");
    // Code 1 for a package that could not be read, and the previous agent must run again.
    EXPECT_EQ(log.count("[Ostrel] Failed to unpackage agent download file. code: 1"), 1);
    EXPECT_EQ(test::treeFingerprint(sandbox.agentDir()), installed);
    EXPECT_TRUE(handler->handler->isAgentRunning());
}

TEST_F(AgentHandlerTest, AnUpdateInterruptedBetweenItsRenamesIsRepairedBeforeTheFirstStart)
{
    // A crash left our agent aside and nothing in its place; the sibling flavour has one.
    sandbox.install();
    // As a crash between the update's two renames would leave it: the agent folder moved to
    // .ostrel-agent-old and nothing in its place.
    ASSERT_TRUE(QDir().rename(sandbox.agentDir(), sandbox.base() + "/.ostrel-agent-old"));
    // The sibling build has an agent, so if the folder set aside were not put back first the base
    // would move to the sibling; the base check below shows the repair ran before the sibling
    // lookup.
    const QString sibling = sandbox.parent() + "/ostrel_service_plugin5/ostrel-agent";
    QDir().mkpath(sibling);
    ASSERT_TRUE(QFile::copy(AGENT_PATH, sibling + "/" + test::AgentSandbox::agentFileName()));
    start();
    ASSERT_TRUE(waitForStarts(1));
    EXPECT_EQ(handler->handler->baseDir(), sandbox.base());
    EXPECT_TRUE(QFile::exists(sandbox.agentPath()));
    // The folder set aside is gone because it became the agent folder again, as the log line below
    // confirms.
    EXPECT_FALSE(QFileInfo::exists(sandbox.base() + "/.ostrel-agent-old"));
    EXPECT_EQ(log.count("[Ostrel] Put back the agent folder that an interrupted update had set "
        "aside"), 1);
}

TEST_F(AgentHandlerTest, AnUpdateExitWithAnUpdateWaitingRestartsAtOnceAndResetsTheCounter)
{
    ASSERT_TRUE(startWithAgent());
    // A crash first raises restartCount to 1, so the later reset to 0 can be seen.
    ASSERT_TRUE(sandbox.control("crash"));
    ASSERT_TRUE(waitForStarts(2));
    EXPECT_EQ(handler->handler->restartCount(), 1);
    ostrel::timing().restartDelayMs = 60000; //< Only an immediate restart can pass.
    ASSERT_TRUE(test::AgentSandbox::makePackage(handler->handler->packagePath()));
    // An update exit with a package waiting must restart at once even with the 60 s delay, install
    // the package and reset the counter to 0.
    ASSERT_TRUE(sandbox.control("exit?code=200"));
    EXPECT_TRUE(waitForStarts(3, 5000));
    EXPECT_EQ(log.count("[Ostrel] Agent terminated for update"), 1);
    EXPECT_EQ(log.count("info: [Ostrel] Unpackaging complete."), 1);
    EXPECT_EQ(handler->handler->restartCount(), 0);
}

TEST_F(AgentHandlerTest, AnUpdateExitWithNothingWaitingIsAnAbnormalEnd)
{
    // Every start ends with "update" at once: the real 10 s restart delay applies each time.
    ostrel::timing().restartDelayMs = ostrel::Timing().restartDelayMs;
    // exitOnStart makes every start end at once with code 200, the update exit, but no package is
    // ever placed.
    sandbox.behave(R"({"exitOnStart": 200})");
    sandbox.install();
    start();
    // Over 40 s with the real 10 s delay, starts at about 0, 10, 20, 30 and perhaps 40 s give four
    // or five starts.
    QThread::msleep(40000);
    EXPECT_LE(sandbox.starts().size(), 5);
    EXPECT_GE(sandbox.starts().size(), 4);
    EXPECT_EQ(log.count("[Ostrel] Agent terminated for update"), 0);
    // Each start ends for an update with nothing waiting and logs the line once, so its count
    // equals the number of starts.
    EXPECT_EQ(log.count("[Ostrel] Agent ended for an update, but no update waits"),
        sandbox.starts().size());
    // Such ends count as abnormal: the counter rises as with any crash.
    EXPECT_GE(handler->handler->restartCount(), 3);
}

TEST_F(AgentHandlerTest, AbnormalEndRestartsAfterTheDelayUpToTheLimit)
{
    // A limit of 1 still allows two restarts; they are logged as restart counts 0 and 1.
    ostrel::timing().restartLimit = 1;
    ASSERT_TRUE(startWithAgent());
    // Round 0 logs restart count 0 and leaves the counter at 1; round 1 logs 1 and leaves it at 2.
    // Each restart must wait at least the short delay set in SetUp.
    for (int restart = 0; restart <= 1; ++restart)
    {
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(sandbox.control("crash"));
        ASSERT_TRUE(waitForStarts(restart + 2));
        EXPECT_GE(timer.elapsed(), kShortRestartDelayMs);
        EXPECT_EQ(log.count(QString("info: [Ostrel] restart count: %1").arg(restart)), 1);
        EXPECT_EQ(handler->handler->restartCount(), restart + 1);
    }
    // Both crashes are logged as ends for an unknown reason.
    EXPECT_EQ(log.count("warning: [Ostrel] Agent terminated for unknown reason:"), 2);
}

TEST_F(AgentHandlerTest, OverTheLimitReinstallsFromTheDownloadServer)
{
    if (const char* why = test::downloadServerUnavailable())
        GTEST_SKIP() << why;
    const auto server = serveAgentPackage();
    // With a limit of 0 the first crash still restarts (count 0); the second goes over the limit,
    // and the handler reinstalls from the download server instead of restarting.
    ostrel::timing().restartLimit = 0;
    ASSERT_TRUE(startWithAgent());
    ASSERT_TRUE(sandbox.control("crash")); //< Restarted: the count was 0.
    ASSERT_TRUE(waitForStarts(2));
    ASSERT_TRUE(sandbox.control("crash")); //< Over the limit.
    // 20 s, since the reinstall logs in and downloads before the third start.
    ASSERT_TRUE(waitForStarts(3, 20000));
    EXPECT_EQ(log.count("critical: [Ostrel] Agent restart count over limit...reinstalling"), 1);
    // Only the first crash logs a restart count; the one over the limit logs the critical line
    // instead.
    EXPECT_EQ(log.count("[Ostrel] restart count:"), 1);
    // One login on the server: the reinstall downloaded exactly once.
    EXPECT_EQ(server->loginRequests(), 1);
    EXPECT_EQ(handler->handler->restartCount(), 0);
}

TEST_F(AgentHandlerTest, TheRealLimitReinstallsAfterAThousandAndOneRestarts)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a thousand process starts take many minutes under Wine; the count is the "
                    "same code on every platform";
#endif
    // No delay between restarts, the real limit, and every start ends at once with code 3.
    ostrel::timing().restartDelayMs = 0;
    ostrel::timing().restartLimit = ostrel::Timing().restartLimit;
    sandbox.behave(R"({"exitOnStart": 3})");
    sandbox.install();
    start();
    ASSERT_TRUE(test::waitUntil([&] {
        return log.count("critical: [Ostrel] Agent restart count over limit...reinstalling") > 0;
    }, 240000));
    // As with a limit of 1 above, a limit of L allows L+1 restarts logged as counts 0 to L; here
    // 1001 of them, and with the first start that makes 1002 starts before the next end goes over.
    EXPECT_EQ(log.count("info: [Ostrel] restart count: 1000"), 1);
    EXPECT_EQ(log.count("info: [Ostrel] restart count:"), 1001);
    EXPECT_EQ(sandbox.starts().size(), 1002);
}

TEST_F(AgentHandlerTest, AFolderNeverHasTwoHandlersWhileOneIsReleasedAndAnotherAcquired)
{
    // One thread releases the folder's handler just as another asks for one, again and again:
    // a new handler is made only once the released one is gone.
    const std::string home = sandbox.base().toStdString();
    std::shared_ptr<SharedAgentHandler> held = SharedAgentHandler::acquire("dev-1", home);
    for (int round = 0; round < 300; ++round)
    {
        std::atomic<int> ready{0};
        std::shared_ptr<SharedAgentHandler> next;
        // A spin barrier: each thread increments ready and spins until both have, so the release
        // and the acquire begin as close together as possible.
        const auto together = [&ready] { for (++ready; ready < 2;) {} };
        std::thread releaser([&] { together(); held.reset(); });
        std::thread acquirer([&] { together(); next = SharedAgentHandler::acquire("dev-1", home); });
        releaser.join();
        acquirer.join();
        // The handler acquired in this round is the one released in the next.
        held = std::move(next);
    }
    held.reset();
    int alive = 0;
    int mostAlive = 0;
    // Replays the log: each constructor line adds 1 and each destructor line subtracts 1 (bools
    // count as 0 or 1). The running sum is the number of live handlers; e.g. ctor, dtor, ctor
    // gives 1, 0, 1. It must peak at 1 and end at 0.
    for (const QString& line: log.lines())
    {
        alive += line.endsWith("[Ostrel] AgentHandler ctor.")
            - line.endsWith("[Ostrel] AgentHandler dtor. return");
        mostAlive = qMax(mostAlive, alive);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(mostAlive, 1);
}

TEST_F(AgentHandlerTest, OneFolderHasOneHandlerHoweverTheHostSpellsIt)
{
#if defined(_WIN32)
    const QString other = sandbox.base().toUpper(); //< One path to its file systems.
#else
    // A symbolic link to the sandbox folder; with the trailing slash added below it is a second
    // spelling of the same folder.
    const QString other = sandbox.parent() + "/through-a-link";
    ASSERT_TRUE(QFile::link(sandbox.base(), other));
#endif
    sandbox.install();
    std::shared_ptr<SharedAgentHandler> real =
        SharedAgentHandler::acquire("dev-1", sandbox.base().toStdString());
    std::shared_ptr<SharedAgentHandler> spelled =
        SharedAgentHandler::acquire("dev-1", (other + "/").toStdString());
    // One folder, one shared handler, whichever spelling the host passes.
    EXPECT_EQ(real.get(), spelled.get());
    ASSERT_TRUE(test::waitUntil([&] {
        return real->handler()->isAgentRunning() && !sandbox.starts().isEmpty();
    }));
    spelled.reset();
    real.reset();
    // Releasing both leaves one agent start and one handler constructed in all.
    EXPECT_EQ(sandbox.starts().size(), 1);
    EXPECT_EQ(log.count("[Ostrel] AgentHandler ctor."), 1);
}

#if !defined(_WIN32)
TEST_F(AgentHandlerTest, AnAgentsDescendantHoldingItsOutputKeepsNoReaderAlive)
{
    // Each agent leaves a program behind in a session of its own that holds its output pipe.
    const auto threads = [] {
        // The threads of this process, counted through /proc/self/task.
        return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    // detachOnStart makes each agent leave a descendant in a session of its own that holds the
    // agent's output pipe, so that pipe stays open after the agent dies; 20 restarts must not
    // raise the thread count.
    sandbox.behave(R"({"detachOnStart": true})");
    ASSERT_TRUE(startWithAgent());
    const int before = threads();
    for (int restart = 1; restart <= 20; ++restart)
    {
        ASSERT_TRUE(sandbox.control("crash"));
        ASSERT_TRUE(waitForStarts(restart + 1));
    }
    const int after = threads();
    std::printf("threads before 20 restarts %d, after %d\n", before, after);
    EXPECT_LE(after, before);
    QList<qint64> detached;
    for (const QByteArray& line: sandbox.events())
    {
        if (line.startsWith("detached "))
            detached << line.mid(9).toLongLong();
    }
    // 21 descendants: the first start plus 20 restarts.
    EXPECT_EQ(detached.size(), 21);
    handler.reset();
    for (const qint64 pid: detached)
        ::kill(static_cast<pid_t>(pid), SIGKILL); //< Ours: the agent's leftovers.
}
#endif

#if defined(HOST_PATH)
TEST_F(AgentHandlerTest, TwoHostProcessesOnOneFolderHaveOneSupervisor)
{
#if defined(_WIN32)
    constexpr int kSeconds = 30; //< Wine's processes are slow to come and go.
#else
    constexpr int kSeconds = 120;
#endif
    sandbox.install();
    // The first media server: two engines of the plug-in, a registration every second.
    QString script = "manifest\nengine\nengine another\nset install true\napply\n"
        "set Ostrel-AccountId ab12cd\n"
        "set Ostrel-email owner@example.com\nset Ostrel-password Secret-1\n"
        "set password Secret-2\nset register true\n";
    for (int second = 0; second < kSeconds; ++second)
        script += "apply\nsleep 1000\n";
    script += "sleep 600000\n";
    QProcess first;
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(HOST_PATH, {"--home", sandbox.base(), "--script", "-", PLUGIN_PATH});
    ASSERT_TRUE(first.waitForStarted());
    first.write(script.toUtf8());
    // One agent start shows the first host became the supervisor.
    ASSERT_TRUE(test::waitUntil([&] { return sandbox.starts().size() == 1; }, 30000));

    // The second media server, this test: two engines too, asking all the while.
    std::shared_ptr<SharedAgentHandler> engineA =
        SharedAgentHandler::acquire("dev-1", sandbox.base().toStdString());
    // Two acquisitions in this process share one handler.
    std::shared_ptr<SharedAgentHandler> engineB =
        SharedAgentHandler::acquire("dev-1", sandbox.base().toStdString());
    EXPECT_EQ(engineA.get(), engineB.get());
    AgentHandler* second = engineA->handler();
    const RegistrationRequest request{"AB12CD", "owner@example.com", "Secret-1", "admin",
        "Secret-2", "", true};
    int elsewhere = 0;
    int asked = 0;
    QElapsedTimer running;
    running.start();
    QByteArray output;
    while (running.elapsed() < kSeconds * 1000LL)
    {
        std::string message;
        const int result = second->registerAgent(request, message);
        AgentStatus status;
        second->getAgentStatus(status);
        ++asked;
        // A call counts only when the result is -2, the status says another process supervises and
        // the message says so too; every call must count.
        elsewhere += result == -2 && status.supervisedElsewhere
            && message.find("supervised by another process") != std::string::npos;
        // Collects the first host's output for the counts below; waiting for it also paces the
        // loop at up to a second per round.
        first.waitForReadyRead(1000);
        output += first.readAll();
    }
    const int firstRegistered = output.count("[info] The system is registered to : AB12CD");
    std::printf("in %d s: %d agent start(s); the first process registered %d times; the second "
        "was told %d of %d times that another process supervises\n", kSeconds,
        static_cast<int>(sandbox.starts().size()), firstRegistered, elsewhere, asked);
    EXPECT_EQ(sandbox.starts().size(), 1);
    // At least three quarters of the applies registered, e.g. 90 of 120.
    EXPECT_GE(firstRegistered, kSeconds * 3 / 4);
    EXPECT_EQ(output.count("[warning]"), 0) << output.constData();
    EXPECT_EQ(elsewhere, asked);
    EXPECT_FALSE(second->isSupervising());

    // The first one ends, however it ends: the second takes over.
    first.kill();
    first.waitForFinished();
    QElapsedTimer takeover;
    takeover.start();
    std::string message;
    // After the first host is killed, the second must start the agent itself and register
    // successfully; the takeover must take no more than 15 s.
    ASSERT_TRUE(test::waitUntil([&] {
        return second->isAgentRunning() && second->registerAgent(request, message) == 0;
    }, 30000)) << message;
    std::printf("the second process took over in %lld ms\n",
        static_cast<long long>(takeover.elapsed()));
    EXPECT_LE(takeover.elapsed(), 15000);
    // The takeover is the agent's second start.
    EXPECT_EQ(sandbox.starts().size(), 2);
    engineA.reset();
    engineB.reset();
}
#endif

TEST_F(AgentHandlerTest, DestroyingTheHandlerEndsTheAgentWithoutRestart)
{
    ASSERT_TRUE(startWithAgent());
    // destroy() has ended the agent when it returns; waiting twice the restart delay then shows no
    // restart follows.
    handler->destroy();
    EXPECT_EQ(sandbox.runningAgents(), 0);
    QThread::msleep(kShortRestartDelayMs * 2);
    EXPECT_EQ(sandbox.starts().size(), 1);
    EXPECT_EQ(log.count("[Ostrel] Successfully disconnected agent termination signal."), 1);
}

TEST_F(AgentHandlerTest, AnAgentThatForksAndExitsLeavesNothingBehind)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the stand-in agent forks on Linux only";
#endif
    // forkOnStart makes each start leave a child holding the port and then end at once.
    sandbox.behave(R"({"forkOnStart": true})");
    sandbox.install();
    start();
    // Each start leaves a child on the port and ends; the child goes with it, so the next start
    // finds the port free again.
    ASSERT_TRUE(test::waitUntil([&] { return sandbox.starts().size() >= 3; }));
    const QList<int> ports = sandbox.starts();
    // Every start used the same port, so each child was gone before the next start probed for a
    // free one.
    EXPECT_EQ(QSet<int>(ports.begin(), ports.end()).size(), 1);
    handler->destroy();
    EXPECT_TRUE(test::waitUntil([this] { return sandbox.runningAgents() == 0; }, 3000));
}

namespace {

/** The sizes of the files in a folder, none counted twice. */
qint64 folderBytes(const QString& folder, int* files = nullptr)
{
    qint64 total = 0;
    // Plain files only, hidden ones included; subfolders and their contents are not counted.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo& entry: entries)
        total += entry.size();
    if (files)
        *files = entries.size();
    return total;
}

} // namespace

TEST_F(AgentHandlerTest, AChattyAgentsLogStaysWithinFourFilesOfFourMiBWhileItWrites)
{
    // 300 MiB printed against a cap of 16 MiB, four files of 4 MiB each.
    constexpr qint64 kPrinted = 300LL * 1024 * 1024;
    constexpr qint64 kLogCap = 4 * 4 * 1024 * 1024;
    sandbox.behave(QString(R"({"print": %1, "printInBackground": true})").arg(kPrinted).toUtf8());
    // Peak memory is measured from here, so the handler's reading and writing of the flood is what
    // the bound below limits.
    ASSERT_TRUE(test::resetPeakMemory());
    const qint64 before = test::peakMemoryKib();
    ASSERT_TRUE(startWithAgent());
    // The log goes to the sandbox's log folder, not into the agent folder, as the last check
    // confirms.
    EXPECT_EQ(handler->handler->agentLogPath(), sandbox.logFolder() + "/ostrel-agent.log");
    qint64 largest = 0;
    int mostFiles = 0;
    int answered = 0;
    int asked = 0;
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    // Polls the folder's size and file count for as long as the agent prints, and about every 50
    // ms asks the agent's status; the wait ends when the agent reports all 300 MiB printed.
    ASSERT_TRUE(test::waitUntil([&] {
        int files = 0;
        largest = qMax(largest, folderBytes(sandbox.logFolder(), &files));
        mostFiles = qMax(mostFiles, files);
        if (sinceAsked.elapsed() > 50)
        {
            AgentStatus status;
            handler->handler->getAgentStatus(status);
            answered += status.ok;
            ++asked;
            sinceAsked.restart();
        }
        return sandbox.events().contains("printed " + QByteArray::number(kPrinted));
    }, 120000));
    std::printf("largest log %lld bytes in at most %d files; %d of %d status requests answered\n",
        largest, mostFiles, answered, asked);
    EXPECT_LE(largest, kLogCap);
    EXPECT_LE(mostFiles, 4);
    // Every status call was answered: a flood of output must not stall the agent.
    EXPECT_EQ(answered, asked) << "the agent stopped answering";
    if (test::kPeakMemoryIsMeaningful)
    {
        EXPECT_LT(test::peakMemoryKib() - before, kMemoryBoundKib);
    }
    // The newest output is in the log, the oldest gone; what the disk could not take as fast
    // was dropped, and the log says so.
    ASSERT_TRUE(test::waitUntil([&] {
        QFile current(handler->handler->agentLogPath());
        // Windows writes a text stream's line ends as CR LF.
        return current.open(QIODevice::ReadOnly) && current.size() > 0
            && current.readAll().trimmed().endsWith(QByteArray(99, 'o'));
    }));
    // The current and rotated files together, searched for the handler's notice about dropped
    // output.
    QByteArray all;
    for (const QFileInfo& file: QDir(sandbox.logFolder()).entryInfoList(QDir::Files))
    {
        QFile part(file.filePath());
        part.open(QIODevice::ReadOnly);
        all += part.readAll();
    }
#if !defined(_WIN32)
    // Linux's pipes outrun its disk here, so output was dropped (Wine's pipes are slower).
    EXPECT_TRUE(all.contains("bytes of the agent's output were dropped"));
#endif
    // Nothing is written into the agent folder.
    EXPECT_FALSE(QFile::exists(sandbox.agentDir() + "/ostrel-agent.log"));
}

TEST_F(AgentHandlerTest, NothingOfTheAgentsOutputIsWrittenThroughALink)
{
#if defined(_WIN32)
    GTEST_SKIP() << "QFile::link makes shell shortcuts on Windows, which nothing follows";
#endif
    const QString sentinel = sandbox.parent() + "/sentinel";
    const QString victim = sentinel + "/victim";
    const QString log = sandbox.logFolder();
    // Each case plants a link where output goes: the log folder itself pointing to the sentinel
    // folder, the log file pointing to the victim, or each rotated name pointing to the victim.
    struct Case { const char* name; std::function<void()> plant; };
    const Case cases[] = {
        {"the-log-folder", [&] { QFile::link(sentinel, log); }},
        {"the-log-file", [&] { QDir().mkpath(log); QFile::link(victim, log + "/ostrel-agent.log"); }},
        {"a-rotated-file", [&] {
            QDir().mkpath(log);
            for (const char* name: {"/ostrel-agent.log.1", "/ostrel-agent.log.2", "/ostrel-agent.log.3"})
                QFile::link(victim, log + name);
        }},
    };
    // 9 MiB of output, at a pace the disk keeps up with: the current file and two rotations.
    const QByteArray chatty = QString(R"({"print": %1, "printInBackground": true, "printPaceMs": 20})")
        .arg(9 * 1024 * 1024).toUtf8();
    const QByteArray printed = "printed " + QByteArray::number(9 * 1024 * 1024);
    for (const Case& c: cases)
    {
        // Each case starts from a fresh sentinel folder holding victim with the text unchanged,
        // and from no log folder at all.
        QDir(sentinel).removeRecursively();
        ostrel::removePath(log);
        QDir().mkpath(sentinel);
        QFile mark(victim);
        ASSERT_TRUE(mark.open(QIODevice::WriteOnly) && mark.write("unchanged") == 9);
        mark.close();
        c.plant();
        sandbox.behave(chatty);
        // The count of earlier such events, so the wait below needs one more from this case's
        // agent.
        const int before = sandbox.events().count(printed);
        ASSERT_TRUE(startWithAgent()) << c.name;
        ASSERT_TRUE(test::waitUntil([&] { return sandbox.events().count(printed) > before; }))
            << c.name;
        // At least 8 MiB in the log folder means rotation has taken place, so the rotated names
        // were reached.
        ASSERT_TRUE(test::waitUntil([&] { return folderBytes(log) >= 8 * 1024 * 1024; }))
            << c.name;
        handler.reset();
        QFile reread(victim);
        ASSERT_TRUE(reread.open(QIODevice::ReadOnly)) << c.name;
        // The victim keeps its text, the sentinel gains no entry, and the log folder is a real
        // folder again rather than the planted link.
        EXPECT_EQ(reread.readAll(), "unchanged") << c.name;
        EXPECT_EQ(QDir(sentinel).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList({"victim"})) << c.name;
        EXPECT_FALSE(QFileInfo(log).isSymLink()) << c.name;
    }

    // A package may carry a link where the log once was, to the agent itself.
    QDir(sandbox.agentDir()).removeRecursively();
    ASSERT_TRUE(test::AgentSandbox::makePackage(sandbox.base() + "/agent_download.zip",
        {test::link("ostrel-agent/ostrel-agent.log", "ostrel-agent")}));
    sandbox.behave(chatty);
    const int before = sandbox.events().count(printed);
    start();
    ASSERT_TRUE(waitForStarts(1));
    // The agent folder's fingerprint stays the same while the agent prints, so no output went
    // through the packaged link, which is still in place.
    const QByteArray agent = test::treeFingerprint(sandbox.agentDir());
    ASSERT_TRUE(test::waitUntil([&] { return sandbox.events().count(printed) > before; }));
    EXPECT_EQ(test::treeFingerprint(sandbox.agentDir()), agent);
    EXPECT_TRUE(QFileInfo(sandbox.agentDir() + "/ostrel-agent.log").isSymLink());
}

// Runs under tests/scripts/in_private_tmpfs.sh with a file system of its own, where a hundred
// thousand files are made quickly enough for a test.
TEST_F(AgentHandlerTest, LargeUpdateHostCallsNeverWaitPastTheTimeOut)
{
    const QString disk = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    // A private file system of at least 200 MiB, named by OSTREL_TEST_SMALL_FS.
    if (disk.isEmpty() || QStorageInfo(disk).bytesTotal() < 200 * 1024 * 1024)
        GTEST_SKIP() << "needs a file system of its own (tests/scripts/in_private_tmpfs.sh 512m)";
    constexpr int kTimeoutMs = 2000;
    constexpr int kMarginMs = 500;
    // A 2 s request time-out; each host call may exceed it by at most the 500 ms margin.
    ostrel::timing().requestTimeoutMs = kTimeoutMs;
    test::AgentSandbox updated("ostrel_service_plugin6", disk);
    updated.install();
    handler = std::make_unique<test::HandlerThread>(updated.base());
    ASSERT_TRUE(test::waitUntil([&] { return log.count("[Ostrel] New agent process started"); }));

    QList<test::StoredEntry> entries;
    QFile agent(AGENT_PATH);
    ASSERT_TRUE(agent.open(QIODevice::ReadOnly));
    const QByteArray binary = agent.readAll();
    // An update of the agent plus 100,000 empty files spread over 500 folders (file i in folder i
    // % 500), stored without compression, so that unpacking lasts long enough for the calls to
    // overlap it.
    entries << test::StoredEntry{"ostrel-agent/" + test::AgentSandbox::agentFileName(), binary,
        static_cast<quint64>(binary.size()), 0100755};
    for (int i = 0; i < 100000; ++i)
        entries << test::StoredEntry{QString("ostrel-agent/d%1/f%2").arg(i % 500).arg(i), "", 0};
    ASSERT_TRUE(test::writeStoredZip(handler->handler->packagePath(), entries));
    // The update exit makes the handler start unpacking.
    ASSERT_TRUE(updated.control("exit?code=200"));

    // Two host threads ask all the while: how long each call waits, whatever the worker does.
    std::atomic<bool> asking{true};
    std::atomic<qint64> longestStatus{0};
    std::atomic<qint64> longestRegistration{0};
    std::atomic<int> installingAnswers{0};
    std::atomic<int> registered{0};
    // A lock-free maximum: compare_exchange_weak reloads seen on failure, so the loop retries
    // until value is stored or is no longer larger.
    const auto longest = [](std::atomic<qint64>& record, qint64 value) {
        for (qint64 seen = record; value > seen && !record.compare_exchange_weak(seen, value);)
        {
        }
    };
    std::thread status([&] {
        while (asking)
        {
            QElapsedTimer timer;
            timer.start();
            AgentStatus answer;
            handler->handler->getAgentStatus(answer);
            longest(longestStatus, timer.elapsed());
            // Answers reporting an install under way; at least one must, showing calls were made
            // during unpacking.
            installingAnswers += answer.installing;
            QThread::msleep(50);
        }
    });
    std::thread registration([&] {
        while (asking)
        {
            QElapsedTimer timer;
            timer.start();
            std::string message;
            registered += handler->handler->registerAgent(
                RegistrationRequest{"A", "b", "c", "d", "e", "f", true}, message) == 0;
            longest(longestRegistration, timer.elapsed());
            QThread::msleep(50);
        }
    });
    // Done once the package is unpacked, the agent has started a second time and a registration
    // succeeded.
    const bool updatedAndBack = test::waitUntil([&] {
        return log.count("[Ostrel] Unpackaging complete.") == 1
            && log.count("[Ostrel] New agent process started") == 2 && registered > 0;
    }, 120000);
    asking = false;
    status.join();
    registration.join();
    std::printf("longest status call %lld ms, longest registration %lld ms, %d answers that the "
        "agent is being installed\n", longestStatus.load(), longestRegistration.load(),
        installingAnswers.load());
    EXPECT_TRUE(updatedAndBack);
    EXPECT_LE(longestStatus.load(), kTimeoutMs + kMarginMs);
    EXPECT_LE(longestRegistration.load(), kTimeoutMs + kMarginMs);
    EXPECT_GT(installingAnswers.load(), 0);
    // Put back here because SetUp does not reset the request time-out.
    ostrel::timing().requestTimeoutMs = ostrel::Timing().requestTimeoutMs;
    handler.reset();
}

namespace {

/** An update of the stand-in agent and 600,000 empty files in 600 folders, at path. */
bool writeLargeUpdate(const QString& path)
{
    QFile agent(AGENT_PATH);
    if (!agent.open(QIODevice::ReadOnly))
        return false;
    const QByteArray binary = agent.readAll();
    // 600,001 entries made one at a time by index: entry 0 is the agent, entry i an empty file d(i
    // % 600)/f(i), e.g. index 599999 gives d599/f599999.
    return test::writeStoredZip(path, 600001, [&](quint64 index) {
        return index == 0 ? test::StoredEntry{"ostrel-agent/"
            + test::AgentSandbox::agentFileName(), binary,
            static_cast<quint64>(binary.size()), 0100755}
            : test::StoredEntry{QString("ostrel-agent/d%1/f%2").arg(index % 600).arg(index),
                "", 0};
    });
}

/** Whether the unpacking of that update in the sandbox is halfway. */
bool largeUpdateHalfway(const test::AgentSandbox& sandbox)
{
    // f300000 lies in d0 (300000 % 600 = 0); its presence in the staging folder marks the
    // unpacking as halfway.
    return QFileInfo::exists(sandbox.base() + "/.ostrel-agent-staging/ostrel-agent/d0/f300000");
}

bool largeDiskMissing(QString* disk)
{
    *disk = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    // A higher bar than the 200 MiB of the 100,000-file test, for the 600,001 entries of this
    // update.
    return disk->isEmpty() || QStorageInfo(*disk).bytesTotal() < 900LL * 1024 * 1024;
}

} // namespace

// Runs under tests/scripts/in_private_tmpfs.sh with a file system of its own (1 GiB).
TEST_F(AgentHandlerTest, LargeUpdateReleasedHalfwayReturnsInTimeAndTheNextHostGetsItWhole)
{
    QString disk;
    if (largeDiskMissing(&disk))
        GTEST_SKIP() << "needs a file system of its own (tests/scripts/in_private_tmpfs.sh 1g)";
    test::AgentSandbox updated("ostrel_service_plugin6", disk);
    updated.install();
    std::shared_ptr<SharedAgentHandler> shared =
        SharedAgentHandler::acquire("dev-1", updated.base().toStdString());
    ASSERT_TRUE(test::waitUntil([&] { return shared->handler()->isAgentRunning(); }));
    ASSERT_TRUE(writeLargeUpdate(updated.base() + "/agent_download.zip"));
    ASSERT_TRUE(updated.control("exit?code=200"));
    // Up to 2 minutes for the unpacking to reach halfway.
    ASSERT_TRUE(test::waitUntil([&] { return largeUpdateHalfway(updated); }, 120000));

    QElapsedTimer release;
    release.start();
    shared.reset(); //< The last engine goes, as the host unloads the plug-in.
    const qint64 releaseMs = release.elapsed();
    std::printf("released halfway through the unpacking in %lld ms\n",
        static_cast<long long>(releaseMs));
    // The release must not wait for the unpacking to finish; 12 s is the bound allowed.
    EXPECT_LE(releaseMs, 12000);
    // The package stays, so the interrupted update can still be installed by the next handler.
    EXPECT_TRUE(QFileInfo::exists(updated.base() + "/agent_download.zip"));

    // The next host installs the whole update and registers through it.
    std::shared_ptr<SharedAgentHandler> next =
        SharedAgentHandler::acquire("dev-1", updated.base().toStdString());
    // The next handler installs the whole update: the last file exists and the staging folder is
    // gone. Up to 5 minutes are allowed.
    ASSERT_TRUE(test::waitUntil([&] {
        return updated.starts().size() == 2 && next->handler()->isAgentRunning();
    }, 300000));
    EXPECT_TRUE(QFileInfo::exists(updated.agentDir() + "/d599/f599999"));
    EXPECT_FALSE(QFileInfo::exists(updated.base() + "/.ostrel-agent-staging"));
    std::string message;
    EXPECT_EQ(next->handler()->registerAgent(
        RegistrationRequest{"A", "b", "c", "d", "e", "f", true}, message), 0) << message;
    next.reset();
}

#if defined(HOST_PATH)
// Runs under tests/scripts/in_private_tmpfs.sh with a file system of its own (1 GiB).
TEST_F(AgentHandlerTest, LargeUpdateAHostKilledMidwayHoldsUpNoEngineAfterIt)
{
    QString disk;
    if (largeDiskMissing(&disk))
        GTEST_SKIP() << "needs a file system of its own (tests/scripts/in_private_tmpfs.sh 1g)";
    test::AgentSandbox killed("ostrel_service_plugin6", disk);
    killed.install();
    ASSERT_TRUE(writeLargeUpdate(killed.base() + "/agent_download.zip"));

    // The media server with the plug-in, killed halfway through unpacking the update.
    QProcess host;
    // The host loads the plug-in with one engine and then sleeps; the package already waits beside
    // the installed agent, so the handler begins by unpacking it.
    host.start(HOST_PATH, {"--home", killed.base(), "--script", "-", PLUGIN_PATH});
    ASSERT_TRUE(host.waitForStarted());
    host.write("engine\nsleep 600000\n");
    ASSERT_TRUE(test::waitUntil([&] { return largeUpdateHalfway(killed); }, 120000));
    host.kill();
    host.waitForFinished();

    // What the next engine obtains, as it obtains it.
    QElapsedTimer obtained;
    obtained.start();
    std::shared_ptr<SharedAgentHandler> shared =
        SharedAgentHandler::acquire("dev-1", killed.base().toStdString());
    const qint64 obtainMs = obtained.elapsed();
    std::printf("the next engine's handler was obtained in %lld ms\n",
        static_cast<long long>(obtainMs));
    // Acquiring must not wait for the staging folder the killed host left: under 100 ms.
    EXPECT_LT(obtainMs, 100);
    // The leftovers go on the worker thread, and the update is installed whole after all.
    EXPECT_TRUE(test::waitUntil([&] {
        // One start: the agent first runs after the update is installed.
        return killed.starts().size() == 1 && shared->handler()->isAgentRunning();
    }, 300000));
    EXPECT_FALSE(QFileInfo::exists(killed.base() + "/.ostrel-agent-staging"));
    EXPECT_TRUE(QFileInfo::exists(killed.agentDir() + "/d599/f599999"));
    shared.reset();
}
#endif

TEST_F(AgentHandlerTest, RegistrationResultsFollowTheAgentsAnswer)
{
    ASSERT_TRUE(startWithAgent());
    struct Case
    {
        const char* behaviour;
        bool doRegister;
        int result;
        std::string message;
    };
    // The message for a failed connection, built around the code given.
    const auto connectionError = [](int code) {
        return "Error while connecting to Ostrel Agent.(" + std::to_string(code) + ") Please "
            "check the status of the Agent with \"check status\" button, and then click "
            "\"apply\" button to retry.";
    };
    const Case cases[] = {
        {"{}", true, 0, "untouched"},
        {"{}", false, 0, "untouched"},
        {R"({"register": {"code": 400, "body": "{\"error\": 7, \"errorString\": \"Bad id\"}"}})",
            true, 7, "Bad id"},
        {R"({"remove": {"code": 409, "body": "{\"errorString\": \"No code\"}"}})", false, -1,
            "No code"},
        {R"({"register": {"code": 400, "body": "{\"error\": 0, \"errorString\": \"Refused\"}"}})",
            true, -1, "Refused"}, //< An "error" of 0 in a refusal is still a failure.
        {R"({"register": {"code": 400, "body": "not json"}})", true, -1,
            "Wrong response format from the Agent."},
        {R"({"register": {"code": 404, "body": ""}})", true, -1,
            "Wrong response format from the Agent."},
        {R"({"register": {"code": 201, "body": "{}"}})", true, -1, "unknown error"},
        {R"({"register": {"code": 600, "body": "{}"}})", true, -1, connectionError(499)},
        {R"({"hang": true})", true, -1, connectionError(5)},
        {R"({"register": {"code": 400, "size": 1000}})", true, -1, std::string(200, 'x')},
        {R"({"register": {"code": 400, "size": 100000000}})", true, -1,
            "Wrong response format from the Agent."},
        {R"({"register": {"code": 200, "endless": true}})", true, -1,
            "Wrong response format from the Agent."},
    };
    // A 1.5 s time-out keeps the hanging row short; the real 11 s is set back after the loop.
    ostrel::timing().requestTimeoutMs = 1500;
    for (const Case& c: cases)
    {
        sandbox.behave(c.behaviour);
        RegistrationRequest request{"AB12", "svc-user", "svc-pass", "", "host-pass", "Hall 2",
            c.doRegister};
        // The message starts as "untouched", so the success rows prove the call leaves it alone.
        std::string message = "untouched";
        EXPECT_EQ(handler->handler->registerAgent(request, message), c.result) << c.behaviour;
        EXPECT_EQ(message, c.message) << c.behaviour;
    }
    ostrel::timing().requestTimeoutMs = 11000;
    sandbox.behave("{}");

    const QList<QJsonObject> registrations = sandbox.requests("/registration/register");
    const QList<QJsonObject> removals = sandbox.requests("/registration/remove");
    ASSERT_FALSE(registrations.isEmpty());
    ASSERT_FALSE(removals.isEmpty());
    const QJsonObject sent = registrations.first();
    const QJsonObject headers = sent.value("headers").toObject();
    EXPECT_EQ(sent.value("method").toString(), "POST");
    EXPECT_EQ(headers.value("content-type").toString(), "application/json");
    // The host header names the agent's newest port.
    EXPECT_EQ(headers.value("host").toString(), QString("localhost:%1").arg(latestPort()));
    const QJsonObject body = QJsonDocument::fromJson(sent.value("body").toString().toUtf8())
        .object();
    // Each request field lands in its own JSON key, and port holds 7001, not the agent's port.
    EXPECT_EQ(body, QJsonObject({{"Ostrel_accountNumber", "AB12"}, {"Ostrel_username", "svc-user"},
        {"Ostrel_password", "svc-pass"}, {"username", ""}, {"password", "host-pass"},
        {"port", "7001"}, {"location", "Hall 2"}}));
    // Removal sends exactly the body that registration sent.
    EXPECT_EQ(removals.first().value("body"), sent.value("body"));
}

TEST_F(AgentHandlerTest, RegistrationWithoutAgentNamesTheReason)
{
    start();
    std::string message;
    // Nothing installed: -2 with the reason, and no attempt to reach an agent.
    EXPECT_EQ(handler->handler->registerAgent(RegistrationRequest{}, message), -2);
    EXPECT_EQ(message, "Agent is not running due to unknown reason.");
}

TEST_F(AgentHandlerTest, StatusFieldsAndDefaults)
{
    ASSERT_TRUE(startWithAgent());
    struct Case
    {
        QByteArray behaviour;
        AgentStatus expected;
    };
    // A status set to distinct values before each call, so a row expecting untouched shows the
    // call changed none of them.
    const AgentStatus untouched{"caller", true, false, false};
    const std::string longVersion(300, 'v');
    // Missing or ill-typed fields give defaults while the answer still counts; an empty body or
    // status 500 leaves everything untouched; versions and bodies are cut to 200 characters; a
    // body of exactly 1 MiB is read, one byte more is refused.
    const Case cases[] = {
        {R"({"version": "3.0", "allowDereg": false})", {"3.0", false, false, true}},
        {R"({"status": {"code": 200, "body": "{}"}})", {"", false, true, true}},
        {R"({"status": {"code": 200, "body": "[1, 2]"}})", {"", false, true, true}},
        {R"({"status": {"code": 200, "body": "{\"version\": 3, \"registered\": \"yes\"}"}})",
            {"", false, true, true}},
        {R"({"status": {"code": 200, "body": ""}})", untouched},
        {R"({"status": {"code": 500, "body": "{}"}})", untouched},
        {"{\"version\": \"" + QByteArray::fromStdString(longVersion) + "\"}",
            {longVersion.substr(0, 200), false, true, true}},
        {R"({"status": {"code": 200, "size": 1048576}})", {std::string(200, 'x'), false, true,
            true}},
        {R"({"status": {"code": 200, "size": 1048577}})", untouched},
    };
    for (const Case& c: cases)
    {
        sandbox.behave(c.behaviour);
        // Reset before every row, so no row sees what the one before left.
        AgentStatus status = untouched;
        handler->handler->getAgentStatus(status);
        EXPECT_EQ(status.ok, c.expected.ok) << c.behaviour.left(80).constData();
        EXPECT_EQ(status.version, c.expected.version) << c.behaviour.left(80).constData();
        EXPECT_EQ(status.registered, c.expected.registered) << c.behaviour.left(80).constData();
        EXPECT_EQ(status.allowDereg, c.expected.allowDereg) << c.behaviour.left(80).constData();
    }
    // Status is asked with GET and an Accept header for JSON.
    ASSERT_FALSE(sandbox.requests("/agent/status").isEmpty());
    const QJsonObject asked = sandbox.requests("/agent/status").first();
    EXPECT_EQ(asked.value("method").toString(), "GET");
    EXPECT_EQ(asked.value("headers").toObject().value("accept").toString(), "application/json");
}

TEST_F(AgentHandlerTest, OversizedAndEndlessAnswersStayBounded)
{
    ASSERT_TRUE(startWithAgent());
    ostrel::timing().requestTimeoutMs = 11000; //< The real time-out: an endless answer may not outlast it.
    ASSERT_TRUE(test::resetPeakMemory());
    const qint64 before = test::peakMemoryKib();
    // A 100-million-byte body and an endless one, each answered with status 200.
    for (const char* behaviour: {R"({"status": {"code": 200, "size": 100000000}})",
             R"({"status": {"code": 200, "endless": true}})"})
    {
        sandbox.behave(behaviour);
        QElapsedTimer timer;
        timer.start();
        AgentStatus status;
        handler->handler->getAgentStatus(status);
        EXPECT_FALSE(status.ok) << behaviour;
        EXPECT_LT(timer.elapsed(), 5000) << behaviour; //< Aborted as it streams, not timed out.
    }
    // Neither answer may raise peak memory past the bound: the body must not be kept whole.
    if (test::kPeakMemoryIsMeaningful)
    {
        EXPECT_LT(test::peakMemoryKib() - before, kMemoryBoundKib);
    }
}

#if !defined(_WIN32)
namespace {

/** Another program listening where the agent's requests go while the agent does not. */
struct ForeignListenerRow
{
    const char* name;
    const char* address;
    bool dualStack; //< An IPv6 socket that takes IPv4 connections too.
    bool neverBound; //< The agent runs but never listened; else it stopped listening.
    bool reached; //< Whether a connection to 127.0.0.1 reaches this listener at all.
};

const ForeignListenerRow kForeignListeners[] = {
    {"deaf-127.0.0.1", "127.0.0.1", false, false, true},
    {"deaf-0.0.0.0", "0.0.0.0", false, false, true},
    {"deaf-[::]-dual-stack", "::", true, false, true},
    {"deaf-[::ffff:0.0.0.0]", "::ffff:0.0.0.0", true, false, true},
    {"deaf-[::ffff:127.0.0.1]", "::ffff:127.0.0.1", true, false, true},
    {"deaf-[::1]", "::1", false, false, false},
    {"never-bound-[::ffff:0.0.0.0]", "::ffff:0.0.0.0", true, true, true},
    {"never-bound-127.0.0.1", "127.0.0.1", false, true, true},
};

} // namespace

TEST_F(AgentHandlerTest, PasswordsTravelOnlyOnAConnectionThatTheAgentAccepted)
{
    ASSERT_TRUE(startWithAgent());
    const RegistrationRequest request{"A", "b", "secret-1", "d", "secret-2", "f", true};
    const auto agentAnswers = [&] {
        AgentStatus status;
        handler->handler->getAgentStatus(status);
        return status.ok;
    };
    for (const ForeignListenerRow& row: kForeignListeners)
    {
        SCOPED_TRACE(row.name);
        // Never-bound rows end the agent so the handler starts a new one with neverListen; the
        // other rows make the running agent stop listening.
        if (row.neverBound)
        {
            sandbox.behave(R"({"neverListen": true})");
            const int starts = sandbox.starts().size();
            test::endProcessesUnder(sandbox.base());
            ASSERT_TRUE(waitForStarts(starts + 1));
        }
        else
        {
            ASSERT_TRUE(sandbox.control("deaf"));
        }
        // The foreign program then listens on the agent's newest port.
        const int port = latestPort();
        QStringList arguments{row.address, QString::number(port)};
        if (row.dualStack)
            arguments << "--dual-stack";
        std::unique_ptr<test::ForeignListenerProcess> foreign;
        // The deaf agent closes its socket a moment after it answered.
        test::waitUntil([&] {
            foreign = std::make_unique<test::ForeignListenerProcess>(arguments);
            return foreign->listening;
        }, 3000);
        // Some systems refuse some of these addresses; the row is then reported and skipped.
        if (!foreign->listening)
        {
            std::printf("[ row skipped ] %s: cannot listen there on this system\n", row.name);
            continue;
        }
        std::string message;
        const int result = handler->handler->registerAgent(request, message);
        EXPECT_FALSE(agentAnswers());
        // Nothing of the request, passwords included, reached the foreign listener.
        EXPECT_EQ(foreign->received(), 0) << "bytes reached the foreign listener";
        if (row.reached)
        {
            // A reachable listener means the check ran on an accepted connection and refused it,
            // so registration gives -2 and names the port.
            EXPECT_GE(foreign->connections, 1); //< The check saw the connection and refused it.
            EXPECT_EQ(result, -2);
            EXPECT_EQ(message, QString("The agent's port %1 is held by another program; nothing "
                "was sent to it.").arg(port).toStdString());
        }
        else
        {
            // An unreachable listener means the connection itself failed, so registration gives -1
            // with the connection error.
            EXPECT_EQ(result, -1);
            EXPECT_EQ(message.rfind("Error while connecting to Ostrel Agent.(1)", 0), 0u)
                << message;
        }

        // Back on its port, the agent gets the next request.
        foreign.reset();
        sandbox.behave("{}");
        const int registrations = sandbox.requests("/registration/register").size();
        const int starts = sandbox.starts().size();
        test::endProcessesUnder(sandbox.base());
        ASSERT_TRUE(waitForStarts(starts + 1));
        ASSERT_TRUE(test::waitUntil(agentAnswers));
        EXPECT_EQ(handler->handler->registerAgent(request, message), 0) << message;
        EXPECT_EQ(sandbox.requests("/registration/register").size(), registrations + 1);
    }
    // Under the fault shim (no netlink, or no TCP diag handler) the tables in /proc did it.
    if (!qEnvironmentVariable("OSTREL_FAULT_NETLINK").isEmpty())
    {
        EXPECT_EQ(log.count("[Ostrel] The kernel does not answer socket lookups (sock_diag)"), 1);
    }
}

TEST_F(AgentHandlerTest, FaultShimNothingIsSentWhereLibcurlCannotRunTheCheck)
{
    if (qEnvironmentVariable("OSTREL_FAULT_CURL_OPTION").isEmpty())
        GTEST_SKIP() << "runs under the fault shim: ctest -R agent_handler_test_curl_refuses_check";
    ASSERT_TRUE(startWithAgent());
    const RegistrationRequest request{"A", "b", "secret-1", "d", "secret-2", "f", true};
    const int port = latestPort();
    // The text given whenever the check cannot run: nothing is sent then.
    const std::string refused = QString("This system cannot show who answers on the agent's "
        "port %1; nothing was sent to it.").arg(port).toStdString();
    std::string message;
    EXPECT_EQ(handler->handler->registerAgent(request, message), -2);
    EXPECT_EQ(message, refused);
    // No request at all reached the agent.
    EXPECT_TRUE(sandbox.requests().isEmpty()) << "a request reached the agent";

    // Even with a foreign listener on the port, libcurl must not connect: no connection and no
    // bytes.
    ASSERT_TRUE(sandbox.control("deaf"));
    std::unique_ptr<test::ForeignListenerProcess> foreign;
    test::waitUntil([&] {
        foreign = std::make_unique<test::ForeignListenerProcess>(
            QStringList{"127.0.0.1", QString::number(port)});
        return foreign->listening;
    }, 3000);
    ASSERT_TRUE(foreign->listening);
    EXPECT_EQ(handler->handler->registerAgent(request, message), -2);
    EXPECT_EQ(message, refused);
    AgentStatus status;
    handler->handler->getAgentStatus(status);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(foreign->received(), 0);
    EXPECT_EQ(foreign->connections, 0) << "libcurl connected without the check";
    // The handler logs that libcurl refused the option the check needs.
    EXPECT_GE(log.count("libcurl refused CURLOPT_PREREQFUNCTION"), 1);
}

TEST_F(AgentHandlerTest, ANeighbourLyingInWaitForTheAgentsPortGetsNothingWhileItRestarts)
{
    // 50 ms between restarts, so the port is often free for the neighbour to grab.
    ostrel::timing().restartDelayMs = 50;
    ASSERT_TRUE(startWithAgent());
    // Takes whichever of the agent's first two ports is free, holding each a moment: a port the
    // agent stopped listening on, or left when it died, is taken within milliseconds.
    test::ForeignListenerProcess neighbour({"::", "0", "--dual-stack", "--grab", "37001", "37002",
        "--hold", "50"});
    ASSERT_TRUE(neighbour.listening);
    const RegistrationRequest request{"A", "b", "secret-1", "d", "secret-2", "f", true};
    // Every agent stops listening a moment after its start (no request of the test's own may
    // reach a port that the neighbour may hold) and is killed and restarted every 20 presses.
    sandbox.behave(R"({"deafAfterMs": 100})");
    int registered = 0;
    int refused = 0;
    // 200 registrations 10 ms apart; every 20th press ends the agent, so it restarts and leaves
    // its port free for a moment.
    for (int press = 1; press <= 200; ++press)
    {
        if (press % 20 == 0)
            test::endProcessesUnder(sandbox.base());
        std::string message;
        const int result = handler->handler->registerAgent(request, message);
        registered += result == 0;
        // Refusals are counted by their text to show the neighbour did hold the port at some
        // point.
        refused += message.find("held by another program") != std::string::npos;
        QThread::msleep(10);
    }
    const long long received = neighbour.received();
    std::printf("registered %d, refused as held by another program %d, connections that reached "
        "the neighbour %lld\n", registered, refused, neighbour.connections);
    // Not one byte reached the neighbour, and every successful registration is one the agent
    // recorded.
    EXPECT_EQ(received, 0) << "bytes reached the neighbour";
    EXPECT_GT(refused, 0) << "the neighbour never took the agent's port";
    EXPECT_GT(registered, 0);
    EXPECT_EQ(sandbox.requests("/registration/register").size(), registered);
}

// Runs under tests/scripts/in_private_pidns.sh, in a pid namespace of its own whose next pid
// the test can choose.
TEST_F(AgentHandlerTest, PidNamespaceAnEndedAgentsPidGivenToAnotherProgramIsNeverSignalled)
{
    if (qEnvironmentVariable("OSTREL_TEST_PID_NAMESPACE").isEmpty())
        GTEST_SKIP() << "needs a pid namespace of its own (tests/scripts/in_private_pidns.sh)";
    // With a 10-minute delay no new agent can take the pid back during the test.
    ostrel::timing().restartDelayMs = 600000; //< No restart within the test.
    ASSERT_TRUE(startWithAgent());
    qint64 agentPid = 0;
    // The pid of the process under the sandbox folder; with one agent running there is one.
    test::forEachProcessUnder(sandbox.base(), [&](qint64 pid) { agentPid = pid; });
    ASSERT_GT(agentPid, 1);
    ASSERT_TRUE(sandbox.control("crash"));
    ASSERT_TRUE(test::waitUntil([&] {
        return !handler->handler->isAgentRunning() && sandbox.runningAgents() == 0; }));

    // Another program gets the agent's number and leads a group of its own under it.
    QProcess other;
    // Writing agentPid - 1 to ns_last_pid makes the next process in the namespace get agentPid;
    // setsid makes it lead a session and process group of its own with that number, so a signal to
    // the old agent's pid or group would reach it. Up to five tries, as another process may take
    // the pid first.
    for (int attempt = 0; attempt < 5 && other.processId() != agentPid; ++attempt)
    {
        other.kill();
        other.waitForFinished();
        QFile lastPid("/proc/sys/kernel/ns_last_pid");
        ASSERT_TRUE(lastPid.open(QIODevice::WriteOnly));
        lastPid.write(QByteArray::number(agentPid - 1));
        lastPid.close();
        other.start("setsid", {"sleep", "60"});
        ASSERT_TRUE(other.waitForStarted());
    }
    ASSERT_EQ(other.processId(), agentPid) << "the pid could not be handed on";

    handler.reset();
    // Destroying the handler must not signal that pid: the program still runs after 500 ms.
    EXPECT_FALSE(other.waitForFinished(500)) << "the other program was signalled";
    EXPECT_EQ(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished();
}
#endif

TEST_F(AgentHandlerTest, RegistrationWaitsForARunningDownloadAndReachesTheNewAgent)
{
    if (const char* why = test::downloadServerUnavailable())
        GTEST_SKIP() << why;
    const auto server = serveAgentPackage();
    start();
    // Starts a download; the registration below waits for it and reaches the new agent.
    handler->handler->downloadAgent(false);
    std::string message;
    const RegistrationRequest request{"A", "b", "c", "d", "e", "f", true};
    EXPECT_EQ(handler->handler->registerAgent(request, message), 0) << message;
    EXPECT_EQ(sandbox.requests("/registration/register").size(), 1);
    // One login on the download server.
    EXPECT_EQ(server->loginRequests(), 1);
    // With the agent in place, asking again downloads nothing.
    handler->handler->downloadAgent(false);
    EXPECT_EQ(handler->handler->registerAgent(request, message), 0);
    EXPECT_EQ(server->loginRequests(), 1);
}

TEST_F(AgentHandlerTest, PingKeepsAHealthyAgentAndRestartsAnUnhealthyOne)
{
    start(); //< No agent: a ping has nothing to reach and sends nothing.
    handler->invoke("sendPingToAgent");
    handler.reset();

    ASSERT_TRUE(startWithAgent());
    // A healthy agent: the ping sends JSON with mediaserver_port 7001 in exactly this layout.
    handler->invoke("sendPingToAgent");
    ASSERT_TRUE(test::waitUntil([&] { return sandbox.requests("/agent/ping").size() == 1; }));
    const QJsonObject ping = sandbox.requests("/agent/ping").first();
    EXPECT_EQ(ping.value("headers").toObject().value("content-type").toString(),
        "application/json");
    EXPECT_EQ(ping.value("body").toString(), "{\n    \"mediaserver_port\": 7001\n}\n");
    // The answer has time to arrive, and no invalid-ping line may follow.
    QThread::msleep(200);
    EXPECT_EQ(log.count("Invalid ping response"), 0);

    int starts = 1;
    // An answer of 204 and no answer both count as unhealthy: each ping restarts the agent, one
    // more start, and the behaviour is reset so the new agent is healthy.
    for (const char* unhealthy: {"answers 204", "does not answer"})
    {
        if (QByteArray(unhealthy) == "answers 204")
            sandbox.behave(R"({"ping": 204})");
        else
            ASSERT_TRUE(sandbox.control("deaf"));
        handler->invoke("sendPingToAgent");
        EXPECT_TRUE(waitForStarts(++starts)) << unhealthy;
        sandbox.behave("{}");
    }
    EXPECT_EQ(log.count("warning: [Ostrel] Invalid ping response from agent...restarting agent."),
        2);
}

TEST_F(AgentHandlerTest, HostThreadsKeepGettingAnswersWhileTheAgentDiesAndReturns)
{
    ostrel::timing().requestTimeoutMs = 1500;
    ostrel::timing().restartDelayMs = 100;
    ASSERT_TRUE(startWithAgent());
    std::atomic<bool> stop{false};
    // Calls completed per thread, checked at the end to show no caller hangs.
    std::atomic<int> answers[4] = {};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
    {
        callers.emplace_back([&, i] {
            while (!stop)
            {
                // Even threads ask the status, odd ones register; a registration may only return
                // 0, -1 or -2.
                if (i % 2 == 0)
                {
                    AgentStatus status;
                    handler->handler->getAgentStatus(status);
                }
                else
                {
                    std::string message;
                    const int result = handler->handler->registerAgent(
                        RegistrationRequest{"A", "b", "c", "d", "e", "f", true}, message);
                    if (result != 0 && result != -1 && result != -2)
                        ++unexpected;
                }
                ++answers[i];
            }
        });
    }
    // Eight rounds alternating an update exit with no package waiting (round 0) and a crash, each
    // followed by up to 3 s for the agent to return.
    for (int round = 0; round < 8; ++round)
    {
        sandbox.control(round % 2 ? "crash" : "exit?code=200");
        test::waitUntil([&] { return handler->handler->isAgentRunning(); }, 3000);
        QThread::msleep(150);
    }
    // Every caller is still answered once the agent stays up: none hangs on the ones before.
    for (int i = 0; i < 4; ++i)
    {
        const int before = answers[i].load();
        EXPECT_TRUE(test::waitUntil([&] { return answers[i].load() > before; })) << i;
    }
    stop = true;
    for (std::thread& caller: callers)
        caller.join();
    // Put back here because SetUp does not reset the request time-out.
    ostrel::timing().requestTimeoutMs = 11000;
    EXPECT_EQ(unexpected.load(), 0);
}

// Hostile packages, each arriving while a good agent is installed.
namespace {

struct HostilePackage
{
    const char* name;
    std::function<bool(const QString& path)> make;
    int code; //< What the unpacking reports.
    const char* lastError; //< Part of the user-facing text; empty for a success.
    // Rows that need a small private file system are skipped without one.
    bool needsSmallFileSystem = false;
    long long fileSizeLimit = 0; //< Bytes a file may take while it is unpacked; 0: no limit.
};

bool withAgent(const QString& path, const QList<test::ZipEntry>& extra)
{
    // A good agent package with the given entries added.
    return test::AgentSandbox::makePackage(path, extra);
}

// A package holding only the agent entry, stored, with the named header field then overwritten;
// e.g. a size of 100 declares 100 bytes for an agent that holds more.
bool forged(const QString& path, const char* field, quint32 value)
{
    test::ZipEntry agent = test::AgentSandbox::agentEntry();
    agent.stored = true;
    return test::writeZip(path, {agent}) && test::forgeField(path, agent.name, field, value);
}

// Each row names a package, how to build it, the code the unpacking must log and part of the error
// text. A plug-in library at the top level installs (code 0); links that lead out or nowhere,
// dotted paths, case clashes, refused names and too many entries give 5; unreadable archives 1;
// size and file-limit failures 4; no agent folder 6; no runnable agent 11.
const HostilePackage kHostilePackages[] = {
    {"PluginLibraryAtTopLevel", [](const QString& p) {
        return withAgent(p, {{"libostrel_service_plugin.so", "replaced"}, {"extra.so", "x"}}); },
        0, ""},
    {"NotAZipArchive", [](const QString& p) {
        QFile file(p);
        return file.open(QIODevice::WriteOnly) && file.write("not a zip archive") > 0; },
        1, "Error while unpackaging download file."},
    {"LinkChainThroughALinkDirectory", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent/a/b", ".."),
            test::link("ostrel-agent/up", "a/b/..")}); }, 5, "Error while unpackaging"},
    {"LinkChainPeekingOut", [](const QString& p) {
        return withAgent(p, {test::link("a/b", ".."),
            test::link("ostrel-agent/peek", "../a/b/../..")}); }, 5, "Error while unpackaging"},
    {"LinkToALinkThatLeaves", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent/l1", "l2"),
            test::link("ostrel-agent/l2", "../..")}); }, 5, "Error while unpackaging"},
    {"SmallFileSystemBomb", [](const QString& p) {
        // A declared size of 0x80000000 bytes is 2048 MiB, more than the small file system holds,
        // which the message names as 2048 MB.
        return forged(p, "size", 0x80000000); }, 4, "The agent needs 2048 MB", true},
    {"EntryLargerThanDeclared", [](const QString& p) {
        return forged(p, "size", 100); }, 1, "Error while unpackaging"},
    {"AgentCrcMismatch", [](const QString& p) {
        return forged(p, "crc", 0x12345678); }, 1, "Error while unpackaging"},
    {"WriteFailsOnFileSizeLimit", [](const QString& p) { return withAgent(p, {}); }, 4,
        "ostrel-agent/ostrel-agent: File too large", false, 64 * 1024},
    {"EncryptedEntry", [](const QString& p) {
        return withAgent(p, {{"ostrel-agent/secret", "x", test::ZipEntry::File, 0644,
            "password"}}); }, 1, "Error while unpackaging"},
    // Links to the plug-in library through "." in their own paths: on disk "." is nothing.
    {"DotInTheLinksOwnPath", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent/./ostrel-agent.log",
            "../libostrel_service_plugin.so")}); }, 5, "Error while unpackaging"},
    {"DotsInTheLinksPathToOutside", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent/./././ostrel-agent.log",
            "../../../../sentinel/mark")}); }, 5, "Error while unpackaging"},
    {"DotSlashBeforeTheFolder", [](const QString& p) {
        return withAgent(p, {test::link("./ostrel-agent/x", "../libostrel_service_plugin.so")}); },
        5, "Error while unpackaging"},
    {"DoubleSlash", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent//x", "../libostrel_service_plugin.so")}); },
        5, "Error while unpackaging"},
    {"DotInTheMiddle", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent/a/./b", "../../libostrel_service_plugin.so")}); },
        5, "Error while unpackaging"},
    {"DanglingLink", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent/log", "logs/current")}); }, 5,
        "does not lead to anything of the package"},
    {"ThroughAnotherLink", [](const QString& p) {
        return withAgent(p, {test::link("ostrel-agent/here", "."),
            test::link("ostrel-agent/x", "here/../libostrel_service_plugin.so")}); }, 5,
        "Error while unpackaging"},
    {"ThroughANameOfAnotherCase", [](const QString& p) {
        return withAgent(p, {{"ostrel-agent/bin/helper", "x"},
            test::link("ostrel-agent/helper", "BIN/helper")}); }, 5, "Error while unpackaging"},
    {"NamesThatDifferOnlyInCase", [](const QString& p) {
        return withAgent(p, {{"ostrel-agent/Lib/a", "1"}, {"ostrel-agent/lib/b", "2"}}); }, 5,
        "clashes with another one"},
    {"AlternateDataStream", [](const QString& p) {
        return withAgent(p, {{"ostrel-agent/ostrel-agent::$DATA", "x"}}); }, 5, "is refused"},
    {"NoAgentFolder", [](const QString& p) {
        return test::writeZip(p, {{"agent/ostrel-agent", "misplaced"}}); }, 6,
        "The package holds no ostrel-agent folder."},
    // Packages that would install an agent that cannot run.
    {"NoAgentExecutable", [](const QString& p) {
        return test::writeZip(p, {{"ostrel-agent/README", "read me"}}); }, 11,
        "The package holds no agent program that can run here"},
    {"TheOtherPlatformsExecutable", [](const QString& p) {
        test::ZipEntry other = test::AgentSandbox::agentEntry();
        other.name = test::AgentSandbox::agentFileName().endsWith(".exe")
            ? "ostrel-agent/ostrel-agent" : "ostrel-agent/ostrel-agent.exe";
        return test::writeZip(p, {other}); }, 11, "can run here"},
    {"AFolderNamedLikeTheExecutable", [](const QString& p) {
        return test::writeZip(p, {{"ostrel-agent/" + test::AgentSandbox::agentFileName()
            + "/inside", "x"}}); }, 11, "can run here"},
    {"EmptyArchive", [](const QString& p) { return test::writeEmptyZip(p); }, 11,
        "can run here"},
#if !defined(_WIN32)
    {"AnExecutableThatMayNotRun", [](const QString& p) {
        test::ZipEntry agent = test::AgentSandbox::agentEntry();
        agent.mode = 0644;
        return test::writeZip(p, {agent}); }, 11, "can run here"},
#endif
    {"MoreEntriesThanAccepted", [](const QString& p) {
        // One entry over kMaxPackageEntries, 1000001 against 1000000, as the message says.
        return test::writeZipClaimingEntries(p, kMaxPackageEntries + 1ULL); }, 5,
        "The package holds 1000001 entries; at most 1000000 are accepted."},
};

class HostilePackageTest: public ::testing::TestWithParam<HostilePackage>
{
protected:
    static QStringList listing(const QString& dir)
    {
        // Hidden and system entries are listed too, so nothing the package creates escapes the
        // comparison.
        return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
            | QDir::System);
    }

    /** The agent folder without the log the agent writes into it. */
    static QByteArray agentFingerprint(const QString& agentDir)
    {
        QByteArray kept;
        for (const QByteArray& line: test::treeFingerprint(agentDir).split('\n'))
        {
            if (!line.startsWith("/ostrel-agent.log"))
                kept += line + '\n';
        }
        return kept;
    }
};

} // namespace

TEST_P(HostilePackageTest, LeavesTheInstalledAgentAndEverythingElseAlone)
{
    const HostilePackage& row = GetParam();
#if defined(_WIN32)
    if (row.fileSizeLimit != 0)
        GTEST_SKIP() << "a file-size limit is a Linux resource limit";
#endif
    const QString small = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    if (row.needsSmallFileSystem && small.isEmpty())
        GTEST_SKIP() << "needs a small file system (tests/scripts/in_private_tmpfs.sh)";
    test::QtLogCapture log;
    test::AgentSandbox sandbox("ostrel_service_plugin6", row.needsSmallFileSystem ? small : "");
    // A sentinel beside the plug-in folder and a fake plug-in library inside it, whose contents
    // must survive whatever the package tries.
    const QString sentinel = sandbox.parent() + "/sentinel";
    QDir().mkpath(sentinel);
    QFile mark(sentinel + "/mark");
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly) && mark.write("unchanged") == 9);
    mark.close();
    QFile library(sandbox.base() + "/libostrel_service_plugin.so");
    ASSERT_TRUE(library.open(QIODevice::WriteOnly) && library.write("the plug-in") == 11);
    library.close();
    sandbox.install();
    const QByteArray installed = agentFingerprint(sandbox.agentDir());
    const QString package = sandbox.base() + "/agent_download.zip";
    ASSERT_TRUE(row.make(package));

#if defined(_WIN32)
    auto handler = std::make_unique<test::HandlerThread>(sandbox.base());
#else
    // SIGXFSZ is ignored so a write past the file-size limit fails with an error rather than
    // killing the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit unlimited{};
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    // A zero fileSizeLimit means RLIM_INFINITY; the hard limit is kept, and the lower soft limit
    // is in force while the HandlerThread is constructed, then put back.
    const rlimit limited{row.fileSizeLimit ? static_cast<rlim_t>(row.fileSizeLimit) : RLIM_INFINITY,
        unlimited.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
    auto handler = std::make_unique<test::HandlerThread>(sandbox.base());
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
#endif

    // The previous agent starts, whatever came of the package.
    EXPECT_TRUE(test::waitUntil([&] {
        return sandbox.starts().size() == 1 && handler->handler->isAgentRunning(); }));
    // The package is removed whether it was installed or refused.
    EXPECT_FALSE(QFile::exists(package));
    if (row.code == 0)
        EXPECT_EQ(log.count("info: [Ostrel] Unpackaging complete."), 1);
    else
        EXPECT_EQ(log.count(QString("[Ostrel] Failed to unpackage agent download file. code: %1")
            .arg(row.code)), 1);
    // The row's text must appear somewhere in the last error; an empty text matches any.
    EXPECT_NE(handler->handler->lastError().find(row.lastError), std::string::npos)
        << handler->handler->lastError();
    EXPECT_EQ(agentFingerprint(sandbox.agentDir()), installed);
    // The plug-in folder holds only what it held before, plus the agent's output where it wrote
    // any.
    QStringList base = listing(sandbox.base());
    base.removeAll("ostrel-agent-log"); //< The agent's output, where it wrote any.
    QStringList expected{"libostrel_service_plugin.so", "ostrel-agent", "ostrel-agent-records",
        "ostrel-plugin-state"};
    if (row.code == 0)
        expected.prepend(".ostrel-agent-previous"); //< Kept while the update is on trial.
    EXPECT_EQ(base, expected) << base.join(", ").toStdString();
    // Nothing new beside the plug-in folder, and the sentinel keeps only its file.
    EXPECT_EQ(listing(sandbox.parent()), QStringList({"ostrel_service_plugin6", "sentinel"}));
    EXPECT_EQ(listing(sentinel), QStringList({"mark"}));
    library.open(QIODevice::ReadOnly);
    EXPECT_EQ(library.readAll(), "the plug-in");
    handler.reset();
    EXPECT_TRUE(test::waitUntil([&] { return sandbox.runningAgents() == 0; }, 3000));
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(HostilePackages, HostilePackageTest, ::testing::ValuesIn(kHostilePackages),
    [](const ::testing::TestParamInfo<HostilePackage>& info) { return info.param.name; });

TEST_F(AgentHandlerTest, UpdatesWithLinksSucceedTwiceInARowAndKeepModes)
{
    ASSERT_TRUE(startWithAgent());
    // An executable helper, a setuid script, a library with a versioned link to it, and a link to
    // the helper.
    const QList<test::ZipEntry> extra = {
        {"ostrel-agent/bin/helper", "#!/bin/sh\necho helper\n", test::ZipEntry::File, 0755},
        {"ostrel-agent/bin/setuid", "#!/bin/sh\n", test::ZipEntry::File, 04755},
        {"ostrel-agent/lib/libagent.so.1", "library"},
        test::link("ostrel-agent/lib/libagent.so", "libagent.so.1"),
        test::link("ostrel-agent/helper", "bin/helper"),
    };
    for (int update = 1; update <= 2; ++update)
    {
        ASSERT_TRUE(test::AgentSandbox::makePackage(handler->handler->packagePath(), extra));
        ASSERT_TRUE(sandbox.control("exit?code=200")); //< An update exit installs the package.
        ASSERT_TRUE(waitForStarts(update + 1)) << update;
        EXPECT_EQ(log.count("info: [Ostrel] Unpackaging complete."), update);
    }
    const QString agent = sandbox.agentDir();
#if defined(_WIN32)
    // Links of a package become copies of the files they lead to.
    QFile copy(agent + "/lib/libagent.so");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "library");
    EXPECT_FALSE(QFileInfo(agent + "/lib/libagent.so").isSymLink());
#else
    // The link is installed as a link and resolves to the versioned library beside it.
    EXPECT_EQ(QFile::symLinkTarget(agent + "/lib/libagent.so"), agent + "/lib/libagent.so.1");
    // The helper runs through its link and exits with 0.
    EXPECT_EQ(QProcess::execute(agent + "/helper", {}), 0);
    using P = QFileDevice;
    const auto exec = P::ExeOwner | P::ExeGroup | P::ExeOther;
    EXPECT_EQ(QFileInfo(agent + "/bin/helper").permissions() & exec, exec);
    struct stat setuid{};
    ASSERT_EQ(::stat(QFile::encodeName(agent + "/bin/setuid").constData(), &setuid), 0);
    // Mode 04755 in the package is installed as 0755: the set-user-id bit is dropped.
    EXPECT_EQ(setuid.st_mode & 07777, 0755u);
#endif
    // Neither the staging folder nor the folder set aside remains after two updates.
    EXPECT_EQ(QFileInfo::exists(agent + "/../.ostrel-agent-staging"), false);
    EXPECT_EQ(QFileInfo::exists(agent + "/../.ostrel-agent-old"), false);
}


namespace {

/** An update whose agent behaves in one way, tried against a good installed agent. */
struct UpdateTrialRow
{
    const char* name;
    const char* behaviour; //< The updated agent's, packaged with it.
    bool works;
};

// Four ways an update may fail to run, and one that works; each packaged update reports version
// 3.0.
const UpdateTrialRow kUpdateTrials[] = {
    {"ExitsWith1AtOnce", R"({"version": "3.0", "exitOnStart": 1})", false},
    {"Crashes", R"({"version": "3.0", "crashOnStart": true})", false},
    {"NeverListens", R"({"version": "3.0", "neverListen": true})", false},
    {"AnswersEveryStatusWith500", R"({"version": "3.0", "status": {"code": 500}})", false},
    {"Works", R"({"version": "3.0"})", true},
};

class UpdateTrialTest: public AgentHandlerTest, public ::testing::WithParamInterface<UpdateTrialRow>
{
protected:
    void SetUp() override
    {
        AgentHandlerTest::SetUp();
#ifdef _WIN32
        // Wine holds a crashing program in its crash handler for over a second, and a loaded
        // machine starts one slowly: a start must have the time to note its version.
        ostrel::timing().settleMs = 3000;
#else
        ostrel::timing().settleMs = 1000;
#endif
        // Proving takes 1.5 s instead of the real 120 s, so a working update is declared proven
        // quickly.
        ostrel::timing().provingMs = 1500;
    }

    void TearDown() override
    {
        AgentHandlerTest::TearDown();
        // Put back after the base TearDown, so the handler is already gone when the real times
        // return.
        ostrel::timing().settleMs = ostrel::Timing().settleMs;
        ostrel::timing().provingMs = ostrel::Timing().provingMs;
    }

    /** Places an update of the given behaviour and has the running agent exit for it; the
     * first one is kept, byte for byte, to be offered again. */
    bool update(const char* behaviour)
    {
        const QString package = handler->handler->packagePath();
        // The behaviour travels inside the package, so only the updated agent behaves this way.
        if (!test::AgentSandbox::makePackage(package,
                {{"ostrel-agent/agent-behaviour.json", behaviour}}))
        {
            return false;
        }
        // Only the first package is kept, for offering the same bytes again later.
        if (m_first.isEmpty())
        {
            m_first = sandbox.parent() + "/first-update.zip";
            QFile::copy(package, m_first);
        }
        return sandbox.control("exit?code=200");
    }

    /** The version the agent running now says it has. */
    std::string runningVersion()
    {
        AgentStatus status;
        handler->handler->getAgentStatus(status);
        // An empty version when the agent does not answer.
        return status.ok ? status.version : std::string();
    }

    QStringList versionsStarted() const
    {
        // The version of each agent start, one per line, as the records folder keeps them.
        QFile file(sandbox.recordsDir() + "/agent-versions.log");
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QString m_first; //< The first update, as it was offered.
};

} // namespace

TEST_P(UpdateTrialTest, AnUpdateThatCannotRunIsRolledBackToTheAgentThatWorked)
{
    const UpdateTrialRow& row = GetParam();
    const QString previous = sandbox.base() + "/.ostrel-agent-previous";
    const std::string rolledBack =
        "The updated Ostrel agent could not start; the previous agent was restored.";
    ASSERT_TRUE(startWithAgent());
    ASSERT_TRUE(test::waitUntil([&] { return runningVersion() == "2.1"; }));
    ASSERT_TRUE(update(row.behaviour));
    const char* outcome = row.works ? "[Ostrel] The updated agent has proven itself"
                                    : "[Ostrel] The updated Ostrel agent could not start";
    // Up to 60 s for the trial to end one way or the other.
    ASSERT_TRUE(test::waitUntil([&] { return log.count(outcome) == 1; }, 60000));
    const std::string expected = row.works ? "3.0" : "2.1";
    ASSERT_TRUE(test::waitUntil([&] { return runningVersion() == expected; }, 30000));
    QThread::msleep(3000); //< Long enough for anything more to happen.
    std::printf("%s: agent %s runs; versions started: %s\n", row.name, runningVersion().c_str(),
        versionsStarted().join(", ").toUtf8().constData());
    EXPECT_EQ(runningVersion(), expected);
    EXPECT_FALSE(QFileInfo::exists(previous));
    const QStringList started = versionsStarted();
    const QStringList tried = started.filter("3.0");
    if (row.works)
    {
        // A working update: started once, the previous agent never again, and no notice.
        EXPECT_EQ(started, QStringList({"2.1", "3.0"}));
        EXPECT_EQ(handler->handler->takeNotice(AgentHandler::NoticeFor::Status), "");
        return;
    }
    // Three starts of the failed update, then the previous agent, which runs last.
    EXPECT_EQ(tried.size(), 3) << "three starts of the update, then no more";
    EXPECT_EQ(started.last(), "2.1");
    // The notice is given once for status and, separately, once for registration.
    const std::string told = handler->handler->takeNotice(AgentHandler::NoticeFor::Status);
    EXPECT_EQ(told.rfind(rolledBack, 0), 0u) << told;
    EXPECT_EQ(handler->handler->takeNotice(AgentHandler::NoticeFor::Status), "") << "once";
    EXPECT_EQ(handler->handler->takeNotice(AgentHandler::NoticeFor::Registration), told);

    // The same package again, as the agent fetched it: not installed on its own.
    QFile::copy(m_first, handler->handler->packagePath());
    ASSERT_TRUE(sandbox.control("exit?code=200"));
    ASSERT_TRUE(test::waitUntil([&] {
        return log.count("is not installed again on its own") == 1 && runningVersion() == "2.1";
    }, 30000));
    EXPECT_EQ(versionsStarted().filter("3.0").size(), 3);
    // A different package is tried, and proves itself.
    ASSERT_TRUE(update(R"({"version": "3.1"})"));
    ASSERT_TRUE(test::waitUntil([&] {
        return log.count("[Ostrel] The updated agent has proven itself") == 1;
    }, 60000));
    EXPECT_EQ(runningVersion(), "3.1");
    EXPECT_FALSE(QFileInfo::exists(previous));
}

INSTANTIATE_TEST_SUITE_P(UpdateTrials, UpdateTrialTest, ::testing::ValuesIn(kUpdateTrials),
    [](const ::testing::TestParamInfo<UpdateTrialRow>& info) { return info.param.name; });

// The disk as a host killed at each step of a rollback left it: the updated agent (3.0) failed
// its trial, the previous one (2.1) is to move back.
TEST_F(AgentHandlerTest, ARollbackInterruptedAtAnyStepIsFinishedAtTheNextStart)
{
    struct Step
    {
        const char* name;
        const char* installed; //< The version in each folder; null where there is none.
        const char* previous;
        const char* failed;
    };
    // What each folder holds at each step: before the renames the update is in place, between them
    // it is set aside as failed with nothing installed, after them 2.1 is installed again.
    const Step steps[] = {
        {"decided-before-the-renames", "3.0", "2.1", nullptr},
        {"between-the-renames", nullptr, "2.1", "3.0"},
        {"after-the-renames", "2.1", nullptr, "3.0"},
    };
    for (const Step& step: steps)
    {
        SCOPED_TRACE(step.name);
        test::AgentSandbox crashed("ostrel_service_plugin6");
        const auto place = [&](const char* folder, const char* version) {
            if (!version)
                return;
            const QString dir = crashed.base() + "/" + folder;
            QDir().mkpath(dir);
            QFile::copy(AGENT_PATH, dir + "/" + test::AgentSandbox::agentFileName());
            QFile behaviour(dir + "/agent-behaviour.json");
            behaviour.open(QIODevice::WriteOnly);
            behaviour.write(QString(R"({"version": "%1"})").arg(version).toUtf8());
        };
        place("ostrel-agent", step.installed);
        place(".ostrel-agent-previous", step.previous);
        place(".ostrel-agent-failed", step.failed);
        const QString state = crashed.base() + "/ostrel-plugin-state";
        QDir().mkpath(state);
        // Both records get the same contents; after the repair only failed-package.sha256 remains,
        // unchanged.
        for (const char* record: {"/trial-package.sha256", "/failed-package.sha256"})
        {
            QFile file(state + record);
            file.open(QIODevice::WriteOnly);
            file.write("a0b1c2");
        }
        handler = std::make_unique<test::HandlerThread>(crashed.base());
        ASSERT_TRUE(test::waitUntil([&] { return handler->handler->isAgentRunning(); }));
        AgentStatus status;
        handler->handler->getAgentStatus(status);
        EXPECT_EQ(status.version, "2.1");
        handler.reset();
        // Whatever the step, the repair leaves 2.1 running in the agent folder and neither
        // previous nor failed folder.
        EXPECT_TRUE(QFileInfo::exists(crashed.agentDir()));
        EXPECT_FALSE(QFileInfo::exists(crashed.base() + "/.ostrel-agent-previous"));
        EXPECT_FALSE(QFileInfo::exists(crashed.base() + "/.ostrel-agent-failed"));
        QFile failed(state + "/failed-package.sha256");
        ASSERT_TRUE(failed.open(QIODevice::ReadOnly));
        EXPECT_EQ(failed.readAll(), "a0b1c2"); //< Not installed again on its own.
        EXPECT_FALSE(QFileInfo::exists(state + "/trial-package.sha256"));
    }
}

// The real proving time: the previous agent stays for two minutes, then goes.
TEST_F(AgentHandlerTest, TheRealProvingTimeKeepsThePreviousAgentForTwoMinutes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
    GTEST_SKIP() << "two minutes of waiting are spent once, in the plain Linux builds";
#endif
    // Fails at once if a test left provingMs changed: this test needs the real 120 s.
    ASSERT_EQ(ostrel::timing().provingMs, 120000);
    ASSERT_TRUE(startWithAgent());
    ASSERT_TRUE(test::AgentSandbox::makePackage(handler->handler->packagePath(),
        {{"ostrel-agent/agent-behaviour.json", R"({"version": "3.0"})"}}));
    ASSERT_TRUE(sandbox.control("exit?code=200"));
    const QString previous = sandbox.base() + "/.ostrel-agent-previous";
    // The previous agent is kept in .ostrel-agent-previous once the update is installed.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(previous); }, 30000));
    QElapsedTimer kept;
    kept.start();
    ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(previous); }, 180000));
    std::printf("the previous agent was kept for %lld ms\n",
        static_cast<long long>(kept.elapsed()));
    // At least 115 s, leaving 5 s for the time the folder existed before the wait first saw it.
    EXPECT_GE(kept.elapsed(), 115000);
    // The line follows the removal on the handler's thread.
    EXPECT_TRUE(test::waitUntil(
        [&] { return log.count("[Ostrel] The updated agent has proven itself") == 1; }));
}

TEST_F(AgentHandlerTest, CheckStatusTellsHowFarTheInstallIsWithoutWaiting)
{
    if (const char* why = test::downloadServerUnavailable())
        GTEST_SKIP() << why;
    // An agent of many files, served slowly enough to watch it come and go in.
    QFile agent(AGENT_PATH);
    ASSERT_TRUE(agent.open(QIODevice::ReadOnly));
    const QByteArray binary = agent.readAll();
    const QString package = servedFolder() + "/many-files.zip";
    // 20,001 entries: the agent plus 20,000 files of 64 bytes, so unpacking takes long enough to
    // report progress.
    ASSERT_TRUE(test::writeStoredZip(package, 20001, [&](quint64 index) {
        return index == 0 ? test::StoredEntry{"ostrel-agent/" + test::AgentSandbox::agentFileName(),
            binary, static_cast<quint64>(binary.size()), 0100755}
            : test::StoredEntry{QString("ostrel-agent/lib/f%1").arg(index), QByteArray(64, 'x'), 64};
    }));
    const qint64 size = QFileInfo(package).size();
    const auto server = serve(package, {"--rate", QString::number(size / 4)}); //< About 4 s.
    start();
    handler->handler->downloadAgent(false);
    // A registration that finds the install under way says how far it is, and what to do.
    ostrel::timing().requestTimeoutMs = 1500;
    std::string message;
    EXPECT_EQ(handler->handler->registerAgent(
        RegistrationRequest{"A", "b", "c", "d", "e", "f", true}, message), -2);
    ostrel::timing().requestTimeoutMs = ostrel::Timing().requestTimeoutMs;
    EXPECT_TRUE(QRegularExpression(R"(^The Ostrel agent is being downloaded.*\. Please click )"
        R"("apply" again in a moment\.$)").match(QString::fromStdString(message)).hasMatch())
        << message;
    QStringList texts;
    qint64 longestMs = 0;
    QElapsedTimer overall;
    overall.start();
    // Polls every 100 ms until the agent runs, keeping each new progress text and the longest
    // call.
    while (!handler->handler->isAgentRunning() && overall.elapsed() < 60000)
    {
        QElapsedTimer call;
        call.start();
        AgentStatus status;
        handler->handler->getAgentStatus(status);
        longestMs = qMax(longestMs, call.elapsed());
        if (status.installing && !status.progress.empty()
            && (texts.isEmpty() || texts.last() != status.progress.c_str()))
            texts << QString::fromStdString(status.progress);
        QThread::msleep(100);
    }
    ASSERT_TRUE(handler->handler->isAgentRunning());
    std::printf("%d texts, the longest call %lld ms: %s\n", static_cast<int>(texts.size()),
        static_cast<long long>(longestMs), texts.join(" | ").toUtf8().constData());
    EXPECT_LE(longestMs, ostrel::timing().requestTimeoutMs);
    // The percentage in a text such as ": 42 % (".
    const QRegularExpression percent(R"(: (\d+) % \()");
    for (const char* phase: {"being downloaded", "being unpacked"})
    {
        SCOPED_TRACE(phase);
        // Before its size is known a download tells what it has so far; after, how far it is.
        const QStringList seen = texts.filter(phase);
        EXPECT_GE(seen.size(), 2);
        int last = -1;
        for (const QString& text: seen)
        {
            const auto match = percent.match(text);
            if (!match.hasMatch())
            {
                EXPECT_EQ(last, -1) << text.toStdString();
                continue;
            }
            EXPECT_GE(match.captured(1).toInt(), last) << text.toStdString();
            last = match.captured(1).toInt();
        }
    }
    // At least one download text gives percent, MB done of total, and speed.
    EXPECT_TRUE(texts.filter(QRegularExpression(
        R"(^The Ostrel agent is being downloaded: \d+ % \(\d+ of \d+ MB, [\d.]+ MB/s.*\)\.$)"))
        .size() > 0) << texts.join("\n").toStdString();
    // At least one unpacking text counts files out of the 20,001.
    EXPECT_TRUE(texts.filter(QRegularExpression(
        R"(^The Ostrel agent is being unpacked: \d+ % \([\d,]+ of 20,001 files\)\.$)"))
        .size() > 0) << texts.join("\n").toStdString();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The certificates live as long as main, so the whole run can use them.
    QTemporaryDir certs;
    certDirPath = certs.path();
    // Without trusted test certificates no test runs, and the run exits with 1.
    if (!test::trustTestCertificates(certs.path()))
        return 1;
    ostrel::timing().settleMs = 3000; //< Ends as soon as the agent listens.
    // A 50 ms retry pause unit for every test in the run.
    ostrel::timing().retryPauseUnitMs = 50;
    return RUN_ALL_TESTS();
}
