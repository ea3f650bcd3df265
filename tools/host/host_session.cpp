/*
 * Runs a script one line at a time against a loaded plug-in library: execute() splits each line
 * into a command and its words and dispatches it, and every failed step prints an error and raises
 * the failure count. The session holds the plug-in, its utility object, one main engine, any
 * further engines, and a settings page built from the manifest model and rewritten by each
 * settings response. Order matters: load comes before manifest or engine, an engine before press,
 * apply or an active set, and unload releases everything before it reports leaks on both sides.
 */
#include "host_session.h"

#include "agent_records.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>

namespace host {

namespace {

// Reads a string the plug-in handed over and releases it, so callers never touch it again; null
// gives an empty text.
QString takeText(const hostsdk::IString* string)
{
    if (!string)
        return {};
    const QString text = QString::fromUtf8(string->str());
    string->releaseRef();
    return text;
}

QString indent(const QString& text)
{
    // Indents every line by two spaces, so "a\nb" becomes "  a\n  b".
    return "  " + QString(text).replace("\n", "\n  ");
}

} // namespace

HostSession::HostSession(Options options, QTextStream& out):
    m_options(std::move(options)), m_out(out)
{
}

// A session that still holds a library unloads it when destroyed, which also prints the leak
// report.
HostSession::~HostSession()
{
    if (m_library.isLoaded())
        unload();
}

QString HostSession::help()
{
    return R"(Commands:
  load PATH            load a plug-in library and create the plug-in
  manifest             print the plug-in manifest; its settings model becomes the page
  engine               obtain an engine (the utility object reports --home and --device-id)
  engine another       obtain one more engine, held until unload (commands use the first)
  show                 print the settings page as an admin sees it
  set NAME VALUE       change a field; an active box asks the plug-in at once
  store NAME VALUE     change a stored value without asking the plug-in
  press NAME           press a button of the page
  apply                send the page's values to the engine
  values               print the values the host stores
  release              release the engine
  unload               release the plug-in, unload the library, report leaked objects
  sleep MS             wait, processing events
  listen PORT          listen on that TCP port (0.0.0.0), as a media server serves its clients
  announce [PORT]      announce this media server (its device id and the port it listens on,
                       or PORT) on the discovery group, as media servers do
  shell COMMAND        run a shell command (Linux)
)" + AgentRecords::help() + R"(
  echo TEXT            print a line
  expect page|message|error TEXT   the last page/message/error holds TEXT
  expect no-page TEXT  the page does not hold TEXT
  expect value NAME VALUE          the host stores VALUE for NAME
  expect stored NAME TEXT          the stored value of NAME holds TEXT
  expect not-stored NAME TEXT      the stored value of NAME does not hold TEXT
  expect response TEXT             the last response summary holds TEXT
  expect model TEXT                the last settings model text holds TEXT
  (in expected texts, \n stands for a line break)
  bench press NAME N | get URL N | obtain N | cycles N | idle MS
                       measure (used by bench/run)
  help, quit)";
}

// Returns the line as it may be echoed, with secrets masked: "agent sent /auth adminPassword x"
// becomes "agent sent /auth adminPassword ********".
QString HostSession::displayed(const QString& line) const
{
    const QStringList words = line.trimmed().split(' ', Qt::SkipEmptyParts);
    // Masking depends on the page knowing the item type, so before the manifest is loaded a set
    // line is echoed as typed.
    if (words.size() >= 3 && words[0] == "set" && m_page.itemType(words[1]) == "PasswordField")
        return "set " + words[1] + " ********";
    // What the agent was sent as a password is a password too.
    if (words.size() >= 5 && words[0] == "agent" && words[1] == "sent"
        && words[3].endsWith("password", Qt::CaseInsensitive))
    {
        return QStringList(words.mid(0, 4)).join(' ') + " ********";
    }
    return line.trimmed();
}

