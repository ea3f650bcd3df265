/*
 * Drives a loaded plug-in library through its exported objects and prints an "ok:" or "FAIL:" line
 * for each expectation; run returns the number of failures. run calls checkExports to install a
 * registry and test the library exports, then creates the plug-in and checks its interface ids,
 * utility provider and manifest. It obtains an engine, puts it through checkQueries, checkEngine,
 * checkEngineSettings and checkEngineActions, and releases everything. checkLedger finally
 * compares the registry's created and destroyed counts. Reference counts are read with countOf
 * throughout, so every check depends on releasing each reference it takes.
 */
#include "abi_check.h"

#include <QJsonDocument>
#include <QTextStream>

#include "host_objects.h"

namespace host {

namespace {

#if HOST_SDK_GENERATION == 5
// nxSdkVersion must return exactly this text. The version and the id tables are chosen by
// HOST_SDK_GENERATION.
constexpr const char* kSdkVersion = "5.1.0 R6";
// Each table ends with nullptr, which stops its loop. Accepted ids must answer with the object
// itself. Refused ids include the empty string and, in generation 6, a lower-case variant, so
// matching must be exact and case-sensitive.
const char* const kPluginIds[] = {
    "nx::sdk::analytics::IPlugin", "nx::sdk::IPlugin", "nx::sdk::IRefCountable", nullptr};
const char* const kRefusedPluginIds[] = {"nx::sdk::analytics::IIntegration",
    "nx::sdk::IIntegration", "nx::sdk::analytics::IEngine", "", "nx::sdk::IString", nullptr};
#else
constexpr const char* kSdkVersion = "6.0.0 R4";
const char* const kPluginIds[] = {"nx::sdk::analytics::IPlugin",
    "nx::sdk::analytics::IIntegration", "nx::sdk::IPlugin", "nx::sdk::IIntegration",
    "nx::sdk::IRefCountable", nullptr};
const char* const kRefusedPluginIds[] = {
    "nx::sdk::analytics::IEngine", "", "nx::sdk::IString", "nx::sdk::iplugin", nullptr};
#endif
// The engine tables are the same for both generations.
const char* const kEngineIds[] = {
    "nx::sdk::analytics::IEngine1", "nx::sdk::analytics::IEngine", "nx::sdk::IRefCountable",
    nullptr};
const char* const kRefusedEngineIds[] = {
    "nx::sdk::analytics::IPlugin", "nx::sdk::IPlugin", "nx::sdk::analytics::IEngine2", nullptr};

// A single static stream serves all checks. Qt::endl flushes each line as it is written.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// A null message becomes "(null)", so comparing it with an expected message fails the check
// instead of dereferencing null.
QString text(const hostsdk::IString* string)
{
    return string ? QString::fromUtf8(string->str()) : QString("(null)");
}

/** Current count, read by adding and releasing one reference. */
int countOf(const hostsdk::IRefCountable* object)
{
    // This needs a non-null object whose count is at least 1. If the count is 1, addRef makes it 2
    // and releaseRef returns 1, which is the count before the call.
    object->addRef();
    return object->releaseRef();
}

} // namespace

AbiCheck::AbiCheck(PluginLibrary& library, QString homeDir):
    m_library(library), m_homeDir(std::move(homeDir))
{
}

// Returning the condition lets callers skip steps that need the object just checked.
bool AbiCheck::check(bool condition, const QString& what)
{
    out() << (condition ? "ok: " : "FAIL: ") << what << Qt::endl;
    if (!condition)
        ++m_failures;
    return condition;
}

int AbiCheck::run()
{
    // checkExports runs first: it gives the library context a registry before createNxPlugin, and
    // checkLedger reads that registry's ledger at the end.
    checkExports();
    hostsdk::IRefCountable* created = m_library.createNxPlugin();
    // Without a plug-in nothing else can run, so only the failures so far are returned.
    if (!check(created != nullptr, "createNxPlugin returns an object"))
        return m_failures;
    check(countOf(created) == 1, "the new plug-in holds one reference");
    checkPluginIds(created);

    auto* plugin = static_cast<hostsdk::IPlugin*>(created);
    // The utility starts with one reference, held here. A count of 2 after setUtilityProvider
    // means the plug-in took exactly one, and setting the same object again must not take a
    // second.
    auto* utility = new UtilityProvider(m_homeDir.toStdString(), "{abi-check-device}");
    plugin->setUtilityProvider(utility);
    check(countOf(utility) == 2, "setUtilityProvider keeps one reference");
    plugin->setUtilityProvider(utility);
    check(countOf(utility) == 2, "setUtilityProvider with the same object keeps one reference");

    hostsdk::Result<const hostsdk::IString*> manifest;
    plugin->getManifest(&manifest);
    check(manifest.error.code == 0 && manifest.value, "plugin getManifest succeeds");
    if (manifest.value)
    {
        check(!QJsonDocument::fromJson(manifest.value->str()).isNull(),
            "plugin manifest parses as JSON");
        // The manifest string is owned by the caller, so it is released here.
        manifest.value->releaseRef();
    }

    hostsdk::Result<hostsdk::IEngine*> engine;
    plugin->obtainEngine(&engine);
    // When obtainEngine fails, its error message is an owned string, printed and then released.
    if (check(engine.error.code == 0 && engine.value, "obtainEngine gives an engine"))
    {
        check(countOf(engine.value) == 1, "the new engine holds one reference");
        checkQueries(engine.value, kEngineIds, "engine");
        for (int i = 0; kRefusedEngineIds[i]; ++i)
        {
            check(engine.value->queryInterface(kRefusedEngineIds[i]) == nullptr
                    && countOf(engine.value) == 1,
                QString("engine refuses \"%1\", count unchanged").arg(kRefusedEngineIds[i]));
        }
        checkEngine(engine.value);
        // The engine held one reference before these steps, so this release must bring it to 0 and
        // delete it.
        check(engine.value->releaseRef() == 0, "releasing the engine deletes it");
    }
    else if (engine.error.message)
    {
        out() << "  error: " << text(engine.error.message) << Qt::endl;
        engine.error.message->releaseRef();
    }
    // Once the plug-in is deleted, the utility is expected back at one reference, which is dropped
    // here before the ledger is read.
    check(created->releaseRef() == 0, "releasing the plug-in deletes it");
    utility->releaseRef();
    checkLedger();
    return m_failures;
}

void AbiCheck::checkExports()
{
    check(QString(m_library.nxSdkVersion()) == kSdkVersion,
        QString("nxSdkVersion is \"%1\"").arg(kSdkVersion));
    // This compares pointers, so the text must live in the same storage on every call.
    check(m_library.nxSdkVersion() == m_library.nxSdkVersion(),
        "nxSdkVersion returns the same static text");
    hostsdk::ILibContext* context = m_library.nxLibContext();
    check(context && context == m_library.nxLibContext(), "nxLibContext is one object");
    context->setName("abi_check");
    context->setRefCountableRegistry(new Registry());
    // The map starts with one reference. It is set and then cleared, so a count still at 1 shows
    // the library kept nothing.
    auto* options = new HostStringMap(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}});
    m_library.nxSetUnitTestOptions(options);
    m_library.nxSetUnitTestOptions(nullptr);
    check(countOf(options) == 1, "nxSetUnitTestOptions keeps no reference");
    options->releaseRef();
}

