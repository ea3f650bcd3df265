#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "process_list.h"
#include "tree_fingerprint.h"
#include "zip_builder.h"

namespace test {

/**
 * A plug-in directory for an agent handler (base()), with the stand-in agent (AGENT_PATH)
 * installed in it on request, and readers of what that agent recorded: the stand-in keeps its
 * records beside its folder, in ostrel-agent-records, so that they outlive an update.
 */
class AgentSandbox
{
public:
    /** name: the directory's own name, for the rules that depend on it; where: the directory
     * to make it in (the system's temporary directory when empty). */
    explicit AgentSandbox(const QString& name = "plugin", const QString& where = {}):
        m_dir(where.isEmpty() ? QDir::tempPath() + "/sandbox-XXXXXX" : where + "/sandbox-XXXXXX"),
        m_base(m_dir.path() + "/" + name)
    {
        QDir().mkpath(m_base);
    }

    /** Whatever of its own a failed test left running goes with it, so that nothing outlives
     * the test run (and holds a Wine prefix, and the runner waiting on it, open). */
    ~AgentSandbox() { endProcessesUnder(m_dir.path()); }

    QString base() const { return m_base; }
    /** The directory that holds base(), for neighbours of the plug-in directory. */
    QString parent() const { return m_dir.path(); }
    QString agentDir() const { return base() + "/ostrel-agent"; }
    QString recordsDir() const { return base() + "/ostrel-agent-records"; }

    /** The agent executable's name: with ".exe" on Windows. */
    static QString agentFileName() { return QFileInfo(AGENT_PATH).fileName(); }
    QString agentPath() const { return agentDir() + "/" + agentFileName(); }

    void install() const
    {
        QDir().mkpath(agentDir());
        QFile::copy(AGENT_PATH, agentPath());
    }

    /** The stand-in agent as the package's agent executable, mode 0755. */
    static ZipEntry agentEntry()
    {
        QFile agent(AGENT_PATH);
        agent.open(QIODevice::ReadOnly);
        return {"ostrel-agent/" + agentFileName(), agent.readAll(), ZipEntry::File, 0755};
    }

    /** Writes a ZIP holding ostrel-agent/ostrel-agent and extra entries to path. */
    static bool makePackage(const QString& path, const QList<ZipEntry>& extra = {})
    {
        return writeZip(path, QList<ZipEntry>{agentEntry()} + extra);
    }

    void behave(const QByteArray& json) const { write("agent-behaviour.json", json); }

    QList<QJsonObject> requests(const QString& path = {}) const
    {
        QList<QJsonObject> result;
        for (const QByteArray& line: read("agent-requests.log").split('\n'))
        {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (!entry.isEmpty() && (path.isEmpty() || entry.value("path").toString() == path))
                result << entry;
        }
        return result;
    }

    /** What the agent noted besides requests and starts, a line each. */
    QList<QByteArray> events() const { return read("agent-events.log").split('\n'); }

    /** The ports of every start of the agent, oldest first. */
    QList<int> starts() const
    {
        QList<int> ports;
        for (const QByteArray& line: read("agent-starts.log").split('\n'))
        {
            if (!line.isEmpty())
                ports << line.toInt();
        }
        return ports;
    }

    /**
     * POSTs /control/<what> to the agent's latest port; true when it answered 200. An agent
     * notes its start before it listens, so a refused connection is tried again for 5 s.
     */
    bool control(const QString& what) const
    {
        QElapsedTimer clock;
        clock.start();
        for (;;)
        {
            const QNetworkReply::NetworkError error = postControl(what);
            if (error != QNetworkReply::ConnectionRefusedError || clock.hasExpired(5000))
                return error == QNetworkReply::NoError;
            QThread::msleep(20);
        }
    }

    /** The plug-in's log of the agent's output: the current file, then the older ones. */
    QString logFolder() const { return base() + "/ostrel-agent-log"; }

    /** Live processes whose executable lies in this sandbox (a test's own agents only). */
    int runningAgents() const { return processesUnder(m_dir.path()); }

private:
    /** One POST of /control/<what>: NoError when the agent answered 200. */
    QNetworkReply::NetworkError postControl(const QString& what) const
    {
        const QList<int> ports = starts();
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.post(QNetworkRequest(QUrl(
            QString("http://127.0.0.1:%1/control/%2").arg(ports.value(ports.size() - 1)).arg(what))),
            QByteArray());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::NoError
            && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) != 200)
        {
            error = QNetworkReply::UnknownContentError;
        }
        if (!reply->isFinished())
            error = QNetworkReply::TimeoutError;
        delete reply;
        return error;
    }

    QByteArray read(const QString& name) const
    {
        QFile file(recordsDir() + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void write(const QString& name, const QByteArray& data) const
    {
        QDir().mkpath(recordsDir());
        QFile file(recordsDir() + "/" + name);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(data);
    }

    QTemporaryDir m_dir;
    QString m_base;
};

} // namespace test