// Every failure is counted here; returning false lets callers pass it straight back.
bool HostSession::fail(const QString& message)
{
    m_out << "error: " << message << Qt::endl;
    ++m_failures;
    return false;
}

// Blank lines and lines starting with # succeed without doing anything.
bool HostSession::execute(const QString& rawLine)
{
    const QString line = rawLine.trimmed();
    if (line.isEmpty() || line.startsWith('#'))
        return true;
    // command is the first word; rest keeps the remaining text with its inner spacing for commands
    // whose argument may hold spaces.
    const QString command = line.section(' ', 0, 0);
    const QString rest = line.section(' ', 1).trimmed();
    const QStringList words = rest.split(' ', Qt::SkipEmptyParts);

    if (command == "load") return load(rest);
    if (command == "manifest") return showManifest();
    if (command == "engine") return words.value(0) == "another" ? obtainAnotherEngine()
                                                                 : obtainEngine();
    if (command == "show") { showPage(); return true; }
    // The value is everything after the name, so it may contain spaces and may be empty.
    if (command == "set" && !words.isEmpty())
        return setValue(words[0], rest.section(' ', 1).trimmed());
    if (command == "store" && !words.isEmpty())
    {
        m_page.setStoredValue(words[0], rest.section(' ', 1).trimmed());
        return true;
    }
    // press takes exactly one word; any other form falls through to the unknown-command error.
    if (command == "press" && words.size() == 1) return changeActiveSetting(words[0]);
    if (command == "apply") return apply();
    if (command == "release") { releaseEngine(); return true; }
    if (command == "unload") return unload();
    if (command == "expect") return expect(words);
    if (command == "bench") return bench(words);
    if (command == "echo") { m_out << rest << Qt::endl; return true; }
    if (command == "help") { m_out << help() << Qt::endl; return true; }
    if (command == "quit" || command == "exit") { m_quit = true; return true; }
    if (command == "values")
    {
        for (auto it = m_page.storedValues().begin(); it != m_page.storedValues().end(); ++it)
            m_out << "  " << it.key() << " = " << it.value() << Qt::endl;
        return true;
    }
    if (command == "listen" && words.size() == 1) return listen(words[0].toInt());
    if (command == "announce") return announce(words.value(0).toInt());
    // Waits rest milliseconds while processing events in slices of up to 50 ms, so the plug-in's
    // timers and sockets keep running; a non-numeric argument does not wait at all.
    if (command == "sleep")
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < rest.toInt())
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        return true;
    }
    if (command == "agent")
    {
        // Agent commands look in the --home directory; a failing step prints its own reason first
        // and is then counted once here.
        if (!AgentRecords(m_options.homeDir, m_out).execute(words, rest))
            return fail("agent step failed: " + rest);
        return true;
    }
    if (command == "shell")
    {
        // Any non-zero result, including a shell that cannot start, fails the step.
        const int code = QProcess::execute("/bin/sh", {"-c", rest});
        return code == 0 || fail(QString("shell command exited with %1: %2").arg(code).arg(rest));
    }
    return fail("unknown command: " + line + " (try 'help')");
}

bool HostSession::expect(const QStringList& words)
{
    if (words.size() < 2)
        return fail("expect needs a kind and a text");
    const QString kind = words[0];
    // For the text kinds, every word after the kind is joined, and \n becomes a line break.
    const QString text = QStringList(words.mid(1)).join(' ').replace("\\n", "\n");
    // For the value kinds, words[1] is the name and the words after it are the expected text.
    const QString named = m_page.storedValues().value(words[1]); //< For the value kinds.
    // In "expect value port 8080", named is the stored value of port and rest is "8080"; value
    // needs an exact match, while stored and not-stored look for a substring.
    const QString rest = QStringList(words.mid(2)).join(' ');
    bool holds = false;
    if (kind == "page") holds = m_page.render().contains(text);
    else if (kind == "no-page") holds = !m_page.render().contains(text);
    else if (kind == "message") holds = m_lastMessage.contains(text);
    else if (kind == "error") holds = m_lastError.contains(text);
    else if (kind == "response") holds = m_lastResponse.contains(text);
    else if (kind == "model") holds = m_lastModel.contains(text);
    else if (kind == "value") holds = named == rest;
    else if (kind == "stored") holds = named.contains(rest);
    else if (kind == "not-stored") holds = !named.contains(rest);
    else
        return fail("unknown expectation: " + kind);
    if (!holds)
        return fail("expectation not met: " + words.join(' '));
    m_out << "expected: " << words.join(' ') << Qt::endl;
    return true;
}