void AbiCheck::checkQueries(
    hostsdk::IRefCountable* object, const char* const* accepted, const QString& what)
{
    // Each found reference is released before the next id, so every id starts from a count of 1
    // and must raise it to exactly 2.
    for (int i = 0; accepted[i]; ++i)
    {
        hostsdk::IRefCountable* found = object->queryInterface(accepted[i]);
        check(found == object && countOf(object) == 2,
            QString("%1 answers \"%2\" with itself and one more reference")
                .arg(what, accepted[i]));
        if (found)
            found->releaseRef();
    }
}

void AbiCheck::checkPluginIds(hostsdk::IRefCountable* plugin)
{
    checkQueries(plugin, kPluginIds, "plug-in");
    for (int i = 0; kRefusedPluginIds[i]; ++i)
    {
        check(plugin->queryInterface(kRefusedPluginIds[i]) == nullptr && countOf(plugin) == 1,
            QString("plug-in refuses \"%1\", count unchanged").arg(kRefusedPluginIds[i]));
    }
    // A null id must be refused rather than compared.
    check(plugin->queryInterface(nullptr) == nullptr, "plug-in refuses a null id");
}

void AbiCheck::checkEngine(hostsdk::IEngine* engine)
{
    auto* info = new EngineInfo("abi");
    engine->setEngineInfo(info);
    engine->setEngineInfo(nullptr);
    check(countOf(info) == 1, "setEngineInfo keeps no reference");
    info->releaseRef();

    hostsdk::Result<hostsdk::IRefCountable*> query;
    // 4242 is a sentinel: finding it unchanged shows the call wrote nothing into the result.
    query.error.code = 4242;
    engine->reservedQuery(&query);
    check(query.error.code == 4242 && !query.value, "reservedQuery leaves the result alone");

    hostsdk::Result<const hostsdk::IString*> manifest;
    engine->getManifest(&manifest);
    check(manifest.error.code == 0 && manifest.value, "engine getManifest succeeds");
    if (manifest.value)
        manifest.value->releaseRef();

    auto* probe = new HostString("probe");
    out() << "info: isCompatible answers " << (engine->isCompatible(probe) ? "true" : "false")
          << Qt::endl;
    hostsdk::Result<hostsdk::IRefCountable*> obtained;
    obtained.error.code = 4242;
    // Unlike reservedQuery, reservedObtain must overwrite the sentinel with 0 while leaving the
    // value null.
    engine->reservedObtain(&obtained, probe);
    check(obtained.error.code == 0 && !obtained.value, "reservedObtain gives success, no object");
    check(countOf(probe) == 1, "isCompatible and reservedObtain keep no reference");
    probe->releaseRef();

    auto* handler = new HostString("handler");
    // Setting the same handler twice must leave the engine holding one reference, so the count is
    // 2 while this code still holds its own.
    engine->setHandler(handler);
    engine->setHandler(handler);
    check(countOf(handler) == 2, "setHandler twice with one object keeps one reference");
    handler->releaseRef();

    checkEngineSettings(engine);
    checkEngineActions(engine);
}

