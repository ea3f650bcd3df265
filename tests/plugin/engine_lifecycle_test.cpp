/*
 * Drives the sample analytics Plugin and its engines inside the test process: obtaining engines
 * with and without a utility provider, reading manifests, applying settings under a single-byte
 * locale, and sharing one agent among engines of the same home folder. obtainEngine installs a
 * fresh Utility before each request. checkStatus and applyRegistration turn a button press or a
 * settings apply into the text the user would see. Worker threads are counted from /proc,
 * QtLogCapture records log lines together with their thread names, and AgentSandbox records agent
 * starts and the requests sent to a path.
 */
#include <clocale>
#include <cstdlib>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <nx/sdk/analytics/i_action.h>
#include <nx/sdk/helpers/string.h>
#include <nx/sdk/helpers/string_map.h>
#include <nx/sdk/i_utility_provider.h>
#include <nx/sdk/ptr.h>
#include <plugin/plugin.h>
#include <support/agent_sandbox.h>
#include <support/diagnostic_capture.h>
#include <support/qt_log_capture.h>

using namespace nx::sdk;
using nx::vms_server_plugins::analytics::sample::Plugin;

namespace {

/** Threads of this process whose system name (cut to 15 characters) is the worker's; -1
 * where the system does not tell (Windows). */
int workerThreads()
{
#if defined(_WIN32)
    return -1;
#endif
    int count = 0;
    // Each entry under /proc/self/task is one thread of this process. Its comm file holds the name
    // with a trailing newline, which trimmed removes before the comparison.
    for (const QString& task: QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ostrel-plugin-t")
            ++count;
    }
    return count;
}

/** A host string whose text is null, as a faulty host may give. */
class NullString: public RefCountable<IString>
{
public:
    const char* str() const override { return nullptr; }
};

/** The host's utility object: a home directory (null: a string object without text). */
class Utility: public RefCountable<IUtilityProvider>
{
public:
    explicit Utility(const char* home): m_home(home) {}
    int64_t reservedSlot4() const override { return 0; }
    const IString* pluginHomeDirectory() const override
    {
        // Each call returns a fresh object carrying one reference for the caller to release.
        return m_home ? static_cast<IString*>(new String(m_home)) : new NullString();
    }
    const char* reservedSlot6() const override { return nullptr; }
    const char* deviceIdText() const override { return "device-1"; }

private:
    const char* m_home;
};

class SettingChange: public RefCountable<analytics::IActiveSettingChangedAction>
{
public:
    SettingChange(std::string name, Ptr<IStringMap> values):
        m_name(std::move(name)), m_values(std::move(values))
    {
    }
    const char* activeSettingName() const override { return m_name.c_str(); }
    const IStringMap* settingsValues() const override
    {
        // The extra reference goes to the caller, and m_values keeps its own.
        m_values->addRef();
        return m_values.get();
    }

private:
    std::string m_name;
    Ptr<IStringMap> m_values;
};

Ptr<analytics::IEngine> obtainEngine(const Ptr<Plugin>& plugin, const char* home)
{
    // The Utility's Ptr is a temporary released at the end of this statement, so after that it
    // lives only through whatever reference the plugin took.
    plugin->setUtilityProvider(toPtr(new Utility(home)).get());
    Result<analytics::IEngine*> obtained;
    plugin->obtainEngine(&obtained);
    // Adopts the reference that obtainEngine handed out, so dropping the returned Ptr releases the
    // engine.
    return toPtr(obtained.value);
}

/** Members of a JSON object's text in the order they stand, at the top level. */
QStringList memberOrder(const QByteArray& json)
{
    QStringList keys;
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    for (const QString& key: object.keys())
        keys << key;
    // keys() lists members alphabetically, so they are sorted again by where each quoted key
    // followed by a colon first stands in the raw text. For {"b":1,"a":2} that gives b, then a.
    std::sort(keys.begin(), keys.end(), [&json](const QString& a, const QString& b) {
        return json.indexOf("\"" + a.toUtf8() + "\":") < json.indexOf("\"" + b.toUtf8() + "\":");
    });
    return keys;
}

} // namespace

