#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <memory>

#include "package_transfer.h"

class InstallProgress;
class PartFile;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;
class QUrl;

/**
 * Fetches the agent package: log in, get a signed URL for this media server, stream the ZIP
 * into packagePath + ".tmp" and rename it into place. Up to three attempts with pauses of 0, 2
 * and 4 s. The login and URL answers are held to 1 MiB and to the server's own origin; the
 * package comes only over https (PackageTransfer), and only while the disk keeps its free-space
 * reserve. A transfer that breaks keeps what it fetched (PartFile): the next attempt logs in and
 * asks for a signed URL again, then only for the rest, so that a broken link costs the rest and
 * not the whole; so does a download that the end of the host broke off, at the next start.
 * Lives on the agent handler's worker thread; reports exactly once through downloadFinished().
 */
class AgentDownloader: public QObject
{
    Q_OBJECT

public:
    AgentDownloader(QNetworkAccessManager* manager, QString packagePath, QString deviceId,
        QObject* parent);
    /** Stops a package transfer under way before the part file goes. */
    ~AgentDownloader() override;

    /** Begins an attempt or, with the attempts used up, reports failure. Blocks for the pause. */
    void start();
    /** The user-facing reason of the last failure; empty after success. */
    QString errorMessage() const { return m_errorMessage; }

    /** The download server's base URL; the build's setting unless a test changes it. */
    void setServerUrl(const QString& url) { m_serverUrl = url; }
    /** Who hears how far the package is; none by default. */
    void setProgress(InstallProgress* progress) { m_progress = progress; }

    /** Whether a download broken off earlier waits to go on at packagePath. */
    static bool hasResumablePart(const QString& packagePath);

signals:
    void downloadFinished(bool success);

private slots:
    void login();
    void getSignedUrl();
    void download();
    void onTimeout();
    void onSslErrors(QList<QSslError> errors);

private:
    static QNetworkRequest serverRequest(const QUrl& url);
    QNetworkReply* takeFinishedReply();
    /** Starts the next attempt when the reply was aborted for its size; true if so. */
    bool failIfTooLarge(QNetworkReply* reply, const QString& message);
    bool openPartFile();
    void startTransfer(const QUrl& url);
    void track(QNetworkReply* reply);
    /** Sends a login or signed-URL request whose reply goes on to nextStep. */
    void chain(QNetworkReply* reply, void (AgentDownloader::*nextStep)());
    /** Logs a failed step and starts the next attempt with message + the network code. */
    void failStep(QNetworkReply* reply, const char* logText, const QString& message);
    void retry(const QString& message);
    void finish(bool success);
    QString tlsProblemPrefix() const;
    void onPackageTransferred(const PackageTransfer::Outcome& outcome);
    /** Ends the download: the package does not fit the disk (reason says why). */
    void endForWantOfSpace(const QString& reason);
    /** Tries again after a transfer that broke, keeping what came where it can go on from. */
    void retryAfterBreak(const PackageTransfer::Outcome& outcome);
    bool movePartFileIntoPlace();

    QNetworkAccessManager* m_manager;
    const QString m_packagePath;
    const QString m_deviceId;
    std::unique_ptr<PartFile> m_part;
    QString m_errorMessage;
    int m_attempts = 0;
    QNetworkReply* m_currentReply = nullptr;
    QTimer* m_timer;
    QString m_serverUrl;
    QString m_accessToken;
    QUrl m_packageUrl; //< The signed URL of the current attempt.
    QString m_tlsProblem; //< First certificate error of the current request, if any.
    PackageTransfer* m_transfer = nullptr;
    InstallProgress* m_progress = nullptr;
    bool m_startedOver = false; //< What a part held was given up once in this download.
    bool m_finished = false;
};
