/*
 * Tests AgentDownloader against test::DownloadServer, a local HTTPS server that plays the login,
 * download-url and package steps and injects faults named by a string. The fixture trusts the test
 * certificates once, shortens the process-wide retry pause and timeout, and writes a package to
 * serve. Its download helper runs one download in an event loop and counts the downloadFinished
 * reports. The tests cover the failure table, redirects, planted links, memory under a huge
 * answer, full disks and the 64 MB reserve, retry timing, slow transfers, resuming from the .tmp
 * part file and its .tmp.resume record, and trust of the system CA folder. main can also run a
 * single download as a child process for a test to kill.
 */
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <common/timing.h>
#include <support/download_server.h>
#include <support/peak_memory.h>
#include <support/qt_log_capture.h>
#include <download/agent_downloader.h>
#include <download/part_file.h>

namespace {

struct Outcome
{
    int reports = 0;
    bool success = false;
    QString message;
};

class AgentDownloaderTest: public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so the certificate folder lives for the whole suite; certDir only keeps its
        // path.
        static QTemporaryDir certs;
        certDir = certs.path();
        ASSERT_TRUE(test::trustTestCertificates(certDir));
        // These timings are process-wide: a 50 ms pause unit keeps the retrying cases fast, and
        // tests that change them set them back.
        ostrel::timing().retryPauseUnitMs = 50;
        ostrel::timing().downloadTimeoutMs = 1500;
    }

    void SetUp() override
    {
        package = dir.path() + "/served.zip";
        QFile file(package);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Fills the served package with known content, so comparing hashes tells whether the whole
        // file arrived intact.
        for (int i = 0; i < 3000; ++i)
            file.write(QByteArray::number(i * 7919).repeated(40));
    }

    Outcome download(int port, const QString& packagePath)
    {
        QNetworkAccessManager manager;
        AgentDownloader downloader(&manager, packagePath, "{dev ice/1}", nullptr);
        downloader.setServerUrl(QString("https://localhost:%1").arg(port));
        Outcome outcome;
        QEventLoop loop;
        // Every report is counted, so a downloader that reports twice shows up as reports == 2.
        QObject::connect(&downloader, &AgentDownloader::downloadFinished, [&](bool ok) {
            ++outcome.reports;
            outcome.success = ok;
            QTimer::singleShot(300, &loop, &QEventLoop::quit); //< Catches a second report.
        });
        // The 60 s cap ends the loop even if no report ever comes, so a hung download fails the
        // test instead of blocking it.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        downloader.start();
        loop.exec();
        // Read after the loop but before returning, while the local downloader still exists.
        outcome.message = downloader.errorMessage();
        return outcome;
    }

    static QByteArray sha256(const QString& path)
    {
        QFile file(path);
        // A file that cannot be opened hashes as empty data, which differs from the package's
        // hash.
        file.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }

    static QString certDir;
    QTemporaryDir dir;
    QString package;
};

QString AgentDownloaderTest::certDir;

} // namespace

TEST_F(AgentDownloaderTest, HappyPathReplacesOlderPackage)
{
    // Fault "none" serves every step normally, and the fourth argument chooses the certificate the
    // client trusts.
    test::DownloadServer server(certDir, package, "none", true);
    const QString target = dir.path() + "/agent_download.zip";
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // An older file at the target must be replaced by the new package, not kept or appended to.
    old.write("old package");
    old.close();
    const Outcome outcome = download(server.port, target);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.reports, 1);
    EXPECT_TRUE(outcome.message.isEmpty());
    EXPECT_EQ(sha256(target), sha256(package));
    // After success no part file remains beside the target.
    EXPECT_FALSE(QFile::exists(target + ".tmp"));
}