void AbiCheck::checkEngineSettings(hostsdk::IEngine* engine)
{
    // An invalid map must give -1001 with exactly this message. That message is owned and released
    // after the check.
    const auto expectInvalid = [&](const hostsdk::IStringMap* map, const QString& what) {
        hostsdk::Result<const hostsdk::ISettingsResponse*> result;
        engine->doSetSettings(&result, map);
        check(result.error.code == -1001 && !result.value
                && text(result.error.message) == "Unable to convert the input string map",
            what + " gives invalidParams");
        if (result.error.message)
            result.error.message->releaseRef();
    };
    expectInvalid(nullptr, "doSetSettings with a null map");
    // A map that reports a count of -3 must be refused like a null one.
    auto* negative = new HostStringMap({}, -3);
    expectInvalid(negative, "doSetSettings with a negative count");
    negative->releaseRef();

    auto* settings = new HostStringMap(std::map<std::string, std::string>{{"install", "false"}});
    hostsdk::Result<const hostsdk::ISettingsResponse*> result;
    engine->doSetSettings(&result, settings);
    // Success requires no error message. The response may still be null; each part that is present
    // is released, and then the response itself.
    check(result.error.code == 0 && !result.error.message, "doSetSettings succeeds");
    if (result.value)
    {
        for (hostsdk::IRefCountable* part: std::initializer_list<hostsdk::IRefCountable*>{
                 result.value->values(), result.value->errors(), result.value->model()})
        {
            if (part)
                part->releaseRef();
        }
        result.value->releaseRef();
    }
    check(countOf(settings) == 1, "doSetSettings keeps no reference to the map");
    settings->releaseRef();
}