TEST(EngineLifecycleTest, WithoutUtilityProviderAndReleasedAtOnce)
{
    test::QtLogCapture log;
    const auto plugin = toPtr(new Plugin());
    Result<analytics::IEngine*> obtained;
    plugin->obtainEngine(&obtained);
    ASSERT_TRUE(obtained.isOk());
    ASSERT_NE(obtained.value, nullptr);
    // Exactly one worker thread appears once the engine exists. The -1 from Windows also passes.
    EXPECT_TRUE(test::waitUntil([] { return workerThreads() == 1 || workerThreads() < 0; }, 3000));

    // Without a utility provider the engine still answers settings.
    const auto settings = toPtr(new StringMap());
    settings->setItem("install", "false");
    Result<const ISettingsResponse*> response;
    // The settings go straight to the engine, which has no utility provider.
    obtained.value->doSetSettings(&response, settings.get());
    ASSERT_TRUE(response.isOk());
    ASSERT_NE(response.value, nullptr);
    response.value->releaseRef();

    // Releasing the only reference runs the engine's destructor. Its logged steps are collected
    // below in the order they appear.
    obtained.value->releaseRef();
    // QThread::wait() returns once the thread's run has finished; the system thread itself
    // leaves the task list a moment later.
    EXPECT_TRUE(test::waitUntil([] { return workerThreads() <= 0; }, 1000));
    QStringList steps;
    for (const QString& line: log.lines())
    {
        // Only destructor, thread and handler lines are kept, and section drops everything up to
        // the tag.
        if (line.contains("[Ostrel] Engine .dtor") || line.contains("[Ostrel] thread->")
            || line.contains("[Ostrel] handler->"))
        {
            steps << line.section("[Ostrel] ", 1);
        }
    }
    // The handler is scheduled for deletion before the thread is asked to quit and waited on, and
    // the thread object is scheduled for deletion last, all inside the destructor.
    EXPECT_EQ(steps, QStringList({"Engine .dtor", "handler->deleteLater()", "thread->quit()",
        "thread->wait()", "thread->deleteLater()", "Engine .dtor return"}));
    // The handler's destructor has to log from the worker thread. threadOf gives its full name,
    // which is longer than the 15 characters /proc shows.
    EXPECT_EQ(log.threadOf("[Ostrel] AgentHandler dtor."), "ostrel-plugin-thread");
}

TEST(PluginTest, ManifestsAndConstantAnswers)
{
    test::DiagnosticCapture diagnostics;
    const auto plugin = toPtr(new Plugin());
    Result<const IString*> manifest;
    plugin->getManifest(&manifest);
    ASSERT_TRUE(manifest.isOk());
    const QByteArray text = manifest.value->str();
    manifest.value->releaseRef();
    // The members have to stand in this exact order in the text, not merely be present.
    EXPECT_EQ(memberOrder(text), QStringList({"id", "name", "description", "version", "vendor",
        "engineSettingsModel"}));
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(object.value("id").toString(), "nx.stub.ostrel-service");
    EXPECT_EQ(object.value("name").toString(), "Ostrel service");
    EXPECT_EQ(object.value("description").toString(),
        "A plugin for registering system to Ostrel service.");
    EXPECT_EQ(object.value("version").toString(), "1.0.3");
    EXPECT_EQ(object.value("vendor").toString(), "Quorvane");
    const QJsonObject model = object.value("engineSettingsModel").toObject();
    EXPECT_EQ(model.value("type").toString(), "Settings");
    const QJsonArray items = model.value("items").toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject(), QJsonObject({{"type", "Banner"}, {"icon", "info"},
        {"text", "A communication agent for Ostrel service was not found in the recorder. Click "
            "on the button below to install the agent and connect to Ostrel."}}));
    EXPECT_EQ(items[1].toObject(), QJsonObject({{"type", "CheckBox"}, {"name", "install"},
        {"caption", "Install Ostrel agent"}, {"description", "Install Ostrel agent"},
        {"defaultValue", false}, {"isActive", false}}));

    // An empty home directory is enough for an engine to be made.
    const auto engine = obtainEngine(plugin, "");
    ASSERT_TRUE(engine);
    Result<const IString*> engineManifest;
    engine->getManifest(&engineManifest);
    ASSERT_TRUE(engineManifest.isOk());
    EXPECT_STREQ(engineManifest.value->str(), "{\n    \"capabilities\": \"\"\n}\n");
    engineManifest.value->releaseRef();
    // isCompatible answers false for null and for the plugin object.
    EXPECT_FALSE(engine->isCompatible(nullptr));
    EXPECT_FALSE(engine->isCompatible(plugin.get()));
    Result<IRefCountable*> obtained(plugin.get()); //< Must come back empty.
    engine->reservedObtain(&obtained, nullptr);
    EXPECT_TRUE(obtained.isOk());
    EXPECT_EQ(obtained.value, nullptr);
    // The captured diagnostics have to contain a creation report whose tag ends with the plugin id
    // followed by _engine.
    EXPECT_NE(diagnostics.text().find("_nx.stub.ostrel-service_engine] Created IEngine @"),
        std::string::npos) << diagnostics.text();
}

