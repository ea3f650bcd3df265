/*
 * Tests the handler's multicast discovery against a sandboxed agent. Each test starts a
 * test::HandlerThread, which sends a probe to the group on port 5007 and reads announcements that
 * the fixture sends to port 5008. An announcement carries a device id and a port, and the handler
 * adopts a new port only when the id matches and this process listens on that port. The fixture's
 * TCP servers stand in for that listening, and each adoption is checked through the handler's
 * port, the sandbox's recorded ping requests and the captured Qt log. TearDown drops the handler
 * before waiting for every sandboxed agent to end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QUdpSocket>

#include <agent/registration_request.h>
#include <common/timing.h>
#include <support/agent_sandbox.h>
#include <support/foreign_listener_process.h>
#include <support/handler_thread.h>
#include <support/qt_log_capture.h>

namespace {

const QHostAddress kGroup("239.255.11.11");
constexpr int kSettleMs = 200; //< Loopback delivers at once; this only lets the worker run.
// The exact bytes every test expects as the single probe sent when discovery starts.
const QByteArray kProbe =
    R"({ magic: "7B938F06-ACF1-45f0-8303-98AA8057739A" }, { seed: "" }, {peerType: ""})";

class DiscoveryTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Bound before any handler exists, so the one probe sent at start is already catchable;
        // ShareAddress keeps the port open to other sockets.
        ASSERT_TRUE(probes.bind(QHostAddress::AnyIPv4, 5007, QAbstractSocket::ShareAddress));
        ASSERT_TRUE(probes.joinMulticastGroup(kGroup));
    }

    void TearDown() override
    {
        // The handler goes first, and then every agent the sandbox started must be gone within
        // 3000 ms.
        handler.reset();
        EXPECT_TRUE(test::waitUntil([this] { return sandbox.runningAgents() == 0; },
            3000));
    }

    /** With an agent, returns once it has settled, unless asked to return as soon as it runs. */
    void startDiscovery(const QString& deviceId, bool withAgent, bool untilSettled = true)
    {
        // Without an agent, adoption can still be seen through port(), but no ping can be counted.
        if (withAgent)
            sandbox.install();
        // The handler starts discovery itself, once it runs on its thread (and HandlerThread
        // returns once what start() queued has run).
        handler = std::make_unique<test::HandlerThread>(sandbox.base(), deviceId);
        if (withAgent)
        {
            // Counting the log line exactly once also fails the test if a second agent process was
            // started.
            ASSERT_TRUE(test::waitUntil([&] { return handler->handler->isAgentRunning(); }));
            if (untilSettled)
            {
                ASSERT_TRUE(test::waitUntil(
                    [&] { return log.count("New agent process started") == 1; }));
            }
        }
    }

    void announce(const QByteArray& datagram)
    {
        sender.writeDatagram(datagram, kGroup, 5008);
    }

    QList<QByteArray> receivedProbes()
    {
        // A predicate that never holds makes waitUntil a fixed wait of kSettleMs; only then are
        // the queued probes drained.
        test::waitUntil([] { return false; }, kSettleMs);
        QList<QByteArray> received;
        while (probes.hasPendingDatagrams())
            received << probes.receiveDatagram().data();
        return received;
    }

    /** This process listens on the ports, as the media server that loaded the plug-in does. */
    void serveOn(std::initializer_list<int> ports)
    {
        for (const int port: ports)
        {
            servers.push_back(std::make_unique<QTcpServer>());
            // A port that is already taken aborts the test here instead of giving a misleading
            // result later.
            ASSERT_TRUE(servers.back()->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port)));
        }
    }

    // Reads 7001 until a port is adopted, as the test with foreign ports shows.
    int port() const { return handler->handler->mediaServerPort(); }
    int pings() const { return sandbox.requests("/agent/ping").size(); }

    test::QtLogCapture log;
    test::AgentSandbox sandbox;
    std::unique_ptr<test::HandlerThread> handler;
    QUdpSocket sender;
    QUdpSocket probes;
    std::vector<std::unique_ptr<QTcpServer>> servers;
};

} // namespace

