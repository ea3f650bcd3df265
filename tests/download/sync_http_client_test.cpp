/*
 * Tests a blocking HTTP client against loopback endpoints: a local HTTPS test server for real
 * replies, a listener that accepts connections but never answers, a port whose listener has
 * already closed, and a listener that counts the bytes it receives. Each test builds a client with
 * a timeout in milliseconds, makes one request, and reads the status, network error, body and
 * elapsed time once the call has returned. A QCoreApplication exists for the whole run, created in
 * main before any test starts.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>

#include <common/timing.h>
#include <download/sync_http_client.h>
#include <support/download_server.h>

namespace {

/** A loopback port that accepts connections (the kernel completes them) and never answers. */
class SilentListener
{
public:
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back
    // into port. With a backlog of 8, the kernel completes connections without any accept() call,
    // so a client connects and then hears nothing.
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(m_fd, 8);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    // Once the socket is closed, the port has no listener, so a later connect to it is refused.
    // refusingPort relies on this.
    ~SilentListener() { ::close(m_fd); }

    int listening() const { return m_fd; }
    int port = 0;

private:
    int m_fd = -1;
};

/** A loopback listener that accepts one connection and counts what arrives on it. */
class CountingListener: public SilentListener
{
public:
    // The reader thread starts in the member initialiser, after the base has bound the socket.
    // peerPort and received are declared before m_reader, so both are initialised before the
    // thread can touch them.
    CountingListener():
        m_reader([this] {
            sockaddr_in peer{};
            socklen_t size = sizeof(peer);
            // Blocks until a client connects, or until finish() shuts the socket down, in which
            // case it returns a negative value.
            const int connection = ::accept(listening(), reinterpret_cast<sockaddr*>(&peer), &size);
            if (connection < 0)
                return;
            // This is the client's local port, and a nonzero value tells finish() that a
            // connection arrived.
            peerPort = ntohs(peer.sin_port);
            char buffer[4096];
            // Reads until the peer closes the connection (read returns 0) or an error occurs,
            // adding every byte to received.
            for (ssize_t n; (n = ::read(connection, buffer, sizeof(buffer))) > 0;)
                received += n;
            ::close(connection);
        })
    {
    }
    // Joins the thread so it never outlives the socket. If finish() has already run, the joinable
    // check makes this call a no-op.
    ~CountingListener() { finish(); }

    /** Waits until the connection has ended (or, if none came, stops listening). */
    void finish()
    {
        if (!m_reader.joinable())
            return;
        QElapsedTimer waited;
        waited.start();
        // Polls for up to 2 s for a connection to appear. After one does, join() waits until the
        // client closes it.
        while (peerPort == 0 && waited.elapsed() < 2000)
            QThread::msleep(1);
        if (peerPort == 0)
            ::shutdown(listening(), SHUT_RDWR); //< Wakes an accept() that nothing will satisfy.
        m_reader.join();
    }

    // These are atomic because the reader thread writes them while the test thread reads them.
    std::atomic<int> peerPort{0};
    std::atomic<long> received{0};

private:
    std::thread m_reader;
};

/** A loopback port that nothing listens on. */
int refusingPort()
{
    // The listener closes when this function returns, so the returned port has just lost its
    // listener and connections to it are refused.
    SilentListener closedAgain;
    return closedAgain.port;
}

class SyncHttpClientTest: public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The function-local static keeps the directory alive for the whole suite, because the
        // server in the HTTPS test uses certDir.
        static QTemporaryDir certs;
        certDir = certs.path();
        ASSERT_TRUE(test::trustTestCertificates(certDir));
    }

    struct Reply
    {
        int status = 0;
        int error = 0;
        QByteArray body;
        qint64 elapsedMs = 0;
    };

    // The timer covers only the blocking call, so elapsedMs includes any wait for the timeout.
    Reply get(const QString& url, int timeoutMs)
    {
        SyncHttpClient client(timeoutMs);
        QElapsedTimer timer;
        timer.start();
        client.get(QNetworkRequest(QUrl(url)));
        return {client.statusCode(), client.networkError(), client.responseBody(),
            timer.elapsed()};
    }

    static QString certDir;
};

QString SyncHttpClientTest::certDir;

} // namespace

// Before any request, the readers report status 200, error 0 and an empty body, and errorString
// leaves its argument untouched.
TEST_F(SyncHttpClientTest, ReadersBeforeAnyRequest)
{
    SyncHttpClient client(1000);
    EXPECT_EQ(client.statusCode(), 200);
    EXPECT_EQ(client.networkError(), 0);
    QString text = "unchanged";
    EXPECT_EQ(client.errorString(text), 0);
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(client.responseBody().isEmpty());
}