TEST_F(AgentDownloaderTest, FaultsEndAsTheFailureTableSays)
{
    struct Case
    {
        const char* fault;
        bool trusted;
        const char* message; //< How the message begins.
        int logins; //< Attempts made.
        const char* neverSeen = nullptr; //< What the server must not have been asked.
    };
    // Most faults use all three attempts; url-empty, url-http and url-file stop after one login,
    // so those answers are not retried.
    const Case cases[] = {
        {"login-401", true, "Error while connecting to agent download server. Please check "
            "network connection: 204", 3},
        {"login-huge", true, "Error while connecting to agent download server: the server's "
            "answer was too large (over 1 MiB).", 3, "GET /api/v2/agent/downloadUrl"},
        {"login-redirect-foreign", true, "Error while connecting to agent download server. "
            "Please check network connection: ", 3, "/foreign/login"},
        {"url-500", true, "Error while getting download url for agent. Please check network "
            "connection: 401", 3},
        {"url-empty", true, "Error while getting download url for agent: No url specified.", 1},
        {"url-http", true, "Error while getting download url for agent: the url is not https "
            "(http).", 1, "GET /package"},
        {"url-file", true, "Error while getting download url for agent: the url is not https "
            "(file).", 1, "GET /package"},
        {"package-404", true, "Error while downloading agent: 203", 3},
        {"package-short", true, "Error while downloading agent: ", 3},
        {"package-stall", true, "Error while downloading agent: 5", 3},
        {"package-redirect-http", true, "Error while downloading agent: ", 3},
        {"none", false, "TLS error (", 3},
    };
    // Collects Qt log output across all cases; it is used below to count the 404 warnings.
    test::QtLogCapture log;
    for (const Case& c: cases)
    {
        // A new server for each case, so its login count and output cover this case alone.
        test::DownloadServer server(certDir, package, c.fault, c.trusted);
        const QString target = dir.path() + "/agent_download.zip";
        const Outcome outcome = download(server.port, target);
        EXPECT_FALSE(outcome.success) << c.fault;
        EXPECT_EQ(outcome.reports, 1) << c.fault;
        EXPECT_TRUE(outcome.message.startsWith(c.message)) << c.fault << ": "
            << outcome.message.toStdString();
        // With an untrusted certificate the TLS handshake fails before any login request reaches
        // the server, so the expected count is 0.
        EXPECT_EQ(server.loginRequests(), c.trusted ? c.logins : 0) << c.fault;
        // No failure may leave a file at the target path.
        EXPECT_FALSE(QFile::exists(target)) << c.fault;
        // A part file stays only with the record that lets a later download go on from it.
        EXPECT_EQ(QFile::exists(target + ".tmp"), QFile::exists(target + ".tmp.resume"))
            << c.fault;
        const QByteArray seen = server.output();
        // The server prints this when a request reaches the foreign origin, which none of these
        // downloads may do.
        EXPECT_FALSE(seen.contains("foreign origin got")) << c.fault;
        if (QByteArray(c.fault) == "package-404")
        {
            // One warning per attempt, so three attempts give three.
            EXPECT_EQ(log.count("warning: [Ostrel] status code : 404"), 3);
        }
        if (c.neverSeen)
        {
            EXPECT_FALSE(seen.contains(c.neverSeen)) << c.fault << ": " << seen.constData();
        }
    }
}

TEST_F(AgentDownloaderTest, APackageRedirectedToAnotherHttpsOriginIsFetched)
{
    // Unlike package-redirect-http in the failure table, a redirect to another https origin is
    // followed, and the package comes from the redirected path.
    test::DownloadServer server(certDir, package, "package-redirect-https", true);
    const QString target = dir.path() + "/agent_download.zip";
    const Outcome outcome = download(server.port, target);
    EXPECT_TRUE(outcome.success) << outcome.message.toStdString();
    EXPECT_EQ(sha256(target), sha256(package));
    EXPECT_TRUE(server.output().contains("request GET /redirected/agent.zip"));
}

TEST_F(AgentDownloaderTest, APartFileLinkPlantedBeforehandIsReplacedNotFollowed)
{
    test::DownloadServer server(certDir, package, "none", true);
    const QString target = dir.path() + "/agent_download.zip";
    const QString elsewhere = dir.path() + "/precious.txt";
    QFile precious(elsewhere);
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly) && precious.write("precious") == 8);
    precious.close();
    // The part file's name is taken by a link to another file before the download starts; the
    // download must replace the link and leave precious.txt holding its eight bytes.
    ASSERT_TRUE(QFile::link(elsewhere, target + ".tmp"));
    const Outcome outcome = download(server.port, target);
    EXPECT_TRUE(outcome.success) << outcome.message.toStdString();
    EXPECT_EQ(sha256(target), sha256(package));
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), "precious");
}