bool HostSession::load(const QString& path)
{
    // Only one library at a time; unload first to load another.
    if (m_library.isLoaded())
        return fail("a plug-in is loaded already");
    QString error;
    if (!m_library.load(path, &error))
        return fail(error);
    m_libraryPath = path;
    // The context gets its name and a registry before the plug-in is created, so the plug-in's
    // first objects are already reported. The registry is allocated here and handed over, and the
    // session never deletes it.
    m_library.nxLibContext()->setName(m_options.libName.toUtf8().constData());
    m_library.nxLibContext()->setRefCountableRegistry(new Registry());
    // The entry point returns an IRefCountable, which is cast to IPlugin without any query.
    m_plugin = static_cast<hostsdk::IPlugin*>(m_library.createNxPlugin());
    if (!m_plugin)
        return fail("createNxPlugin returned null");
    // The session keeps the utility object's initial reference and releases it at unload.
    m_utility = new UtilityProvider(m_options.homeDir.toStdString(),
        m_options.deviceId.toStdString());
    m_plugin->setUtilityProvider(m_utility);
    m_out << "loaded " << path << " (SDK " << m_library.nxSdkVersion() << ")" << Qt::endl;
    return true;
}

bool HostSession::showManifest()
{
    if (!m_plugin)
        return fail("no plug-in loaded");
    hostsdk::Result<const hostsdk::IString*> result;
    m_plugin->getManifest(&result);
    const QString manifest = takeText(result.value);
    m_out << "plug-in manifest:\n" << manifest << Qt::endl;
    // A manifest that is not a JSON object is printed and fails; a missing or non-object
    // engineSettingsModel leaves the page as it was.
    const QJsonObject object = QJsonDocument::fromJson(manifest.toUtf8()).object();
    if (object.isEmpty())
        return fail("the manifest is not a JSON object");
    const QJsonValue model = object.value("engineSettingsModel");
    if (model.isObject())
        m_page.setModel(QJsonDocument(model.toObject()).toJson());
    return true;
}

bool HostSession::obtainEngine()
{
    if (!m_plugin)
        return fail("no plug-in loaded");
    // Only one main engine is allowed; "engine another" obtains more.
    if (m_engine)
        return fail("an engine exists already");
    hostsdk::Result<hostsdk::IEngine*> result;
    m_plugin->obtainEngine(&result);
    // On failure only the error message is taken and result.value is ignored.
    if (result.error.code != 0)
        return fail("obtainEngine failed: " + takeText(result.error.message));
    // The session holds the engine's reference until release or unload.
    m_engine = result.value;
    m_out << "engine obtained" << Qt::endl;
    return true;
}

bool HostSession::listen(int port)
{
    // Replaces, and so closes, any earlier listener; port 0 lets the system choose, and the port
    // actually bound is printed.
    m_listener = std::make_unique<QTcpServer>();
    if (!m_listener->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port)))
        return fail("cannot listen on port " + QString::number(port));
    m_out << "listening on port " << m_listener->serverPort() << Qt::endl;
    return true;
}

