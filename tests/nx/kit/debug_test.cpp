/*
 * Tests the nx::kit::debug helpers: quoting strings with escapes, log prefixes built from source
 * file names, source paths made relative, the assertion report NX_KIT_CHECK writes, and pointer
 * formatting.
 */
#include <gtest/gtest.h>

#include <nx/kit/debug.h>

#include "../../support/diagnostic_capture.h"

using namespace nx::kit::debug;

struct QuoteCase { const char* name; std::string input; std::string expected; };

TEST(Debug, QuotedRendering)
{
    // Bytes with no short escape become hex escapes followed by an empty "" break, so in "\x1F"
    // then "A" the A is not read as a further hex digit. The high-byte case shows the break is
    // added even at the end, and a zero byte uses octal.
    const QuoteCase cases[] = {
        {"plain", "abc", "\"abc\""},
        {"escapes", "t\tn\nr\r\"\\", R"("t\tn\nr\r\"\\")"},
        {"zero-byte", std::string("a\0b", 3), R"("a\000b")"},
        {"0x1F-then-A", "\x1F" "A", "\"\\x1F\"\"A\""},
        {"high-byte", "\xFF", "\"\\xFF\"\"\""},
        {"printable-edges", " ~", "\" ~\""},
    };
    for (const auto& c: cases)
        EXPECT_EQ(toQuotedString(c.input), c.expected) << c.name;
    EXPECT_EQ(toQuotedString(static_cast<const char*>(nullptr)), "null");
}

TEST(Debug, FilePrefixIsBaseNameWithoutLastExtension)
{
    EXPECT_EQ(filePrefix("/a/b/plugin.cpp"), "[plugin] ");
    EXPECT_EQ(filePrefix("C:\\src\\nx\\string_map.cpp"), "[string_map] ");
    EXPECT_EQ(filePrefix("x/archive.tar.gz"), "[archive.tar] ");
    EXPECT_EQ(filePrefix("noext"), "[noext] ");
    EXPECT_EQ(filePrefix("/a/b/plugin.cpp"), "[plugin] "); //< From the cache.
}

TEST(Debug, SdkRelativeSourcePath)
{
    const std::string kit = "/home/u/tree/src/nx/kit/debug.cpp";
    EXPECT_EQ(sdkRelativePath("/home/u/tree/src/nx/sdk/helpers/error.cpp", kit),
        "nx/sdk/helpers/error.cpp");
    EXPECT_EQ(sdkRelativePath("/home/u/other/file.cpp", "/home/u/tree/kit.cpp"), "other/file.cpp");
    EXPECT_EQ(sdkRelativePath("relative/file.cpp", "/home/u/tree/kit.cpp"), "relative/file.cpp");
}

TEST(Debug, AssertionReportStandsOnItsOwnLineAndDoesNotStop)
{
    test::DiagnosticCapture capture;
    // The macro sits on the next line, so its reported line is one more.
    const int line = __LINE__ + 1;
    // The check returns false and execution continues.
    const bool passed = NX_KIT_CHECK("[pre] ", 1 + 1 == 3, "the message");
    EXPECT_FALSE(passed);
    EXPECT_EQ(capture.text(), "[pre] \n>>> ASSERTION FAILED: " + reportedSourcePath(__FILE__)
        + ":" + std::to_string(line) + " (1 + 1 == 3) the message\n");
#if OSTREL_SDK_GENERATION == 5
    const std::string reported = reportedSourcePath(__FILE__);
    const std::string full = __FILE__;
    EXPECT_NE(reported[0], '/');
    EXPECT_EQ(full.substr(full.size() - reported.size()), reported);
    EXPECT_NE(reported.find("nx/kit/debug_test.cpp"), std::string::npos);
#else
    EXPECT_EQ(reportedSourcePath(__FILE__), __FILE__);
#endif
}

TEST(Debug, AddressForm)
{
    EXPECT_EQ(toAddressString(nullptr), "null");
    int x = 0;
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%p", static_cast<void*>(&x));
    EXPECT_EQ(toAddressString(&x), expected);
}
