/*
 * Tests the analytics Engine and Plugin helper base classes through small concrete subclasses. It
 * covers how an engine builds its print prefix from the library name, its instance id and the
 * engine info, and keeps that prefix readable while another thread replaces it. It also covers
 * what an engine logs on creation, destruction, settings and actions, and the error results it
 * gives for null input. The suite names the library "lib" once, so every prefix starts with it,
 * and DiagnosticCapture collects what is printed between its creation and each check. Error
 * results carry a reference-counted message that each test releases itself.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <nx/sdk/analytics/helpers/engine.h>
#include <nx/sdk/analytics/helpers/plugin.h>
#include <nx/sdk/helpers/string_map.h>

#include "../../../../support/diagnostic_capture.h"

using namespace nx::sdk;
using namespace nx::sdk::analytics;

namespace {

// The smallest concrete Engine. The bool goes to the base as its output flag, which the tests show
// turns the settings and action logs on, and the id goes into the print prefix.
class BareEngine: public Engine
{
public:
    BareEngine(bool output, std::string id): Engine(output, std::move(id)) {}
    void reservedObtain(Result<IRefCountable*>* out, const IRefCountable*) override
    {
        *out = Result<IRefCountable*>(nullptr);
    }

protected:
    std::string manifestString() const override { return "{}"; }
};

// Overrides nothing, so the base's default manifest and engine hooks run.
class HookLessPlugin: public nx::sdk::analytics::Plugin {};

class Info: public RefCountable<IEngineInfo>
{
public:
    explicit Info(std::string t): m_text(std::move(t)) {}
    const char* text() const override { return m_text.c_str(); }

private:
    std::string m_text;
};

// Fixed values whose rendering the action log test spells out; the track id's first byte 0xAB
// shows as {AB000000-...}.
class TestAction: public RefCountable<IAction>
{
public:
    explicit TestAction(Ptr<IStringMap> params): m_params(std::move(params)) {}
    const char* actionId() const override { return "act"; }
    Uuid objectTrackId() const override { Uuid u; u.bytes[0] = 0xAB; return u; }
    Uuid deviceId() const override { return Uuid(); }
    IRefCountable* objectTrackInfo() const override { return nullptr; }
    int64_t timestampUs() const override { return -42; }
    // Each call adds a reference for the caller to release; a null map is returned without one.
    const IStringMap* params() const override
    {
        if (m_params)
            m_params->addRef();
        return m_params.get();
    }

private:
    Ptr<IStringMap> m_params;
};

class FrameTest: public ::testing::Test
{
protected:
    // Runs once before the suite's tests, so every prefix begins with "[lib".
    static void SetUpTestSuite() { libContext().setName("lib"); }
};

Ptr<StringMap> mapOf(std::initializer_list<std::pair<std::string, std::string>> items)
{
    auto map = toPtr(new StringMap());
    for (const auto& [k, v]: items)
        map->setItem(k, v);
    return map;
}

} // namespace

TEST_F(FrameTest, PrintPrefix)
{
    test::DiagnosticCapture capture;
    auto plain = toPtr(new BareEngine(false, ""));
    // With an empty id, the id part and its underscore are left out.
    EXPECT_EQ(plain->printPrefix(), "[lib_engine] ");
    auto engine = toPtr(new BareEngine(false, "id"));
    auto info = toPtr(new Info("e1"));
    engine->setEngineInfo(info.get());
    // The info text e1 is appended after engine, and clearing the info drops it again.
    EXPECT_EQ(engine->printPrefix(), "[lib_id_engine_e1] ");
    engine->setEngineInfo(nullptr);
    EXPECT_EQ(engine->printPrefix(), "[lib_id_engine] ");
    // The Created line was printed at construction, after the capture began.
    EXPECT_NE(capture.text().find("[lib_engine] Created IEngine @"), std::string::npos);
}

TEST_F(FrameTest, PrefixReplacedWhileAnotherThreadReadsIt)
{
    // Long enough to live on the heap, so that a read racing the replacement would touch
    // freed memory (which the sanitizer build reports).
    const auto engine = toPtr(new BareEngine(false, "a-rather-long-instance-id"));
    const auto info = toPtr(new Info("and-a-rather-long-engine-info"));
    const std::string plain = "[lib_a-rather-long-instance-id_engine] ";
    const std::string named = "[lib_a-rather-long-instance-id_engine_and-a-rather-long-engine-info] ";
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Counts every prefix read that matches neither whole form, which would reveal a read that
    // mixed old and new text.
    std::thread reader([&] {
        while (!stop)
        {
            const std::string prefix = engine->printPrefix();
            torn += prefix != plain && prefix != named;
        }
    });
    // 20000 switches, alternating the info on and off, give the reader many chances to meet a
    // replacement.
    for (int i = 0; i < 20000; ++i)
        engine->setEngineInfo(i % 2 ? nullptr : info.get());
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(FrameTest, LifecycleLinesPrintedEvenWithoutOutput)
{
    test::DiagnosticCapture capture;
    // Output is off, yet creation and destruction are still printed.
    Engine* engine = new BareEngine(false, "");
    // Formatted as the IRefCountable pointer, the form the lifecycle lines use.
    const std::string address = nx::kit::debug::toAddressString(
        static_cast<const IRefCountable*>(engine));
    // Releasing the only reference destroys the engine, which prints the Destroyed line.
    engine->releaseRef();
    EXPECT_EQ(capture.text(), "[lib_engine] Created IEngine @" + address + " of lib\n"
        "[lib_engine] Destroyed " + address + "\n");
}

TEST_F(FrameTest, SettingsBlockPrintedInKeyOrder)
{
    auto engine = toPtr(new BareEngine(true, ""));
    // Captured after construction, so the Created line is not part of the expected text.
    test::DiagnosticCapture capture;
    Result<const ISettingsResponse*> result;
    // Keys given as b then a come out sorted; a null value means no settings response is returned.
    engine->doSetSettings(&result, mapOf({{"b", "2"}, {"a", "1"}}).get());
    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(result.value, nullptr);
    EXPECT_EQ(capture.text(),
        "[lib_engine] Received settings:\n"
        "[lib_engine] {\n"
        "[lib_engine]     \"a\": \"1\",\n"
        "[lib_engine]     \"b\": \"2\"\n"
        "[lib_engine] }\n");
}

TEST_F(FrameTest, SettingsThatCannotBeReadGiveInvalidParams)
{
    auto engine = toPtr(new BareEngine(false, ""));
    test::DiagnosticCapture capture;
    Result<const ISettingsResponse*> result;
    // A null map fails with invalidParams; the caller owns the error message and releases it.
    engine->doSetSettings(&result, nullptr);
    EXPECT_EQ(result.error.errorCode, ErrorCode::invalidParams);
    EXPECT_STREQ(result.error.errorMessage->str(), "Unable to convert the input string map");
    result.error.errorMessage->releaseRef();
    EXPECT_EQ(capture.text(), "[lib_engine] ERROR: stringMap is null\n");
}

TEST_F(FrameTest, ExecuteActionLogsAndSucceeds)
{
    auto engine = toPtr(new BareEngine(true, ""));
    auto action = toPtr(new TestAction(mapOf({{"p", "v"}})));
    test::DiagnosticCapture capture;
    Result<ActionResult> result;
    // Every field of the action is logged in a nested block, and the parts of the result's value
    // are all false.
    engine->doExecuteAction(&result, action.get());
    EXPECT_TRUE(result.isOk());
    EXPECT_FALSE(result.value.first);
    EXPECT_FALSE(result.value.second);
#if OSTREL_SDK_GENERATION != 5
    EXPECT_FALSE(result.value.firstFlag || result.value.secondFlag);
#endif
    EXPECT_EQ(capture.text(),
        "[lib_engine] doExecuteAction():\n"
        "[lib_engine] {\n"
        "[lib_engine]     actionId: \"act\"\n"
        "[lib_engine]     objectTrackId: {AB000000-0000-0000-0000-000000000000}\n"
        "[lib_engine]     deviceId: {00000000-0000-0000-0000-000000000000}\n"
        "[lib_engine]     timestampUs: -42\n"
        "[lib_engine]     params:\n"
        "[lib_engine]     {\n"
        "[lib_engine]         \"p\": \"v\"\n"
        "[lib_engine]     }\n"
        "[lib_engine] }\n");
    // params() adds a reference on each call, so each of these lines releases the one its own call
    // took. The 1 remaining after the second shows that only the action still holds the map, so
    // doExecuteAction gave back what it took.
    const_cast<IStringMap*>(action->params())->releaseRef();
    EXPECT_EQ(const_cast<IStringMap*>(action->params())->releaseRef(), 1);
}

TEST_F(FrameTest, ExecuteActionFailures)
{
    auto engine = toPtr(new BareEngine(false, ""));
    test::DiagnosticCapture capture;
    Result<ActionResult> nullAction;
    // A null action is reported as an internal error; an action with no params fails later, when
    // its map is converted.
    engine->doExecuteAction(&nullAction, nullptr);
    EXPECT_EQ(nullAction.error.errorCode, ErrorCode::invalidParams);
    EXPECT_STREQ(nullAction.error.errorMessage->str(), "Action is null");
    nullAction.error.errorMessage->releaseRef();

    auto action = toPtr(new TestAction(nullptr));
    Result<ActionResult> noParams;
    engine->doExecuteAction(&noParams, action.get());
    EXPECT_STREQ(noParams.error.errorMessage->str(), "Invalid action parameters");
    noParams.error.errorMessage->releaseRef();
    EXPECT_EQ(capture.text(),
        "[lib_engine] doExecuteAction(): INTERNAL ERROR: action is null\n"
        "[lib_engine] ERROR: stringMap is null\n");
}

TEST_F(FrameTest, MissingPluginHooks)
{
    test::DiagnosticCapture capture;
    auto plugin = toPtr(new HookLessPlugin());
    Result<const IString*> manifest;
    plugin->getManifest(&manifest);
    EXPECT_TRUE(manifest.isOk());
    EXPECT_STREQ(manifest.value->str(), "");
    manifest.value->releaseRef();
    // The missing manifest override still succeeds, with an empty string, but writes one assertion
    // report.
    EXPECT_EQ(capture.count(">>> ASSERTION FAILED"), 1);
    EXPECT_NE(capture.text().find("(false) Either manifestString() should be overridden"),
        std::string::npos);

    Result<IEngine*> engine;
    plugin->obtainEngine(&engine);
    // Without an override or a factory, obtainEngine fails with internalError and a second
    // assertion report, and logs the message under the plugin prefix with the library name.
    EXPECT_EQ(engine.error.errorCode, ErrorCode::internalError);
    EXPECT_EQ(engine.value, nullptr);
    const std::string message = engine.error.errorMessage->str();
    engine.error.errorMessage->releaseRef();
    EXPECT_EQ(message, "Either doObtainEngine() should be overridden, or the constructor with "
        "createEngine argument (deprecated) should be called.");
    EXPECT_EQ(capture.count(">>> ASSERTION FAILED"), 2);
    EXPECT_NE(capture.text().find("[plugin] ERROR: lib: " + message + "\n"), std::string::npos);
    // rfind from position 0 matches only at the start, so the Created line must be the first text
    // captured.
    EXPECT_EQ(capture.text().rfind("[plugin] Created IPlugin @", 0), 0u);
}

TEST_F(FrameTest, FactoryReturningNullGivesOtherError)
{
    test::DiagnosticCapture capture;
    // A factory that returns null yields otherError, not the internalError of a missing hook.
    auto plugin = toPtr(new nx::sdk::analytics::Plugin("{}", [](Plugin*) -> IEngine* {
        return nullptr;
    }));
    Result<IEngine*> engine;
    plugin->obtainEngine(&engine);
    EXPECT_EQ(engine.error.errorCode, ErrorCode::otherError);
    engine.error.errorMessage->releaseRef();
    EXPECT_NE(capture.text().find("[plugin] ERROR: lib: Unable to create Engine\n"),
        std::string::npos);
}