TEST(PluginTest, AHomeDirectoryWithoutTextCountsAsEmpty)
{
    test::QtLogCapture log;
    const auto plugin = toPtr(new Plugin());
    // A home string without text still yields an engine and exactly one handler.
    const auto engine = obtainEngine(plugin, nullptr);
    EXPECT_TRUE(engine);
    EXPECT_EQ(log.count("[Ostrel] AgentHandler ctor."), 1);
}

TEST(PluginTest, SettingsUnderASingleByteLocaleAndAPasswordThatDoesNotDecrypt)
{
#if defined(_WIN32)
    GTEST_SKIP() << "makes its locale with glibc's localedef";
#endif
    QTemporaryDir locales;
    // localedef builds the locale into a temporary directory and LOCPATH points the C library
    // there, so no installed locale is needed. If it cannot be built, the test is skipped rather
    // than failed.
    if (QProcess::execute("localedef", {"-i", "de_DE", "-f", "ISO-8859-1",
            locales.path() + "/de_DE.ISO-8859-1"}) != 0)
    {
        GTEST_SKIP() << "cannot make a de_DE.ISO-8859-1 locale (package locales)";
    }
    qputenv("LOCPATH", locales.path().toLocal8Bit());
    // The settings below are handled while LC_ALL is the single-byte locale, and it is set back to
    // C right after doSetSettings returns.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.ISO-8859-1"), nullptr);

    test::QtLogCapture log;
    test::AgentSandbox sandbox;
    sandbox.install();
    const auto plugin = toPtr(new Plugin());
    const QByteArray home = sandbox.base().toUtf8();
    const auto engine = obtainEngine(plugin, home.constData());
    ASSERT_TRUE(test::waitUntil([&] { return !sandbox.starts().isEmpty(); }));
    const auto settings = toPtr(new StringMap());
    const std::string accountId = "ab12cd\xC3\xA9"; //< é in UTF-8.
    for (const auto& [name, value]: std::map<std::string, std::string>{
             {"Ostrel-AccountId", accountId}, {"Ostrel-email", "owner@example.com"},
             {"Ostrel-password", "typed"}, {"username", "admin"},
             {"password", "not a cipher textxGe68chz3w"}, {"register", "true"}})
    {
        settings->setItem(name, value);
    }
    Result<const ISettingsResponse*> response;
    engine->doSetSettings(&response, settings.get());
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(response.isOk());
    const auto values = toPtr(response.value->values());
    response.value->releaseRef();
    ASSERT_TRUE(values);
    // The account id comes back with its ASCII letters upper-cased and the UTF-8 bytes of é
    // unchanged.
    EXPECT_STREQ(values->value("Ostrel-AccountId"), "AB12CD\xC3\xA9");
    EXPECT_EQ(values->value("password"), nullptr); //< A stored form is not stored again.
    // Exactly one registration request is recorded. Its JSON body is stored as text in the
    // recorded request's body field, so it is parsed a second time.
    const QList<QJsonObject> sent = sandbox.requests("/registration/register");
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(sent.first().value("body").toString()
        .toUtf8()).object();
    EXPECT_EQ(body.value("Ostrel_accountNumber").toString(), QString::fromUtf8("AB12CD\xC3\xA9"));
    // The settings password that is not a valid stored form is sent as empty text, while the
    // account password goes out as typed.
    EXPECT_EQ(body.value("password").toString(), "");
    EXPECT_EQ(body.value("Ostrel_password").toString(), "typed");

    const auto values2 = toPtr(new StringMap());
    Result<const IActiveSettingChangedResponse*> changed;
    const auto press = toPtr(new SettingChange("check-agent", values2));
    // The cast makes the call go through the IEngine interface. The press has to be logged once
    // with its setting id.
    static_cast<analytics::IEngine*>(engine.get())->doGetSettingsOnActiveSettingChange(&changed,
        press.get());
    ASSERT_TRUE(changed.isOk());
    changed.value->releaseRef();
    EXPECT_EQ(log.count(
        "info: [Ostrel] doGetSettingsOnActiveSettingChange()  setting ID: \"check-agent\""), 1);
}

