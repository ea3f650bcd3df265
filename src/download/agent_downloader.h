#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

#include "package_transfer.h"

class QFile;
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
 * reserve. Lives on the agent handler's worker thread; reports exactly once through
 * downloadFinished().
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
    void track(QNetworkReply* reply);
    /** Sends a login or signed-URL request whose reply goes on to nextStep. */
    void chain(QNetworkReply* reply, void (AgentDownloader::*nextStep)());
    /** Logs a failed step and starts the next attempt with message + the network code. */
    void failStep(QNetworkReply* reply, const char* logText, const QString& message);
    void retry(const QString& message);
    void finish(bool success);
    QString tlsProblemPrefix() const;
    void onPackageTransferred(const PackageTransfer::Outcome& outcome);
    bool movePartFileIntoPlace();
    void discardPartFile();

    QNetworkAccessManager* m_manager;
    const QString m_packagePath;
    const QString m_deviceId;
    QFile* m_partFile = nullptr;
    QString m_errorMessage;
    int m_attempts = 0;
    QNetworkReply* m_currentReply = nullptr;
    QTimer* m_timer;
    QString m_serverUrl;
    QString m_accessToken;
    QString m_tlsProblem; //< First certificate error of the current request, if any.
    PackageTransfer* m_transfer = nullptr;
    bool m_finished = false;
};
