/*
 * Implements the "agent" script commands by reading the log files the agent writes into a records
 * folder beside its own folder, and by talking to the agent over HTTP on the loopback interface.
 * starts() turns the starts log into a list of ports, one per start; wait-starts polls the newest
 * port and control posts to it. requests() narrows the requests log to one path and drops the
 * host's own calls, and count and sent check what is left. A check that does not hold prints a
 * line through fail() and returns false, so HostSession counts it as one failed step.
 */
#include "agent_records.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <process_list.h>
#include <stored_zip.h>

namespace host {

namespace {

// Pause between polls, in milliseconds; it is also the event-processing slice while waiting for
// starts.
constexpr int kPollMs = 100;
// How long one request waits for an answer; after that the loop stops, the reply has no status and
// request() returns 0.
constexpr int kRequestTimeoutMs = 5000;
// Sent as User-Agent so that requests() can tell these requests apart from the plug-in's in the
// agent's request log.
constexpr const char kOwnUserAgent[] = "ostrel-host";

/** One request to the stand-in agent; the HTTP status, 0 without an answer. */
int request(const QString& method, const QString& url)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("User-Agent", kOwnUserAgent); //< Not counted as the plug-in's.
    QNetworkReply* reply = method == "POST" ? manager.post(request, QByteArray())
                                            : manager.get(request);
    // The local loop blocks this call until the reply finishes or the timeout fires, whichever
    // comes first, while events keep being processed.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kRequestTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Without an answer (timeout or refused connection) the status attribute is invalid and
    // toInt() gives 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status;
}

} // namespace

// The records folder is derived from the plug-in directory, so every instance built for the same
// directory reads the same logs; HostSession builds one per command and keeps nothing between
// commands.
AgentRecords::AgentRecords(QString pluginDir, QTextStream& out):
    m_pluginDir(std::move(pluginDir)),
    m_records(m_pluginDir + "/ostrel-agent-records"),
    m_out(out)
{
}

QString AgentRecords::help()
{
    return R"(  agent wait-starts N [S]  the stand-in agent has started N times and answers (S s)
  agent behave JSON        the stand-in agent's behaviour from now on
  agent control WHAT       POST /control/WHAT to it (crash, deaf, exit?code=N)
  agent stage-update       pack the installed agent as a package waiting to be installed
  agent count PATH N       it got N requests for PATH
  agent sent PATH FIELD [VALUE]   its last request for PATH had FIELD = VALUE in its body
  agent not-installed      the plug-in directory holds no agent folder
  agent none-running       no agent of the plug-in directory runs)";
}

// words[0] picks the command and rest is the whole text after "agent", used where the raw text
// matters. A known command with the wrong number of words falls through to the unknown-command
// error.
bool AgentRecords::execute(const QStringList& words, const QString& rest)
{
    const QString what = words.value(0);
    // The timeout defaults to 60 seconds when no third word is given.
    if (what == "wait-starts" && words.size() >= 2)
        return waitForStarts(words[1].toInt(), words.value(2, "60").toInt());
    if (what == "behave")
    {
        // rest.section(' ', 1) drops the word "behave" and keeps the JSON with its inner spaces,
        // which the split words would lose. The file is truncated, so each behave replaces the
        // previous behaviour, and the JSON is not checked here.
        QDir().mkpath(m_records);
        QFile file(m_records + "/agent-behaviour.json");
        return (file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(rest.section(' ', 1).toUtf8()) >= 0) || fail("cannot write behaviour");
    }
    if (what == "control" && words.size() == 2)
        return control(words[1]);
    if (what == "stage-update")
        return stageUpdate();
    // Only the plug-in's requests for exactly this path are counted; a non-numeric N compares as
    // 0.
    if (what == "count" && words.size() == 3)
    {
        const int count = requests(words[1]).size();
        return count == words[2].toInt()
            || fail(QString("%1 requested %2 times, expected %3").arg(words[1]).arg(count)
                .arg(words[2]));
    }
    // The words after FIELD are joined with single spaces, so runs of spaces collapse to one; with
    // no value, an empty text is expected.
    if (what == "sent" && words.size() >= 3)
        return sent(words[1], words[2], QStringList(words.mid(3)).join(' '));
    // Only checks whether the agent folder's path exists.
    if (what == "not-installed")
        return !QFileInfo::exists(m_pluginDir + "/ostrel-agent") || fail("an agent is installed");
    if (what == "none-running")
    {
        // Polls every kPollMs for up to five seconds, which gives an agent that is still shutting
        // down time to exit.
        for (int waited = 0; waited < 5000; waited += kPollMs)
        {
            if (test::processesUnder(m_pluginDir) == 0)
            {
                m_out << "no agent runs" << Qt::endl;
                return true;
            }
            QThread::msleep(kPollMs);
        }
        return fail("an agent process is still running");
    }
    return fail("unknown agent command: " + rest);
}