bool HostSession::announce(int port)
{
    // An explicit port wins, then the listener's port, else 0 when nothing listens; after a listen
    // that bound 40123, a bare announce sends 40123.
    const int announced = port != 0 ? port : m_listener ? m_listener->serverPort() : 0;
    // A compact one-line JSON datagram with the device id, the port and a fixed name goes to a
    // fixed multicast group and port; a short write fails the step.
    const QByteArray datagram = QJsonDocument(QJsonObject{{"id", m_options.deviceId},
        {"port", announced}, {"name", "stand-in media server"}}).toJson(QJsonDocument::Compact);
    QUdpSocket socket;
    if (socket.writeDatagram(datagram, QHostAddress("239.255.11.11"), 5008) != datagram.size())
        return fail("cannot announce: " + socket.errorString());
    m_out << "announced port " << announced << Qt::endl;
    return true;
}

bool HostSession::obtainAnotherEngine()
{
    if (!m_plugin)
        return fail("no plug-in loaded");
    hostsdk::Result<hostsdk::IEngine*> result;
    m_plugin->obtainEngine(&result);
    if (result.error.code != 0)
        return fail("obtainEngine failed: " + takeText(result.error.message));
    // Further engines are only held so they can be released with the first; no command uses them.
    m_otherEngines.push_back(result.value);
    m_out << "another engine obtained" << Qt::endl;
    return true;
}

// Builds a new map of the page's values on every call, with one reference that whoever holds the
// map has to release.
hostsdk::IStringMap* HostSession::valuesMap() const
{
    std::map<std::string, std::string> items;
    const QMap<QString, QString> values = m_page.values();
    for (auto it = values.begin(); it != values.end(); ++it)
        items[it.key().toStdString()] = it.value().toStdString();
    return new HostStringMap(items);
}

// Copies the returned values into the page, prints errors and installs a returned model;
// m_lastResponse then reads like "values=a,b model=set", or "settings=none" for a null response.
void HostSession::takeSettingsResponse(const hostsdk::ISettingsResponse* response)
{
    // Cleared first, so that "expect model" only sees this response's model.
    m_lastModel.clear();
    if (!response)
    {
        m_lastResponse = "settings=none";
        return;
    }
    QStringList changed;
    if (hostsdk::IStringMap* values = response->values())
    {
        for (int i = 0; i < values->count(); ++i)
        {
            // Each returned value overwrites the stored one, and its key joins the changed list.
            m_page.setStoredValue(values->key(i), values->value(i));
            changed << values->key(i);
        }
        values->releaseRef();
    }
    if (hostsdk::IStringMap* errors = response->errors())
    {
        for (int i = 0; i < errors->count(); ++i)
            m_out << "setting error: " << errors->key(i) << ": " << errors->value(i) << Qt::endl;
        errors->releaseRef();
    }
    // model() gives a new reference that takeText releases; an empty model leaves the page
    // unchanged.
    const QString model = takeText(response->model());
    m_lastModel = model;
    m_lastResponse = QString("values=%1 model=%2")
        .arg(changed.isEmpty() ? "none" : changed.join(','), model.isEmpty() ? "none" : "set");
    m_out << "response: " << m_lastResponse << Qt::endl;
    // A model that is not a JSON object is counted as a failure, but the response is still handled
    // to the end.
    if (!model.isEmpty() && !m_page.setModel(model))
        fail("the settings model is not a JSON object: " + model);
}

bool HostSession::apply()
{
    if (!m_engine)
        return fail("no engine");
    hostsdk::IStringMap* settings = valuesMap();
    hostsdk::Result<const hostsdk::ISettingsResponse*> result;
    m_out << "applying..." << Qt::endl;
    m_engine->doSetSettings(&result, settings);
    // The session's reference to the map is released right after the call; the plug-in has to add
    // its own to keep the map.
    settings->releaseRef();
    m_lastError.clear();
    // A plug-in error is printed and kept for "expect error", but the step still succeeds so that
    // a script can check the error text.
    if (result.error.code != 0)
    {
        m_lastError = takeText(result.error.message);
        m_out << "apply failed (" << result.error.code << "): " << m_lastError << Qt::endl;
        return true;
    }
    takeSettingsResponse(result.value);
    // Released once its contents have been copied into the page.
    if (result.value)
        result.value->releaseRef();
    showPage();
    return true;
}

