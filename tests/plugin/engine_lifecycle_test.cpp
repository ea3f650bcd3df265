#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <nx/sdk/helpers/string_map.h>
#include <nx/sdk/ptr.h>
#include <plugin/plugin.h>
#include <support/qt_log_capture.h>

using namespace nx::sdk;
using nx::vms_server_plugins::analytics::sample::Plugin;

namespace {

int threadCount()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

} // namespace

TEST(EngineLifecycleTest, WithoutUtilityProviderAndReleasedAtOnce)
{
    test::QtLogCapture log;
    const auto plugin = toPtr(new Plugin());
    const int threadsBefore = threadCount();
    Result<analytics::IEngine*> obtained;
    plugin->obtainEngine(&obtained);
    ASSERT_TRUE(obtained.isOk());
    ASSERT_NE(obtained.value, nullptr);
    EXPECT_EQ(threadCount(), threadsBefore + 1);

    // Without a utility provider the engine still answers settings.
    const auto settings = toPtr(new StringMap());
    settings->setItem("install", "false");
    Result<const ISettingsResponse*> response;
    obtained.value->doSetSettings(&response, settings.get());
    ASSERT_TRUE(response.isOk());
    ASSERT_NE(response.value, nullptr);
    response.value->releaseRef();

    obtained.value->releaseRef();
    EXPECT_EQ(threadCount(), threadsBefore);
    QStringList steps;
    for (const QString& line: log.lines())
    {
        if (line.contains("[Ostrel] Engine .dtor") || line.contains("[Ostrel] thread->")
            || line.contains("[Ostrel] handler->"))
        {
            steps << line.section("[Ostrel] ", 1);
        }
    }
    EXPECT_EQ(steps, QStringList({"Engine .dtor", "handler->deleteLater()", "thread->quit()",
        "thread->wait()", "thread->deleteLater()", "Engine .dtor return"}));
    EXPECT_EQ(log.threadOf("[Ostrel] AgentHandler dtor."), "ostrel-plugin-thread");
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