TEST_F(SyncHttpClientTest, BlockingPostAndGetOverHttps)
{
    test::DownloadServer server(certDir, "/dev/null", "url-500");
    const QString base = QString("https://localhost:%1").arg(server.port);

    SyncHttpClient client(5000);
    QNetworkRequest login(QUrl(base + "/api/v2/auth/login"));
    login.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // post() blocks until the reply arrives, so the readers right after it already see that reply.
    client.post(login, R"({"password": "KTMarigold5731!", "username": "developer"})");
    EXPECT_EQ(client.statusCode(), 200);
    EXPECT_EQ(client.networkError(), 0);
    EXPECT_TRUE(client.responseBody().contains("accessToken"));

    // An HTTP 500 still yields its body, and networkError maps it to InternalServerError.
    const Reply failed = get(base + "/api/v2/agent/downloadUrl", 5000);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.error, QNetworkReply::InternalServerError);
    EXPECT_EQ(failed.body, R"({"message": "internal error"})");
}

TEST_F(SyncHttpClientTest, FailuresWithoutAnAnswer)
{
    SilentListener silent;
    struct Case { const char* what; int port; int error; qint64 minMs; qint64 maxMs; };
    // A refusal should fail well within 2 s. A silent port should fail only after the 300 ms
    // timeout, and 250 ms allows for a coarse timer firing early. Status 0 means no HTTP reply was
    // received.
    const Case cases[] = {
        {"refused", refusingPort(), QNetworkReply::ConnectionRefusedError, 0, 2000},
        {"no answer", silent.port, QNetworkReply::OperationCanceledError, 250, 3000}, //< Coarse timer.
    };
    for (const Case& c: cases)
    {
        const Reply reply = get(QString("http://127.0.0.1:%1/agent/status").arg(c.port), 300);
        EXPECT_EQ(reply.status, 0) << c.what;
        EXPECT_EQ(reply.error, c.error) << c.what;
        EXPECT_TRUE(reply.body.isEmpty()) << c.what;
        EXPECT_GE(reply.elapsedMs, c.minMs) << c.what;
        EXPECT_LT(reply.elapsedMs, c.maxMs) << c.what;
    }
}

TEST_F(SyncHttpClientTest, TheRealElevenSecondTimeOut)
{
    SilentListener silent;
    const Reply reply = get(QString("http://127.0.0.1:%1/").arg(silent.port),
        ostrel::Timing().requestTimeoutMs);
    EXPECT_EQ(reply.error, QNetworkReply::OperationCanceledError);
    EXPECT_GE(reply.elapsedMs, 10450); //< A coarse timer may fire 5 % early.
    EXPECT_LT(reply.elapsedMs, 14000);
}

TEST_F(SyncHttpClientTest, ACallOnTheNetworkThreadIsRefusedInsteadOfHanging)
{
    SilentListener silent;
    Reply reply;
    QString errorText;
    int errorCode = 0;
    // BlockingQueuedConnection runs the lambda on the network thread and holds the test thread
    // until it returns, so the captured results are complete afterwards.
    QThread network;
    QObject onNetwork;
    onNetwork.moveToThread(&network);
    network.start();
    QMetaObject::invokeMethod(&onNetwork, [&] {
        // The client is told that its network thread is the very thread it runs on. The test
        // expects a refusal with a clear message instead of a hang.
        SyncHttpClient client(0, &network);
        client.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/").arg(silent.port))));
        reply = {client.statusCode(), client.networkError(), {}, 0};
        errorCode = client.errorString(errorText);
    }, Qt::BlockingQueuedConnection);
    network.quit();
    network.wait();
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.error, QNetworkReply::UnknownNetworkError);
    EXPECT_EQ(errorCode, QNetworkReply::UnknownNetworkError); //< So no "unknown error" follows.
    EXPECT_EQ(errorText, "The request was made on the network thread and was not sent");
}

TEST_F(SyncHttpClientTest, TheConnectionCheckSeesBothEndsAndARefusalSendsNothing)
{
    // The same request runs twice: once with the check refusing it and once with the check letting
    // it be sent.
    for (const bool refuse: {true, false})
    {
        int checkedLocal = 0;
        int checkedRemote = 0;
        int listenerPort = 0;
        bool refused = false;
        // The listener is declared outside the inner block, so the client is destroyed before
        // finish() waits for the connection to end.
        CountingListener listener;
        {
            SyncHttpClient client(300); //< The listener never answers.
            // The ports the check receives are compared with the listener's port and with the
            // client port the listener saw, which shows the check sees the actual connection.
            client.setConnectionCheck([&](int localPort, int remotePort) {
                checkedLocal = localPort;
                checkedRemote = remotePort;
                return refuse ? SyncHttpClient::Verdict::Refuse : SyncHttpClient::Verdict::Send;
            });
            listenerPort = listener.port;
            client.post(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/secret")
                .arg(listener.port))), "password=1");
            refused = client.connectionRefused();
        }
        listener.finish();
        EXPECT_EQ(refused, refuse);
        EXPECT_EQ(checkedRemote, listenerPort);
        EXPECT_EQ(checkedLocal, listener.peerPort.load());
        // After a refusal, the accepted connection carries no bytes, so the body "password=1"
        // never reaches the peer.
        if (refuse)
            EXPECT_EQ(listener.received.load(), 0);
        else
            EXPECT_GT(listener.received.load(), 0);
    }
}

int main(int argc, char** argv)
{
    // Created before gtest starts so that every test runs with a Qt application object present.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