bool AgentRecords::stageUpdate()
{
    // Every file of the folder, as a Unix tool records an executable (mode 0755).
    QList<test::StoredEntry> entries;
    const QString folder = m_pluginDir + "/ostrel-agent";
    // Subfolders are walked too. Entry names keep the path relative to the folder, prefixed with
    // the folder's own name, so folder/bin/run is stored as ostrel-agent/bin/run and the package
    // unpacks to the same layout.
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fail("cannot read " + path);
        const QByteArray data = file.readAll();
        // Stored entries keep the data as it is, so the size field is the data's own length.
        entries << test::StoredEntry{"ostrel-agent" + path.mid(folder.size()), data,
            static_cast<quint64>(data.size()), 0100755};
    }
    // An empty or missing folder fails instead of staging an empty package; the package goes into
    // the plug-in directory.
    if (entries.isEmpty() || !test::writeStoredZip(m_pluginDir + "/agent_download.zip", entries))
        return fail("cannot stage an update");
    m_out << "update staged: " << entries.size() << " files" << Qt::endl;
    return true;
}

bool AgentRecords::waitForStarts(int count, int seconds)
{
    QElapsedTimer timer;
    timer.start();
    // seconds * 1000LL keeps the product in 64 bits.
    while (timer.elapsed() < seconds * 1000LL)
    {
        const QList<int> ports = starts();
        // Enough starts is not enough on its own: the newest start must also answer 200 on its
        // status path, so the loop keeps waiting for a start that does not answer yet.
        if (ports.size() >= count
            && request("GET", QString("http://127.0.0.1:%1/agent/status").arg(ports.last())) == 200)
        {
            m_out << "agent started " << ports.size() << " times, now on port " << ports.last()
                  << Qt::endl;
            return true;
        }
        // Events are processed between polls so that the host's own sockets and timers keep
        // working while the script waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, kPollMs);
        QThread::msleep(kPollMs);
    }
    return fail(QString("agent not started %1 times").arg(count));
}

bool AgentRecords::control(const QString& what)
{
    // Only the newest start's port is addressed; if the agent has never started, the step fails at
    // once.
    const QList<int> ports = starts();
    if (ports.isEmpty())
        return fail("the agent has never started");
    // The agent may end before it answers: that is what some controls ask for.
    request("POST", QString("http://127.0.0.1:%1/control/%2").arg(ports.last()).arg(what));
    return true;
}

bool AgentRecords::sent(const QString& path, const QString& field, const QString& value)
{
    const QList<QJsonObject> got = requests(path);
    if (got.isEmpty())
        return fail(path + " was never requested");
    // Each log entry holds the request body as a JSON string, which is parsed again here; a body
    // that is not a JSON object reads as empty, so every field is missing.
    const QJsonObject body =
        QJsonDocument::fromJson(got.last().value("body").toString().toUtf8()).object();
    const QJsonValue raw = body.value(field);
    // Numbers are compared through QString::number, so 8080 matches "8080" and 1.5 matches "1.5";
    // booleans and nested values read as empty text.
    const QString actual = raw.isDouble() ? QString::number(raw.toDouble()) : raw.toString();
    // contains() is checked too, so a missing field fails even when the expected value is empty.
    if (!body.contains(field) || actual != value)
        return fail(QString("%1 sent %2 = \"%3\", expected \"%4\"").arg(path, field, actual, value));
    m_out << path << " sent " << field << " as expected" << Qt::endl;
    return true;
}

QList<int> AgentRecords::starts() const
{
    QList<int> ports;
    // One port per line and one line per start, oldest first; blank lines are skipped and a
    // missing log gives an empty list.
    for (const QByteArray& line: read("agent-starts.log").split('\n'))
    {
        if (!line.trimmed().isEmpty())
            ports << line.trimmed().toInt();
    }
    return ports;
}

QList<QJsonObject> AgentRecords::requests(const QString& path) const
{
    QList<QJsonObject> result;
    for (const QByteArray& line: read("agent-requests.log").split('\n'))
    {
        // Each line is one JSON object; a line that does not parse gives an empty object, whose
        // empty path matches no non-empty path.
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        // The host's own requests (these commands, and bench's curl) are none of the plug-in's.
        const QString userAgent = entry.value("headers").toObject().value("user-agent").toString();
        if (entry.value("path").toString() == path && userAgent != kOwnUserAgent
            && !userAgent.startsWith("curl/"))
        {
            result << entry;
        }
    }
    return result;
}

QByteArray AgentRecords::read(const QString& name) const
{
    QFile file(m_records + "/" + name);
    // A missing or unreadable file reads as empty, so callers see no starts or no requests instead
    // of an error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Unlike HostSession::fail this counts nothing; the session counts the step once when execute
// returns false.
bool AgentRecords::fail(const QString& message)
{
    m_out << "error: " << message << Qt::endl;
    return false;
}

} // namespace host
