#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <common/timing.h>
#include <support/agent_sandbox.h>
#include <support/download_server.h>
#include <support/handler_thread.h>
#include <support/qt_log_capture.h>

namespace {

constexpr int kShortRestartDelayMs = 400;
QString certDirPath; //< The test CA and server certificates, made once in main().

QString certDir()
{
    return certDirPath;
}

class AgentHandlerTest: public ::testing::Test
{
protected:
    void SetUp() override { ostrel::timing().restartDelayMs = kShortRestartDelayMs; }

    void TearDown() override
    {
        handler.reset();
        EXPECT_TRUE(test::waitUntil([] { return test::AgentSandbox::runningAgents() == 0; },
            3000)) << "an ostrel-agent process outlived the test";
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
        handler = std::make_unique<test::HandlerThread>(sandbox.base(), deviceId);
    }

    /** Installs the stand-in agent, starts the handler and waits until the agent answers. */
    bool startWithAgent()
    {
        sandbox.install();
        start();
        return waitForStarts(1);
    }

    /** The stand-in download server, at the build's download URL, serving the stand-in agent. */
    std::unique_ptr<test::DownloadServer> serveAgentPackage()
    {
        const QString package = m_served.path() + "/package.zip";
        sandbox.makePackage(package);
        return std::make_unique<test::DownloadServer>(certDir(), package, "none", true,
            DOWNLOAD_SERVER_PORT);
    }

    test::QtLogCapture log;
    test::AgentSandbox sandbox;
    std::unique_ptr<test::HandlerThread> handler;

private:
    QTemporaryDir m_served;
};

/** Listens on ports [first, last] the way another program would. Port reuse is set because
 * earlier agents leave their ports in TIME_WAIT, which a plain bind would trip over. */
class PortBlocker
{
public:
    PortBlocker(int first, int last)
    {
        for (int port = first; port <= last; ++port)
        {
            const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            listening += ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                && ::listen(fd, 4) == 0;
            m_sockets.push_back(fd);
        }
    }
    ~PortBlocker()
    {
        for (const int fd: m_sockets)
            ::close(fd);
    }

    int listening = 0;

private:
    std::vector<int> m_sockets;
};

} // namespace

TEST_F(AgentHandlerTest, BaseDirectoryFollowsHomeAndSiblingRule)
{
    QTemporaryDir root;
    const QString six = root.path() + "/ostrel_service_plugin6";
    const QString five = root.path() + "/ostrel_service_plugin5";
    const QString other = root.path() + "/ostrel_service_plugin7";
    // A placeholder that exists but cannot run: enough for the sibling rule, no process starts.
    const auto placeAgent = [](const QString& dir) {
        QDir().mkpath(dir + "/ostrel-agent");
        QFile file(dir + "/ostrel-agent/ostrel-agent");
        file.open(QIODevice::WriteOnly);
    };
    QDir().mkpath(six);
    QDir().mkpath(other);
    placeAgent(five);

    struct Case { QString home; QString base; };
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
        AgentHandler handler("dev", c.home.toStdString());
        EXPECT_EQ(handler.baseDir().toStdString(), c.base.toStdString()) << c.home.toStdString();
        EXPECT_EQ(handler.packagePath(), c.base + "/agent_download.zip");
        EXPECT_EQ(handler.agentPath(), c.base + "/ostrel-agent/ostrel-agent");
    }
    // The rule works the other way round too.
    QDir(five + "/ostrel-agent").removeRecursively();
    placeAgent(six);
    AgentHandler fromFive("dev", five.toStdString());
    EXPECT_EQ(fromFive.baseDir(), six);
}

TEST_F(AgentHandlerTest, NothingInstalledLogsOnlyTheTwoStartLines)
{
    start();
    const QStringList lines = log.lines().filter("[Ostrel]");
    EXPECT_EQ(lines, QStringList({"info: [Ostrel] AgentHandler ctor.",
        "info: [Ostrel] Starting agent process", "info: [Ostrel] Agent binary does not exist"}));
    EXPECT_FALSE(handler->handler->isAgentRunning());
    EXPECT_EQ(handler->handler->lastError(), "");
}

TEST_F(AgentHandlerTest, InstalledAgentStartsOnFirstFreePortAndPackageIsInstalledBesideIt)
{
    PortBlocker blocked(37001, 37008);
    ASSERT_EQ(blocked.listening, 8);
    ASSERT_TRUE(startWithAgent());
    EXPECT_EQ(handler->handler->agentPort(), 37009);
    EXPECT_EQ(sandbox.starts(), QList<int>({37009}));
    EXPECT_EQ(log.count("[Ostrel] New agent process started"), 1);

    // A package that arrives while the agent runs is unpacked and removed; no second start.
    sandbox.makePackage(handler->handler->packagePath());
    handler->invoke("installAndRunAgent");
    EXPECT_FALSE(QFile::exists(handler->handler->packagePath()));
    EXPECT_EQ(log.count("[Ostrel] Unpackaging complete."), 1);
    EXPECT_EQ(log.count("[Ostrel] Agent already running"), 1);
    EXPECT_EQ(sandbox.starts().size(), 1);
}