TEST_F(AgentDownloaderTest, AHugeLoginAnswerLeavesMemoryAlone)
{
    {
        // Idle means after a first exchange: TLS and the network thread are set up once.
        test::DownloadServer warmUp(certDir, package, "url-empty", true);
        // The warm-up's result is ignored; it only sets up TLS and the network thread before
        // anything is measured.
        download(warmUp.port, dir.path() + "/agent_download.zip");
    }
    test::DownloadServer server(certDir, package, "login-huge", true);
    // Resetting the peak first makes the later reading the highest use during this one download.
    ASSERT_TRUE(test::resetPeakMemory());
    const qint64 before = test::peakMemoryKib();
    const Outcome outcome = download(server.port, dir.path() + "/agent_download.zip");
    const qint64 growth = test::peakMemoryKib() - before;
    std::printf("peak memory growth during three 400 MiB login answers: %lld KiB\n",
        static_cast<long long>(growth));
    EXPECT_FALSE(outcome.success);
    if (test::kPeakMemoryIsMeaningful)
    {
        // Growth must stay under 16 MiB although each answer is far larger, so no answer may be
        // held whole; where peak memory cannot be read, the check is skipped.
        EXPECT_LT(growth, 16 * 1024);
    }
}

// Runs under tests/scripts/in_private_tmpfs.sh, which mounts a small file system of its own.
TEST_F(AgentDownloaderTest, SmallFileSystemFullEndsAtOnceNamingTheCause)
{
    const QString small = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    if (small.isEmpty())
        GTEST_SKIP() << "needs a small file system (tests/scripts/in_private_tmpfs.sh)";
    QFile big(package);
    // resize extends the served package with zero bytes to 24 MiB.
    ASSERT_TRUE(big.resize(24 * 1024 * 1024)); //< Larger than the 16 MiB file system.
    test::DownloadServer server(certDir, package, "none", true);
    const QString target = small + "/agent_download.zip";
    const Outcome outcome = download(server.port, target);
    EXPECT_FALSE(outcome.success);
    // The expected free figure uses integer division, so for example 15.7 MiB free reads as 15 MB.
    EXPECT_EQ(outcome.message.toStdString(), QString("Error while downloading agent: the package "
        "needs 24 MB, but only %1 MB are free (64 MB are kept in reserve).")
        .arg(QStorageInfo(small).bytesAvailable() / (1024 * 1024)).toStdString());
    // A single login: running out of disk space is not retried.
    EXPECT_EQ(server.loginRequests(), 1);
    // Neither the target nor a part file is left behind on the small file system.
    EXPECT_TRUE(QDir(small).isEmpty());
}