namespace {

/** "check status" pressed on an engine: the message the user sees. */
std::string checkStatus(const Ptr<analytics::IEngine>& engine)
{
    Result<const IActiveSettingChangedResponse*> changed;
    const auto press = toPtr(new SettingChange("check-agent", toPtr(new StringMap())));
    engine->doGetSettingsOnActiveSettingChange(&changed, press.get());
    // A failed result gives <error>, which contains none of the texts callers look for.
    if (!changed.isOk())
        return "<error>";
    const auto action = toPtr(changed.value->actionResponse());
    changed.value->releaseRef();
    // A missing action response and a null message both give an empty string.
    return action && action->messageToUser() ? action->messageToUser() : "";
}

/** "register" ticked with credentials and applied on an engine: the page's banner text. */
std::string applyRegistration(const Ptr<analytics::IEngine>& engine)
{
    const auto settings = toPtr(new StringMap());
    for (const auto& [name, value]: std::map<std::string, std::string>{
             {"Ostrel-AccountId", "AB12"}, {"Ostrel-email", "owner@example.com"},
             {"Ostrel-password", "secret-1"}, {"username", "admin"}, {"password", "secret-2"},
             {"register", "true"}})
    {
        settings->setItem(name, value);
    }
    Result<const ISettingsResponse*> response;
    engine->doSetSettings(&response, settings.get());
    if (!response.isOk())
        return "<error>";
    // The whole model text is returned, and callers search it for the banner's wording. A missing
    // model gives an empty string.
    const auto model = toPtr(response.value->model());
    response.value->releaseRef();
    return model ? model->str() : "";
}

} // namespace

TEST(EngineLifecycleTest, EnginesOfOneFolderShareOneAgent)
{
    test::QtLogCapture log;
    test::AgentSandbox sandbox("ostrel_service_plugin6");
    sandbox.install();
    const QByteArray home = sandbox.base().toUtf8();
    const auto plugin = toPtr(new Plugin());
    // An engine works when check status reports an agent status and applying registration shows
    // the account as registered. The first engine that fails ends the check with false.
    const auto bothWork = [&](const std::vector<Ptr<analytics::IEngine>>& engines) {
        for (const auto& engine: engines)
        {
            if (checkStatus(engine).find("Agent status : ") == std::string::npos
                || applyRegistration(engine).find("The system is registered to : AB12")
                    == std::string::npos)
            {
                return false;
            }
        }
        return true;
    };

    // Two engines held at once for a minute: one agent, reached through either.
    std::vector<Ptr<analytics::IEngine>> two{obtainEngine(plugin, home.constData()),
        obtainEngine(plugin, home.constData())};
    // Waits until both engines answer, then repeats the check every two seconds for a minute.
    ASSERT_TRUE(test::waitUntil([&] { return bothWork(two); }));
    QElapsedTimer held;
    held.start();
    int rounds = 0;
    while (held.elapsed() < 60000)
    {
        EXPECT_TRUE(bothWork(two)) << "after " << held.elapsed() << " ms";
        ++rounds;
        QThread::msleep(2000);
    }
    // Over the whole minute the sandbox saw a single agent start, and the plugin built a single
    // handler.
    EXPECT_EQ(sandbox.starts().size(), 1) << "in " << rounds << " rounds";
    EXPECT_EQ(log.count("[Ostrel] AgentHandler ctor."), 1);
    // Releasing the second engine leaves the agent running for the first.
    two.pop_back();
    EXPECT_TRUE(bothWork(two)) << "the first engine after the second was released";
    EXPECT_EQ(sandbox.runningAgents(), 1);
    two.clear();
    // With no engine left, the agent is expected to stop within 11 seconds.
    EXPECT_TRUE(test::waitUntil([&] { return sandbox.runningAgents() == 0; }, 11000));

    // Three engines obtained and released in overlapping order: the holders never all go.
    auto a = obtainEngine(plugin, home.constData());
    auto b = obtainEngine(plugin, home.constData());
    ASSERT_TRUE(test::waitUntil([&] { return bothWork({a, b}); }));
    // a goes while b still holds the agent, and c arrives before b goes, so some engine always
    // holds it and nothing restarts.
    a.reset();
    auto c = obtainEngine(plugin, home.constData());
    EXPECT_TRUE(bothWork({b, c}));
    b.reset();
    EXPECT_TRUE(bothWork({c}));
    // Counting the first phase, that makes two starts in all.
    EXPECT_EQ(sandbox.starts().size(), 2) << "one start for each time an engine was held";
    c.reset();
    EXPECT_TRUE(test::waitUntil([&] { return sandbox.runningAgents() == 0; }, 11000));
    // A second handler was built for this phase, after the first phase's handler was gone.
    EXPECT_EQ(log.count("[Ostrel] AgentHandler ctor."), 2);
}

int main(int argc, char** argv)
{
    // The QCoreApplication is built before Google Test starts and lives for the whole run, so
    // every test shares it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
