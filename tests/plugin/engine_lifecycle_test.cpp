#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <nx/sdk/helpers/string_map.h>
#include <nx/sdk/ptr.h>
#include <plugin/plugin.h>
#include <support/qt_log_capture.h>

using namespace nx::sdk;
using nx::vms_server_plugins::analytics::sample::Plugin;

namespace {

/** Threads of this process whose system name (cut to 15 characters) is the worker's. */
int workerThreads()
{
    int count = 0;
    for (const QString& task: QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ostrel-plugin-t")
            ++count;
    }
    return count;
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
    EXPECT_TRUE(test::waitUntil([] { return workerThreads() == 1; }, 3000)); //< Named once it runs.

    // Without a utility provider the engine still answers settings.
    const auto settings = toPtr(new StringMap());
    settings->setItem("install", "false");
    Result<const ISettingsResponse*> response;
    obtained.value->doSetSettings(&response, settings.get());
    ASSERT_TRUE(response.isOk());
    ASSERT_NE(response.value, nullptr);
    response.value->releaseRef();

    obtained.value->releaseRef();
    // QThread::wait() returns once the thread's run has finished; the system thread itself
    // leaves the task list a moment later.
    EXPECT_TRUE(test::waitUntil([] { return workerThreads() == 0; }, 1000));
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