TEST_F(AgentHandlerTest, AllPortsTakenStartsNothing)
{
    PortBlocker blocked(37001, 37009);
    ASSERT_EQ(blocked.listening, 9);
    sandbox.install();
    start();
    EXPECT_EQ(test::AgentSandbox::runningAgents(), 0);
    EXPECT_EQ(handler->handler->lastError(), "Available port for agent not found.");
    std::string message;
    EXPECT_EQ(handler->handler->registerAgent(RegistrationRequest{}, message), -2);
    EXPECT_EQ(message, "Available port for agent not found.");
}

TEST_F(AgentHandlerTest, FailedUnpackingStillRemovesPackageAndStarts)
{
    sandbox.install();
    QFile package(sandbox.base() + "/agent_download.zip");
    ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    package.write("this is not a zip archive");
    package.close();
    start();
    ASSERT_TRUE(waitForStarts(1));
    EXPECT_FALSE(package.exists());
    EXPECT_EQ(handler->handler->lastError(), "Error while unpackaging download file.");
    EXPECT_EQ(log.count("critical: [Ostrel] Failed to unpackage agent download file. code: 1"), 1);
}

TEST_F(AgentHandlerTest, StrayAgentFromBeforeIsEnded)
{
    test::AgentSandbox stray;
    stray.install();
    QProcess strayProcess;
    strayProcess.start(stray.agentDir() + "/ostrel-agent", {"37005"});
    ASSERT_TRUE(strayProcess.waitForStarted());
    ASSERT_TRUE(test::waitUntil([&] { return stray.starts().size() == 1; }));

    sandbox.install();
    start();
    EXPECT_TRUE(strayProcess.waitForFinished(3000));
    ASSERT_TRUE(waitForStarts(1));
    EXPECT_EQ(test::AgentSandbox::runningAgents(), 1);
}

TEST_F(AgentHandlerTest, UpdateExitRestartsAtOnceAndResetsTheCounter)
{
    ostrel::timing().restartDelayMs = 60000; //< Only an immediate restart can pass.
    ASSERT_TRUE(startWithAgent());
    handler->handler->setRestartCount(500);
    ASSERT_TRUE(sandbox.control("exit?code=200"));
    EXPECT_TRUE(waitForStarts(2, 5000));
    EXPECT_EQ(log.count("[Ostrel] Agent terminated for update"), 1);
    EXPECT_EQ(handler->handler->restartCount(), 0);
}

TEST_F(AgentHandlerTest, AbnormalEndRestartsAfterTheDelayUpToTheLimit)
{
    ASSERT_TRUE(startWithAgent());
    struct Case { int countBefore; int countAfter; };
    int starts = 1;
    for (const Case c: {Case{0, 1}, Case{1000, 1001}})
    {
        handler->handler->setRestartCount(c.countBefore);
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(sandbox.control("crash"));
        ASSERT_TRUE(waitForStarts(++starts));
        EXPECT_GE(timer.elapsed(), kShortRestartDelayMs);
        EXPECT_EQ(log.count(QString("info: [Ostrel] restart count: %1").arg(c.countBefore)), 1);
        EXPECT_EQ(handler->handler->restartCount(), c.countAfter);
    }
    EXPECT_EQ(log.count("warning: [Ostrel] Agent terminated for unknown reason:"), 2);
}

TEST_F(AgentHandlerTest, OverTheLimitReinstallsFromTheDownloadServer)
{
    if (DOWNLOAD_SERVER_PORT == 0)
        GTEST_SKIP() << "the build's download URL is not a loopback stand-in";
    const auto server = serveAgentPackage();
    ASSERT_TRUE(startWithAgent());
    handler->handler->setRestartCount(1001);
    ASSERT_TRUE(sandbox.control("crash"));
    ASSERT_TRUE(waitForStarts(2, 20000));
    EXPECT_EQ(log.count("critical: [Ostrel] Agent restart count over limit...reinstalling"), 1);
    EXPECT_EQ(log.count("[Ostrel] restart count:"), 0);
    EXPECT_EQ(server->loginRequests(), 1);
    EXPECT_EQ(handler->handler->restartCount(), 0);
}

