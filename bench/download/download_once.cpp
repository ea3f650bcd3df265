// One agent package download through AgentDownloader, as the plug-in makes it. Prints
// "ms=<elapsed> cpu_ms=<user + system time of the process during it>
// rss_growth_kib=<peak RSS during the transfer minus RSS before it>".
//   ostrel-bench-download SERVER_URL CA_FILE PACKAGE_PATH

#include <cstdio>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <download/agent_downloader.h>

#include "../common/peak_rss.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // argc must be 4: the program name and three arguments. A usage error returns 2, which sets it
    // apart from a failed download's 1.
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: ostrel-bench-download SERVER_URL CA_FILE PACKAGE_PATH\n");
        return 2;
    }
    // Every Qt message is dropped, so the output holds only the result line or the failure line.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // The certificates in CA_FILE join the process-wide default trust set, so the server they sign
    // verifies during the run.
    ssl.setCaCertificates(ssl.caCertificates() + QSslCertificate::fromPath(argv[2]));
    QSslConfiguration::setDefaultConfiguration(ssl);

    QNetworkAccessManager manager;
    AgentDownloader downloader(&manager, QString::fromLocal8Bit(argv[3]), "bench-device", nullptr);
    downloader.setServerUrl(QString::fromLocal8Bit(argv[1]));
    bool success = false;
    // The slot records the outcome and leaves the event loop, so app.exec() returns once the
    // download ends, whether it succeeded or failed.
    QObject::connect(&downloader, &AgentDownloader::downloadFinished, [&](bool ok) {
        success = ok;
        app.quit();
    });
    // User and system time are summed in ms. For example, 1.6 s of user time and 0.5 s of system
    // time give 1 s × 1000 plus 1,100,000 µs / 1000, that is 2100.
    const auto cpuMs = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    };
    const qint64 rssBefore = bench::statusKiB("VmRSS");
    const qint64 cpuBefore = cpuMs();
    // The peak is reset after the RSS baseline is read, so VmHWM then rises only with what the
    // transfer adds, and the reported growth is VmHWM minus rssBefore.
    bench::resetPeakRss();
    QElapsedTimer timer;
    timer.start();
    downloader.start();
    app.exec();
    const qint64 elapsedMs = timer.elapsed();
    if (!success)
    {
        std::fprintf(stderr, "download failed: %s\n", downloader.errorMessage().toUtf8().constData());
        return 1;
    }
    std::printf("ms=%lld cpu_ms=%lld rss_growth_kib=%lld\n", static_cast<long long>(elapsedMs),
        static_cast<long long>(cpuMs() - cpuBefore),
        static_cast<long long>(bench::statusKiB("VmHWM") - rssBefore));
    return 0;
}