bool HostSession::setValue(const QString& name, const QString& value)
{
    m_page.setStoredValue(name, value);
    // Only a check box marked active asks the engine at once; other fields only change the stored
    // value, which apply sends later.
    if (m_engine && m_page.itemType(name) == "CheckBox" && m_page.isActive(name))
        return changeActiveSetting(name);
    return true;
}

bool HostSession::changeActiveSetting(const QString& name)
{
    if (!m_engine)
        return fail("no engine");
    // The action owns the values map, and releasing the action right after the call frees both
    // unless the plug-in kept a reference.
    auto* action = new ActiveSettingChangedAction(name.toStdString(), valuesMap());
    hostsdk::Result<const hostsdk::IActiveSettingChangedResponse*> result;
    m_engine->doGetSettingsOnActiveSettingChange(&result, action);
    action->releaseRef();
    if (result.error.code != 0)
        return fail("active setting change failed: " + takeText(result.error.message));
    if (!result.value)
        return fail("active setting change gave no response");
    // Both parts of the response are optional; each part present is read and then released.
    hostsdk::IActionResponse* actionResponse = result.value->actionResponse();
    if (actionResponse)
    {
        showMessage(QString::fromUtf8(actionResponse->messageToUser()));
        actionResponse->releaseRef();
    }
    hostsdk::ISettingsResponse* settings = result.value->settingsResponse();
    takeSettingsResponse(settings);
    if (settings)
        settings->releaseRef();
    // The summary is prefixed with whether an action response came, for example "action=set
    // values=none model=set".
    m_lastResponse = QString("action=%1 %2")
        .arg(actionResponse ? "set" : "none", m_lastResponse);
    result.value->releaseRef();
    showPage();
    return true;
}

void HostSession::showMessage(const QString& message)
{
    m_lastMessage = message;
    if (!message.isEmpty())
        m_out << "message to the user:\n" << indent(message) << Qt::endl;
}

void HostSession::showPage()
{
    m_out << "settings page:\n" << m_page.render() << Qt::endl;
}

void HostSession::processDeferredDeletions()
{
    // Runs pending deferred deletions now, so Qt objects scheduled for deletion are gone before
    // the counts are read or the library is unloaded.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void HostSession::releaseEngine()
{
    // The further engines go first, and they are cleared even when there is no main engine.
    for (hostsdk::IEngine* other: m_otherEngines)
        other->releaseRef();
    m_otherEngines.clear();
    if (!m_engine)
        return;
    m_engine->releaseRef();
    m_engine = nullptr;
    processDeferredDeletions();
    m_out << "engine released" << Qt::endl;
}

bool HostSession::unload()
{
    // The order matters: engines, then the plug-in, then the utility object, then pending
    // deletions, and only then the library, whose code the released objects still need.
    releaseEngine();
    if (m_plugin)
        m_plugin->releaseRef();
    m_plugin = nullptr;
    if (m_utility)
        m_utility->releaseRef();
    m_utility = nullptr;
    processDeferredDeletions();
    m_library.unload();

    // Leaks are counted on both sides: plug-in objects reported as created but never destroyed,
    // and host objects still alive.
    RegistryLedger& ledger = registryLedger();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    const int leaked = static_cast<int>(ledger.live.size());
    m_out << "unloaded: " << ledger.created << " objects created, " << ledger.destroyed
          << " destroyed, " << leaked << " leaked; host objects still held: "
          << liveHostObjects() << Qt::endl;
    // Any leak fails the step, even though the library has already been unloaded.
    if (leaked != 0 || liveHostObjects() != 0)
        return fail("objects leaked");
    return true;
}

} // namespace host