TEST_F(AgentHandlerTest, DestroyingTheHandlerEndsTheAgentWithoutRestart)
{
    ASSERT_TRUE(startWithAgent());
    handler->destroy();
    EXPECT_EQ(test::AgentSandbox::runningAgents(), 0);
    QThread::msleep(kShortRestartDelayMs * 2);
    EXPECT_EQ(sandbox.starts().size(), 1);
    EXPECT_EQ(log.count("[Ostrel] Successfully disconnected agent termination signal."), 1);
}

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
        {R"({"register": {"code": 400, "body": "not json"}})", true, -1,
            "Wrong response format from the Agent."},
        {R"({"register": {"code": 404, "body": ""}})", true, -1,
            "Wrong response format from the Agent."},
        {R"({"register": {"code": 201, "body": "{}"}})", true, -1, "unknown error"},
        {R"({"register": {"code": 600, "body": "{}"}})", true, -1, connectionError(499)},
        {R"({"hang": true})", true, -1, connectionError(5)},
    };
    ostrel::timing().requestTimeoutMs = 1500;
    for (const Case& c: cases)
    {
        sandbox.behave(c.behaviour);
        RegistrationRequest request{"AB12", "svc-user", "svc-pass", "", "host-pass", "Hall 2",
            c.doRegister};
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
    EXPECT_EQ(sent.value("method").toString(), "POST");
    EXPECT_EQ(sent.value("headers").toObject().value("content-type").toString(),
        "application/json");
    const QJsonObject body = QJsonDocument::fromJson(sent.value("body").toString().toUtf8())
        .object();
    EXPECT_EQ(body, QJsonObject({{"Ostrel_accountNumber", "AB12"}, {"Ostrel_username", "svc-user"},
        {"Ostrel_password", "svc-pass"}, {"username", ""}, {"password", "host-pass"},
        {"port", "7001"}, {"location", "Hall 2"}}));
    EXPECT_EQ(removals.first().value("body"), sent.value("body"));
}

TEST_F(AgentHandlerTest, RegistrationWithoutAgentNamesTheReason)
{
    start();
    std::string message;
    EXPECT_EQ(handler->handler->registerAgent(RegistrationRequest{}, message), -2);
    EXPECT_EQ(message, "Agent is not running due to unknown reason.");
}

TEST_F(AgentHandlerTest, StatusFieldsAndDefaults)
{
    ASSERT_TRUE(startWithAgent());
    struct Case
    {
        const char* behaviour;
        AgentStatus expected;
    };
    const AgentStatus untouched{"caller", true, false, false};
    const Case cases[] = {
        {R"({"version": "3.0", "allowDereg": false})", {"3.0", false, false, true}},
        {R"({"status": {"code": 200, "body": "{}"}})", {"", false, true, true}},
        {R"({"status": {"code": 200, "body": "[1, 2]"}})", {"", false, true, true}},
        {R"({"status": {"code": 200, "body": "{\"version\": 3, \"registered\": \"yes\"}"}})",
            {"", false, true, true}},
        {R"({"status": {"code": 200, "body": ""}})", untouched},
        {R"({"status": {"code": 500, "body": "{}"}})", untouched},
    };
    for (const Case& c: cases)
    {
        sandbox.behave(c.behaviour);
        AgentStatus status = untouched;
        handler->handler->getAgentStatus(status);
        EXPECT_EQ(status.ok, c.expected.ok) << c.behaviour;
        EXPECT_EQ(status.version, c.expected.version) << c.behaviour;
        EXPECT_EQ(status.registered, c.expected.registered) << c.behaviour;
        EXPECT_EQ(status.allowDereg, c.expected.allowDereg) << c.behaviour;
    }
    const QJsonObject asked = sandbox.requests("/agent/status").first();
    EXPECT_EQ(asked.value("method").toString(), "GET");
    EXPECT_EQ(asked.value("headers").toObject().value("accept").toString(), "application/json");
}

TEST_F(AgentHandlerTest, RegistrationWaitsForARunningDownloadAndReachesTheNewAgent)
{
    if (DOWNLOAD_SERVER_PORT == 0)
        GTEST_SKIP() << "the build's download URL is not a loopback stand-in";
    const auto server = serveAgentPackage();
    start();
    handler->handler->downloadAgent(false);
    std::string message;
    const RegistrationRequest request{"A", "b", "c", "d", "e", "f", true};
    EXPECT_EQ(handler->handler->registerAgent(request, message), 0) << message;
    EXPECT_EQ(sandbox.requests("/registration/register").size(), 1);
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
    handler->invoke("sendPingToAgent");
    ASSERT_TRUE(test::waitUntil([&] { return sandbox.requests("/agent/ping").size() == 1; }));
    const QJsonObject ping = sandbox.requests("/agent/ping").first();
    EXPECT_EQ(ping.value("headers").toObject().value("content-type").toString(),
        "application/json");
    EXPECT_EQ(ping.value("body").toString(), "{\n    \"mediaserver_port\": 7001\n}\n");
    QThread::msleep(200);
    EXPECT_EQ(log.count("Invalid ping response"), 0);

    int starts = 1;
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
    std::atomic<int> answers{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
    {
        callers.emplace_back([&, i] {
            while (!stop)
            {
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
                ++answers;
            }
        });
    }
    for (int round = 0; round < 8; ++round)
    {
        sandbox.control(round % 2 ? "crash" : "exit?code=200");
        test::waitUntil([&] { return handler->handler->isAgentRunning(); }, 3000);
        QThread::msleep(150);
    }
    stop = true;
    for (std::thread& caller: callers)
        caller.join();
    ostrel::timing().requestTimeoutMs = 11000;
    EXPECT_GT(answers.load(), 8);
    EXPECT_EQ(unexpected.load(), 0);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir certs;
    certDirPath = certs.path();
    if (!test::trustTestCertificates(certs.path()))
        return 1;
    ostrel::timing().settleMs = 100;
    ostrel::timing().retryPauseUnitMs = 50;
    return RUN_ALL_TESTS();
}
