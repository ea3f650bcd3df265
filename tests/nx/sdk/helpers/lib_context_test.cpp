/*
 * Checks a LibContext's naming rules, its refusal of a second ref-countable registry, the exported
 * context and version accessors, and how unit-test options are replaced. Each naming case builds a
 * fresh context inside a DiagnosticCapture, applies its names in order, then compares the final
 * name, the number of assertion reports and a fragment of their text. The registry test counts
 * destructions through one shared integer, which shows which registry the context destroys along
 * with itself.
 */
#include <gtest/gtest.h>

#include <nx/sdk/helpers/lib_context.h>
#include <nx/sdk/helpers/string_map.h>
#include <nx/sdk/ptr.h>

#include "../../../support/diagnostic_capture.h"

using nx::sdk::LibContext;

// One naming scenario: the names passed to setName in order, the name expected afterwards, how
// many assertion reports they raise, and a fragment the captured text has to contain.
struct NamingCase
{
    const char* name;
    std::vector<const char*> names;
    std::string finalName;
    int reports;
    std::string reportText;
};

TEST(LibContext, NamingRules)
{
    // Once a real name is held, a different or null name is refused with one report. An empty or
    // null first name gives the incorrect-name marker, and from then on even a valid name is
    // refused, which makes two reports in the wrong-name-sticks case.
    const NamingCase cases[] = {
        {"same-name-twice", {"cam", "cam"}, "cam", 0, ""},
        {"rename-refused", {"cam", "box"},
            "cam", 1, R"(Attempt to change LibContext name from "cam" to "box".)"},
        {"empty-name", {""}, "incorrectly_named_lib_context", 1, "(name[0] != '\\0') \n"},
        {"null-name", {nullptr}, "incorrectly_named_lib_context", 1, "(name) \n"},
        {"wrong-name-sticks", {"", "cam"}, "incorrectly_named_lib_context", 2,
            "(m_name == kDefaultName || m_name == std::string(name))"},
        {"null-after-name", {"cam", nullptr}, "cam", 1,
            R"(Attempt to change LibContext name from "cam" to null.)"},
    };
    for (const auto& c: cases)
    {
        // The capture opens before the context is built, so every report raised by setName lands
        // in it.
        test::DiagnosticCapture capture;
        LibContext context;
        EXPECT_EQ(context.name(), "unnamed_lib_context");
        for (const char* name: c.names)
            context.setName(name);
        EXPECT_EQ(context.name(), c.finalName) << c.name;
        EXPECT_EQ(capture.count(">>> ASSERTION FAILED: "), c.reports) << c.name;
        EXPECT_NE(capture.text().find(c.reportText), std::string::npos)
            << c.name << ": " << capture.text();
        // When there are reports, the captured text has to begin with the context's prefix line;
        // rfind starting at position 0 only tests for a prefix.
        if (c.reports > 0)
        {
            EXPECT_EQ(capture.text().rfind("[nx::sdk::LibContext] \n", 0), 0u) << c.name;
        }
    }
}

// Registry that ignores notifications and only increments the shared counter when it is destroyed,
// so a test can tell which instances were deleted.
class CountingRegistry: public nx::sdk::IRefCountableRegistry
{
public:
    explicit CountingRegistry(int* deleted): m_deleted(deleted) {}
    ~CountingRegistry() override { ++*m_deleted; }
    void notifyCreated(const nx::sdk::IRefCountable*, int) override {}
    void notifyDestroyed(const nx::sdk::IRefCountable*, int) override {}

private:
    int* m_deleted;
};

TEST(LibContext, SecondRegistryIsRefusedAndFirstIsOwned)
{
    // One counter serves both registries; second is made outside the context's scope, so the test
    // still holds it once the context is gone.
    int deleted = 0;
    auto* second = new CountingRegistry(&deleted);
    {
        test::DiagnosticCapture capture;
        LibContext context;
        auto* first = new CountingRegistry(&deleted);
        context.setRefCountableRegistry(first);
        context.setRefCountableRegistry(second);
        EXPECT_EQ(context.refCountableRegistry(), first);
        EXPECT_NE(capture.text().find("(!m_refCountableRegistry) "
            "LibContext refCountableRegistry has already been set."), std::string::npos);
    }
    EXPECT_EQ(deleted, 1); //< Only the kept one goes with the context.
    // The refused registry was never adopted, so the test deletes it itself.
    delete second;
}

TEST(LibContext, ExportsShareTheOneContext)
{
    // Each call gives the same object, the one libContext() returns. The version text is also
    // identical on each call, and the expected text depends on the generation macro.
    EXPECT_EQ(nxLibContext(), nxLibContext());
    EXPECT_EQ(nxLibContext(), &nx::sdk::libContext());
    EXPECT_EQ(nxSdkVersion(), nxSdkVersion());
#if OSTREL_SDK_GENERATION == 5
    EXPECT_STREQ(nxSdkVersion(), "5.1.0 R6");
#else
    EXPECT_STREQ(nxSdkVersion(), "6.0.0 R4");
#endif
}

TEST(LibContext, UnitTestOptionsReplacedWholeAndNullIgnored)
{
    // Each call replaces the whole option set instead of merging into it, so keys a and b are gone
    // after the second map. The null call leaves that last set as it is.
    auto first = nx::sdk::toPtr(new nx::sdk::StringMap());
    first->setItem("a", "1");
    first->setItem("b", "2");
    nxSetUnitTestOptions(first.get());
    auto second = nx::sdk::toPtr(new nx::sdk::StringMap());
    second->setItem("c", "3");
    nxSetUnitTestOptions(second.get());
    nxSetUnitTestOptions(nullptr);
    const std::map<std::string, std::string> expected{{"c", "3"}};
    EXPECT_EQ(nx::sdk::unitTestOptions(), expected);
}