TEST_F(DiscoveryTest, AdoptsOnlyItsOwnNewPortsAndPingsForEach)
{
    serveOn({7002, 7003});
    startDiscovery("dev-1", true);
    EXPECT_EQ(log.count("critical:"), 0);
    EXPECT_EQ(receivedProbes(), QList<QByteArray>({kProbe}));

    announce(R"({"id": "dev-1", "port": 7002, "name": "recorder"})");
    ASSERT_TRUE(test::waitUntil([&] { return pings() == 1; }));
    EXPECT_EQ(port(), 7002);
    EXPECT_EQ(log.count("info: [Ostrel] ***** port number changed to [ 7002 ] *****"), 1);
    EXPECT_EQ(sandbox.requests("/agent/ping").first().value("body").toString(),
        "{\n    \"mediaserver_port\": 7002\n}\n");

    // Port 7003 is served, so each of these is turned down for its content: same port, other id,
    // id in another case, zero, missing or string port, missing id, non-JSON.
    const char* const ignored[] = {
        R"({"id": "dev-1", "port": 7002})", //< Unchanged.
        R"({"id": "other", "port": 7003})",
        R"({"id": "DEV-1", "port": 7003})",
        R"({"id": "dev-1", "port": 0})",
        R"({"id": "dev-1"})",
        R"({"id": "dev-1", "port": "7003"})",
        R"({"port": 7003})",
        "not json at all",
    };
    for (const char* datagram: ignored)
        announce(datagram);
    test::waitUntil([] { return false; }, kSettleMs);
    EXPECT_EQ(port(), 7002);
    EXPECT_EQ(pings(), 1);
    EXPECT_EQ(log.count("port number changed"), 1);

    // A second start changes nothing: no second probe, no new log line.
    const int linesBefore = log.lines().size();
    // Running setup again on the handler's thread must neither probe again nor log anything.
    handler->invoke("setupDiscovery");
    EXPECT_TRUE(receivedProbes().isEmpty());
    EXPECT_EQ(log.lines().size(), linesBefore);
}

TEST_F(DiscoveryTest, QueuedAnnouncementsAreReadInOrderAndEachChangePings)
{
    serveOn({7005, 7006, 7001, 7007});
    startDiscovery("dev-1", true);
    // Keep the worker busy so that the datagrams queue up before it reads them.
    QMetaObject::invokeMethod(handler->handler, [] { QThread::msleep(300); },
        Qt::QueuedConnection);
    // The repeated 7005 is not a change, so five announcements give four pings. The later 7001
    // differs from the current 7006, so it counts as a change.
    for (const int announced: {7005, 7005, 7006, 7001, 7007})
        announce(QString(R"({"id": "dev-1", "port": %1})").arg(announced).toUtf8());
    ASSERT_TRUE(test::waitUntil([&] { return pings() == 4; }));
    EXPECT_EQ(port(), 7007);
    EXPECT_EQ(log.lines().filter("port number changed"), QStringList({
        "info: [Ostrel] ***** port number changed to [ 7005 ] *****",
        "info: [Ostrel] ***** port number changed to [ 7006 ] *****",
        "info: [Ostrel] ***** port number changed to [ 7001 ] *****",
        "info: [Ostrel] ***** port number changed to [ 7007 ] *****"}));
}

TEST_F(DiscoveryTest, AnEmptyDeviceIdMatchesAnnouncementsWithoutId)
{
    serveOn({7010, 7011});
    // Runs with no agent, so only the adopted port is checked.
    startDiscovery("", false);
    announce(R"({"port": 7010})");
    EXPECT_TRUE(test::waitUntil([&] { return port() == 7010; }));
    // An explicit empty id matches an empty device id just as a missing id does.
    announce(R"({"id": "", "port": 7011})");
    EXPECT_TRUE(test::waitUntil([&] { return port() == 7011; }));
}

TEST_F(DiscoveryTest, TakenPortIsLoggedAndTheProbeStillGoesOut)
{
    QUdpSocket holder;
    // DontShareAddress holds 5008 exclusively, so the handler's own bind on it fails.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 5008, QAbstractSocket::DontShareAddress));
    startDiscovery("dev-1", false);
    EXPECT_EQ(log.count("critical: [Ostrel] Error while binding port for discovery:"), 1);
    EXPECT_EQ(log.count("critical: [Ostrel] Error while joining mcast grp for discovery:"), 1);
    EXPECT_EQ(receivedProbes(), QList<QByteArray>({kProbe}));
}

