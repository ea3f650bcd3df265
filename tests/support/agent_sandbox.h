#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace test {

/**
 * A base directory for an agent handler, with the stand-in agent (AGENT_PATH) installed in it
 * on request, and readers of what that agent recorded beside itself.
 */
class AgentSandbox
{
public:
    QString base() const { return m_dir.path(); }
    QString agentDir() const { return base() + "/ostrel-agent"; }

    void install() const
    {
        QDir().mkpath(agentDir());
        QFile::copy(AGENT_PATH, agentDir() + "/ostrel-agent");
    }

    /** Writes a ZIP holding ostrel-agent/ostrel-agent to path, as the download server serves. */
    void makePackage(const QString& path) const
    {
        QTemporaryDir staging;
        QDir().mkpath(staging.path() + "/ostrel-agent");
        QFile::copy(AGENT_PATH, staging.path() + "/ostrel-agent/ostrel-agent");
        QProcess zip;
        zip.setWorkingDirectory(staging.path());
        zip.start("zip", {"-qr", path, "ostrel-agent"});
        zip.waitForFinished();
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

    /** POSTs /control/<what> to the agent's latest port. */
    bool control(const QString& what) const
    {
        const QList<int> ports = starts();
        const QString url = QString("http://127.0.0.1:%1/control/%2")
            .arg(ports.value(ports.size() - 1)).arg(what);
        return QProcess::execute("curl", {"-sf", "-X", "POST", "-d", "", url}) == 0;
    }

    /** Processes named like the agent, anywhere on the machine. */
    static int runningAgents()
    {
        int count = 0;
        for (const QString& pid: QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        {
            QFile comm("/proc/" + pid + "/comm");
            QFile stat("/proc/" + pid + "/stat");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ostrel-agent"
                && stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z "))
            {
                ++count;
            }
        }
        return count;
    }

private:
    QByteArray read(const QString& name) const
    {
        QFile file(agentDir() + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void write(const QString& name, const QByteArray& data) const
    {
        QDir().mkpath(agentDir());
        QFile file(agentDir() + "/" + name);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(data);
    }

    QTemporaryDir m_dir;
};

} // namespace test