void AbiCheck::checkEngineActions(hostsdk::IEngine* engine)
{
    hostsdk::Result<hostsdk::ActionResult> result;
    engine->doExecuteAction(&result, nullptr);
    check(result.error.code == -1001 && text(result.error.message) == "Action is null",
        "doExecuteAction with a null action gives invalidParams");
    if (result.error.message)
        result.error.message->releaseRef();

    auto* noParams = new Action("nx.test.action", nullptr);
    // The result is reset so that the previous call's code and message cannot carry over into this
    // check.
    result = {};
    engine->doExecuteAction(&result, noParams);
    check(result.error.code == -1001
            && text(result.error.message) == "Invalid action parameters",
        "doExecuteAction with null params gives invalidParams");
    if (result.error.message)
        result.error.message->releaseRef();
    noParams->releaseRef();

    auto* action = new Action("nx.test.action", new HostStringMap(std::map<std::string, std::string>{{"p", "1"}}));
    result = {};
    engine->doExecuteAction(&result, action);
    // An empty result means both values are null. Outside generation 5 the two flags must also be
    // false.
    bool empty = !result.value.first && !result.value.second;
#if HOST_SDK_GENERATION != 5
    empty = empty && !result.value.firstFlag && !result.value.secondFlag;
#endif
    check(result.error.code == 0 && empty, "doExecuteAction succeeds with an empty result");
    check(countOf(action) == 1, "doExecuteAction keeps no reference to the action");
    action->releaseRef();

    auto* change = new ActiveSettingChangedAction("abi-check-none", new HostStringMap());
    hostsdk::Result<const hostsdk::IActiveSettingChangedResponse*> changed;
    changed.error.code = 4242;
    engine->doGetSettingsOnActiveSettingChange(&changed, change);
    // Either outcome passes: the sentinel left alone, or 0. The nested responses are examined only
    // when the code is 0.
    check(changed.error.code == 4242 || changed.error.code == 0,
        "doGetSettingsOnActiveSettingChange answers or leaves the result alone");
    if (changed.error.code == 0 && changed.value)
    {
        hostsdk::IActionResponse* action = changed.value->actionResponse();
        hostsdk::ISettingsResponse* settings = changed.value->settingsResponse();
        check(action && settings, "both responses are present");
        if (action)
        {
            out() << "info: message \"" << action->messageToUser() << "\"" << Qt::endl;
            action->releaseRef();
        }
        if (settings)
            settings->releaseRef();
        changed.value->releaseRef();
    }
    check(countOf(change) == 1, "doGetSettingsOnActiveSettingChange keeps no reference");
    change->releaseRef();
}

void AbiCheck::checkLedger()
{
    RegistryLedger& ledger = registryLedger();
    // The lock keeps the counts and the live set consistent while they are read together.
    std::lock_guard<std::mutex> lock(ledger.mutex);
    out() << "info: registry saw " << ledger.created << " created, " << ledger.destroyed
          << " destroyed" << Qt::endl;
    // created > 0 also fails a registry that saw nothing at all.
    check(ledger.created > 0 && ledger.created == ledger.destroyed && ledger.live.empty(),
        "every object the registry saw created was destroyed");
    check(ledger.destroyedWithNonZeroCount == 0, "every object was destroyed at count 0");
    // Every host object made here has been released by now, so any still alive was kept by the
    // plug-in.
    check(liveHostObjects() == 0, "the plug-in released every host object");
}

} // namespace host