TEST_F(DiscoveryTest, TheMediaServersOwnPortGoesToTheAgentInPingAndRegistration)
{
    serveOn({7002}); //< The media server that loaded the plug-in serves on 7002, not 7001.
    startDiscovery("dev-1", true);
    announce(R"({"id": "dev-1", "port": 7002})");
    ASSERT_TRUE(test::waitUntil([&] { return pings() == 1; }));
    EXPECT_EQ(sandbox.requests("/agent/ping").first().value("body").toString(),
        "{\n    \"mediaserver_port\": 7002\n}\n");
    std::string message;
    // A result of 0 means success; otherwise the message is printed with the failure.
    ASSERT_EQ(handler->handler->registerAgent(
        RegistrationRequest{"A", "b", "c", "d", "e", "f", true}, message), 0) << message;
    // In the registration body the port is a JSON string, while the ping body carries it as a
    // number.
    EXPECT_TRUE(sandbox.requests("/registration/register").first().value("body").toString()
        .contains(R"("port": "7002")"));
}

// The host answers the probe at once, often before the agent listens: the agent is told once
// it listens, and is not ended for being deaf while it starts.
TEST_F(DiscoveryTest, APortAnnouncedWhileTheAgentStartsReachesItOnceItListens)
{
    serveOn({7002});
    // The sandboxed agent begins listening only 1500 ms after it starts.
    sandbox.behave(R"({"listenAfterMs": 1500})");
    struct LongSettle
    {
        // Raised so that the agent is not judged unresponsive during its delayed start. The
        // destructor restores the value even when an assertion returns early.
        const int previous = std::exchange(ostrel::timing().settleMs, 5000);
        ~LongSettle() { ostrel::timing().settleMs = previous; }
    } longSettle;
    startDiscovery("dev-1", true, /*untilSettled*/ false);
    announce(R"({"id": "dev-1", "port": 7002})");
    ASSERT_TRUE(test::waitUntil([&] { return port() == 7002; }));
    // The port is adopted at once, but the ping waits until the agent listens.
    EXPECT_EQ(pings(), 0);
    // Up to 10000 ms, well past the 1500 ms listening delay.
    ASSERT_TRUE(test::waitUntil([&] { return pings() == 1; }, 10000));
    EXPECT_EQ(sandbox.requests("/agent/ping").first().value("body").toString(),
        "{\n    \"mediaserver_port\": 7002\n}\n");
    test::waitUntil([] { return false; }, kSettleMs);
    EXPECT_EQ(sandbox.starts().size(), 1) << "the agent was not ended while it started";
    EXPECT_EQ(log.count("Invalid ping response"), 0);
}

TEST_F(DiscoveryTest, PortsThatThisMediaServerDoesNotHoldAreIgnoredAndLoggedOnce)
{
    startDiscovery("dev-1", true);
    // Another program (another user's) waits on 7003 for the host account's password.
    test::ForeignListenerProcess foreign({"0.0.0.0", "7003"});
    ASSERT_TRUE(foreign.listening);
    // Three rounds check that each ignored port is logged once, not once per announcement.
    for (int round = 0; round < 3; ++round)
    {
        announce(R"({"id": "dev-1", "port": 7003})");
        announce(R"({"id": "dev-1", "port": 7004})"); //< Nobody's.
    }
    test::waitUntil([] { return false; }, kSettleMs * 2);
    EXPECT_EQ(port(), 7001);
    EXPECT_EQ(pings(), 0);
    EXPECT_EQ(log.count("port number changed"), 0);
    EXPECT_EQ(log.count("An announced media server port 7003 is ignored: this media server does "
        "not listen on it"), 1);
    EXPECT_EQ(log.count("An announced media server port 7004 is ignored"), 1);
    // Nothing may be sent to the foreign listener.
    EXPECT_EQ(foreign.received(), 0);
}

int main(int argc, char** argv)
{
    // The application object must exist before any test creates sockets or threads.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Shortens the settle time for every test; the delayed-start test raises it for its own run.
    ostrel::timing().settleMs = 100;
    return RUN_ALL_TESTS();
}