// Runs under tests/scripts/in_private_tmpfs.sh with a 256 MiB file system of its own.
TEST_F(AgentDownloaderTest, QuarterGigFileSystemPackagesLargerThanTheDiskNeverEatTheReserve)
{
    const QString disk = qEnvironmentVariable("OSTREL_TEST_SMALL_FS");
    // File systems under 200 MiB in total are skipped.
    if (disk.isEmpty() || QStorageInfo(disk).bytesTotal() < 200 * 1024 * 1024)
        GTEST_SKIP() << "needs a 256 MiB file system (tests/scripts/in_private_tmpfs.sh 256m)";
    constexpr qint64 kMiB = 1024 * 1024;
    const QString recording = disk + "/recording";
    struct Case { const char* name; const char* fault; QStringList extra; const char* message; };
    // A declared length of 2 GiB fails the space check before any writing. A chunked answer
    // declares no length, so free space has to be watched during the transfer. The third case fits
    // at the start and stops fitting midway.
    const Case cases[] = {
        {"length-of-2-GiB", "none", {"--package-size", QString::number(2048 * kMiB)},
            "Error while downloading agent: the package needs 2048 MB, but only"},
        {"chunked-2-GiB", "package-chunked", {"--package-size", QString::number(2048 * kMiB)},
            "Error while downloading agent: the disk has no room for the rest of the package"},
        // 150 MiB fit when the transfer begins; after 40 MiB another program writes 100 MiB.
        {"length-that-stops-fitting", "package-fill", {"--package-size",
            QString::number(150 * kMiB), "--fill", QString("%1:%2:%3").arg(recording)
            .arg(100 * kMiB).arg(40 * kMiB)},
            "Error while downloading agent: the disk has no room for the rest of the package"},
    };
    for (const Case& c: cases)
    {
        // The extra arguments set the package size and, for package-fill, the file the server
        // writes to take up space.
        test::DownloadServer server(certDir, "-", c.fault, true, 0, c.extra);
        std::atomic<bool> sampling{true};
        std::atomic<qint64> leastFree{std::numeric_limits<qint64>::max()};
        // A second thread samples free space every 0.5 ms while the download runs and keeps the
        // lowest value seen.
        std::thread sampler([&] {
            while (sampling)
            {
                struct statvfs status{};
                if (::statvfs(QFile::encodeName(disk).constData(), &status) == 0)
                {
                    // f_bavail counts the blocks free to unprivileged users and f_frsize is the
                    // block size, so their product is the bytes this process can still write.
                    const qint64 free = static_cast<qint64>(status.f_bavail) * status.f_frsize;
                    if (free < leastFree)
                        leastFree = free;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        const QString target = disk + "/agent_download.zip";
        const Outcome outcome = download(server.port, target);
        // sampling is cleared before join, so the thread leaves its loop and the join can return.
        sampling = false;
        sampler.join();
        EXPECT_FALSE(outcome.success) << c.name;
        EXPECT_TRUE(outcome.message.startsWith(c.message)) << c.name << ": "
            << outcome.message.toStdString();
        EXPECT_EQ(server.loginRequests(), 1) << c.name << ": no attempt after it";
        EXPECT_FALSE(QFile::exists(target)) << c.name;
        EXPECT_FALSE(QFile::exists(target + ".tmp")) << c.name;
        // Even at its lowest point, free space must never have dropped under the 64 MiB reserve.
        EXPECT_GE(leastFree.load(), 64 * kMiB) << c.name << ": least free "
            << leastFree.load() / kMiB << " MiB";
        if (QByteArray(c.fault) == "package-fill")
        {
            EXPECT_TRUE(server.output().contains("filled")) << c.name;
        }
        // The filler's file is removed, so its 100 MiB do not carry over into the next case.
        QFile::remove(recording);
    }
}

TEST_F(AgentDownloaderTest, RetriesAfterTheRealPausesOfTwoAndFourSeconds)
{
    test::DownloadServer server(certDir, package, "login-401", true);
    // With a 2000 ms unit, the pauses before the second and third attempts are 2 s and 4 s, 6 s in
    // all; the 10 s upper bound leaves room for the requests themselves.
    ostrel::timing().retryPauseUnitMs = 2000;
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = download(server.port, dir.path() + "/agent_download.zip");
    const qint64 elapsedMs = timer.elapsed();
    // Set back right after the download, so later tests keep the 50 ms unit.
    ostrel::timing().retryPauseUnitMs = 50;
    EXPECT_EQ(outcome.reports, 1);
    EXPECT_EQ(server.loginRequests(), 3);
    EXPECT_GE(elapsedMs, 6000);
    EXPECT_LT(elapsedMs, 10000);
}

TEST_F(AgentDownloaderTest, ASlowTransferOutlastingTheInactivityTimeOutSucceeds)
{
    QFile small(package);
    ASSERT_TRUE(small.resize(64 * 1024)); //< 128 pieces of 512 bytes, 20 ms apart: about 2.6 s.
    // About 2.6 s in all is longer than the 1500 ms downloadTimeoutMs, so success shows that the
    // time-out counts only inactivity, not the whole transfer.
    test::DownloadServer server(certDir, package, "package-trickle", true);
    const QString target = dir.path() + "/agent_download.zip";
    const Outcome outcome = download(server.port, target);
    EXPECT_TRUE(outcome.success) << outcome.message.toStdString();
    EXPECT_EQ(outcome.reports, 1);
    EXPECT_EQ(sha256(target), sha256(package));
}

TEST_F(AgentDownloaderTest, UnusableDirectoryFailsAtOnce)
{
    test::DownloadServer server(certDir, package, "none", true);
    for (const QString& directory: {dir.path() + "/missing", package}) //< The second is a file.
    {
        // Both fail right after login, since the server still counts one login for each directory.
        const Outcome outcome = download(server.port, directory + "/agent_download.zip");
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.reports, 1);
        EXPECT_TRUE(outcome.message.startsWith("Error while opening file for downloading agent: "))
            << outcome.message.toStdString();
    }
    EXPECT_EQ(server.loginRequests(), 2); //< One attempt each, no retries.
}

namespace {

/** A package of generated bytes as the stand-in server makes them: variant 2 after a change. */
QByteArray generatedPackage(qint64 size, int variant)
{
    // The size is cast to int, so sizes must stay below 2 GiB; the tests use 4 MiB and 48 MiB.
    QByteArray bytes(static_cast<int>(size), '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[static_cast<int>(i)] = static_cast<char>((i * 7919 + variant - 1) % 251);
    return bytes;
}

/** A transfer that breaks, and what the server does with the request for the rest. */
struct ResumeRow
{
    const char* name;
    const char* fault;
    int breakPercent; //< Where each broken answer stops, in percent of the package.
    int breaks; //< How many answers break.
    int rangeRequests; //< Requests that ask for the rest.
    double fetchedAtMost; //< Bytes sent over the package size.
    int variant; //< Of the package that must end up installed.
};

// A clean resume fetches little beyond the package once, hence 1.01. A 50 percent break followed
// by a full restart fetches 0.5 + 1.0, hence 1.51 where the server ignores the range, answers 416
// or changes the package.
const ResumeRow kResumeRows[] = {
    {"break-at-10-percent", "package-break", 10, 1, 1, 1.01, 1},
    {"break-at-50-percent", "package-break", 50, 1, 1, 1.01, 1},
    {"break-at-99-percent", "package-break", 99, 1, 1, 1.01, 1},
    {"break-at-every-request-until-the-third-attempt", "package-break", 40, 2, 2, 1.01, 1},
    {"server-ignores-ranges", "package-break+package-ignore-range", 50, 1, 1, 1.51, 1},
    {"server-answers-416", "package-break+package-416", 50, 1, 1, 1.51, 1},
    {"package-changed-between-attempts", "package-break+package-changes", 50, 1, 1, 1.51, 2},
};

} // namespace

TEST_F(AgentDownloaderTest, ABrokenTransferGoesOnWhereItStopped)
{
    constexpr qint64 kSize = 4 * 1024 * 1024;
    for (const ResumeRow& row: kResumeRows)
    {
        SCOPED_TRACE(row.name);
        // --break-after is the byte at which each broken answer stops: 10 percent of 4 MiB is
        // 4194304 * 10 / 100 = 419430 bytes.
        test::DownloadServer server(certDir, package, row.fault, true, 0,
            {"--package-size", QString::number(kSize), "--break-after",
                QString::number(kSize * row.breakPercent / 100), "--breaks",
                QString::number(row.breaks)});
        const QString target = dir.path() + "/" + row.name + ".zip";
        const Outcome outcome = download(server.port, target);
        EXPECT_TRUE(outcome.success) << outcome.message.toStdString();
        QFile got(target);
        ASSERT_TRUE(got.open(QIODevice::ReadOnly));
        // In the changed-package row only variant 2 is correct, so keeping the first half of
        // variant 1 and appending the rest would fail here.
        EXPECT_TRUE(got.readAll() == generatedPackage(kSize, row.variant)) << "not the package";
        // A finished resume removes both the part file and its record.
        EXPECT_FALSE(QFile::exists(target + ".tmp"));
        EXPECT_FALSE(QFile::exists(target + ".tmp.resume"));
        const QByteArray log = server.output();
        // Requests for the rest carry a bytes= range in the server log; the row fixes how many the
        // downloader may make.
        EXPECT_EQ(log.count("request GET /package/agent.zip bytes="), row.rangeRequests);
        // server.sent() counts bytes across all requests, so 1.0 means the package crossed the
        // network exactly once.
        const double fetched = static_cast<double>(server.sent()) / kSize;
        std::printf("%s: fetched %.3f times the package\n", row.name, fetched);
        EXPECT_LE(fetched, row.fetchedAtMost);
    }
}

TEST_F(AgentDownloaderTest, ADownloadTheHostsEndBrokeOffGoesOnAtTheNextStart)
{
    constexpr qint64 kSize = 48 * 1024 * 1024;
    test::DownloadServer server(certDir, package, "none", true, 0,
        {"--package-size", QString::number(kSize), "--rate", QString::number(16 * 1024 * 1024)});
    const QString target = dir.path() + "/agent_download.zip";
    // A host downloading, killed midway: in a process of its own, this program again.
    QProcess host;
    // The child is this same test binary started with --download-child, which main routes to
    // downloadAsAChild.
    host.start(QCoreApplication::applicationFilePath(),
        {"--download-child", certDir, QString::number(server.port), target});
    ASSERT_TRUE(host.waitForStarted());
    // At 16 MiB per second, half of the 48 MiB takes about 1.5 s; 30 s is only an upper limit.
    ASSERT_TRUE(test::waitUntil([&] {
        return QFileInfo(target + ".tmp").size() >= kSize / 2;
    }, 30000));
    // Killing the process leaves the part file and whatever record was written before the kill, as
    // an abruptly stopped host would.
    host.kill();
    host.waitForFinished();
    // Without the record, a later start could not continue from the part file.
    ASSERT_TRUE(QFile::exists(target + ".tmp.resume"));

    const Outcome outcome = download(server.port, target);
    EXPECT_TRUE(outcome.success) << outcome.message.toStdString();
    QFile got(target);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_TRUE(got.readAll() == generatedPackage(kSize, 1)) << "not the package";
    const QByteArray log = server.output();
    const int at = log.indexOf("request GET /package/agent.zip bytes=");
    ASSERT_GE(at, 0) << log.constData();
    // 37 is the length of "request GET /package/agent.zip bytes=", so what follows is the range
    // start up to the dash.
    const qint64 from = log.mid(at + 37).split('-').value(0).toLongLong();
    const double fetched = static_cast<double>(server.sent()) / kSize;
    std::printf("killed after %lld MiB at least; went on from byte %lld; fetched %.3f times the "
        "package\n", kSize / 2 / (1024 * 1024), from, fetched);
    // Going on from at least one record interval shows that a record was written before the kill.
    EXPECT_GE(from, PartFile::kRecordEveryBytes);
    // The bound is the package once, plus the half sent before the kill, plus one record interval
    // not covered by the last record: 1 + (24 MiB + kRecordEveryBytes) / 48 MiB.
    EXPECT_LE(fetched, 1.0 + static_cast<double>(kSize / 2 + PartFile::kRecordEveryBytes) / kSize);
}

// Runs under tests/scripts/in_private_ca_store.sh, whose system CA folder holds a CA that Qt
// is not told to trust.
TEST_F(AgentDownloaderTest, SystemCaStoreTheSystemsCaFolderIsNotTrustedBesideQtsSet)
{
    const QString planted = qEnvironmentVariable("OSTREL_TEST_SYSTEM_CA");
    if (planted.isEmpty())
        GTEST_SKIP() << "needs a CA planted in /etc/ssl/certs (tests/scripts/in_private_ca_store.sh)";
    // The host trusts the test CA alone, as a host with a CA set of its own does.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration ssl = before;
    ssl.setCaCertificates(QSslCertificate::fromPath(certDir + "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(ssl);
    // The storage server's certificate comes from the planted folder, whose CA is in the system
    // store but not in Qt's set.
    test::DownloadServer storage(planted, package, QString("none"), 0, QStringList());
    // --package-origin points the package request at the storage server.
    test::DownloadServer server(certDir, package, "none", true, 0,
        {"--package-origin", QString("https://localhost:%1").arg(storage.port)});
    const QString target = dir.path() + "/agent_download.zip";
    const Outcome outcome = download(server.port, target);
    QSslConfiguration::setDefaultConfiguration(before);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith("TLS error (")) << outcome.message.toStdString();
    // All three attempts got as far as the download-url step; each then failed at the untrusted
    // package origin.
    EXPECT_EQ(server.output().count("request GET /api/v2/agent/downloadUrl"), 3);
    EXPECT_FALSE(storage.output().contains("request GET /package/agent.zip"));
    EXPECT_FALSE(QFile::exists(target));
}

/** --download-child CERT_DIR PORT TARGET: a host's download, for a test to kill midway. */
int downloadAsAChild(char** argv)
{
    // argv[2] is the certificate folder, argv[3] the port and argv[4] the target path, as main
    // passes them when argc is 5.
    if (!test::trustTestCertificates(QString::fromLocal8Bit(argv[2])))
        return 2;
    QNetworkAccessManager manager;
    AgentDownloader downloader(&manager, QString::fromLocal8Bit(argv[4]), "dev", nullptr);
    downloader.setServerUrl(QString("https://localhost:%1").arg(argv[3]));
    QEventLoop loop;
    QObject::connect(&downloader, &AgentDownloader::downloadFinished, &loop, &QEventLoop::quit);
    downloader.start();
    loop.exec();
    // The exit code does not report success; the test kills this process before it finishes.
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The child mode is checked before InitGoogleTest, so its arguments never reach the test
    // framework.
    if (argc == 5 && QByteArray(argv[1]) == "--download-child")
        return downloadAsAChild(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
