#pragma once

#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

namespace test {

/** Why this test program has no stand-in download server at all, or null. */
inline const char* downloadServerMissing()
{
#if !defined(DOWNLOAD_SERVER_PATH)
    return "the stand-in download server is a Linux program; the journey downloads under Wine";
#else
    return nullptr;
#endif
}

/**
 * Why the plug-in cannot reach a stand-in download server in this build, or null: besides a
 * missing server, a download URL of the build that is not https://localhost:PORT (the
 * production one, say) leads elsewhere. Tests that download through the handler skip then.
 */
inline const char* downloadServerUnavailable()
{
    if (const char* why = downloadServerMissing())
        return why;
    return DOWNLOAD_SERVER_PORT == 0 ? "the build's download URL is not a loopback stand-in "
        "(configure with -DOSTREL_DOWNLOAD_SERVER_URL=https://localhost:PORT)" : nullptr;
}

/** Makes a test CA and server certificates in certDir and makes Qt trust the CA: whatever the
 * build's URL, tests start servers of their own on free ports. */
inline bool trustTestCertificates(const QString& certDir)
{
    if (downloadServerMissing())
        return true; //< Nothing to trust.
    if (QProcess::execute(CERT_SCRIPT, {certDir}) != 0)
        return false;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(ssl.caCertificates() + QSslCertificate::fromPath(certDir + "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(ssl);
    return true;
}

/** The stand-in download server, running for the life of the object. */
class DownloadServer
{
public:
    /** extra: further options (--package-size N, --fill FILE:BYTES:AFTER). */
    DownloadServer(const QString& certDir, const QString& package, const QString& fault = "none",
        bool trusted = true, int wantedPort = 0, const QStringList& extra = {}):
        DownloadServer(certDir + (trusted ? "/server" : "/untrusted"), package, fault, wantedPort,
            extra)
    {
    }

    /** certificate: the path of the server's certificate and key without ".pem" and ".key". */
    DownloadServer(const QString& certificate, const QString& package, const QString& fault,
        int wantedPort, const QStringList& extra)
    {
        QStringList args = QStringList{"--cert", certificate + ".pem", "--key",
            certificate + ".key", "--package", package, "--fault", fault} + extra;
        if (wantedPort != 0)
            args << "--port" << QString::number(wantedPort);
#if defined(DOWNLOAD_SERVER_PATH)
        m_process.start(DOWNLOAD_SERVER_PATH, args);
#endif
        m_process.waitForStarted();
        while (m_process.waitForReadyRead(5000))
        {
            const QByteArray line = m_process.readLine();
            if (line.startsWith("listening on "))
            {
                port = line.mid(13).trimmed().toInt();
                break;
            }
        }
    }
    ~DownloadServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    /** The package bytes the server has sent so far, over all its answers. */
    qint64 sent()
    {
        QProcess ask;
        ask.start("curl", {"-sk", QString("https://127.0.0.1:%1/control/sent").arg(port)});
        ask.waitForFinished(10000);
        return ask.readAllStandardOutput().trimmed().toLongLong();
    }

    /** Login requests received so far. */
    int loginRequests() { return output().count("request POST /api/v2/auth/login"); }

    /** Everything the server has printed so far: a line per request, and what it noticed. */
    QByteArray output()
    {
        m_process.waitForReadyRead(100);
        m_output += m_process.readAll();
        return m_output;
    }

    int port = 0;

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace test
