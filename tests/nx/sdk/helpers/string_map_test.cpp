/*
 * Checks StringMap enumeration in sorted key order and the null answers for indexes outside 0 to
 * count-1 and for null or missing keys. Also checks that an existing key is replaced silently, and
 * that an empty key raises an assertion report but is still stored.
 */
#include <gtest/gtest.h>

#include <nx/sdk/helpers/string_map.h>

#include "../../../support/diagnostic_capture.h"

using namespace nx::sdk;

TEST(StringMap, EnumeratesInKeyOrderWithRangeChecks)
{
    auto map = toPtr(new StringMap());
    map->setItem("b", "2");
    map->setItem("a", "1");
    map->setItem("c", "3");
    ASSERT_EQ(map->count(), 3);
    EXPECT_STREQ(map->key(0), "a");
    EXPECT_STREQ(map->key(1), "b");
    EXPECT_STREQ(map->key(2), "c");
    EXPECT_STREQ(map->value(1), "2");
    // An index equal to count, a negative one and one far past the end all give null for both key
    // and value.
    for (int outside: {3, -1, 1000})
    {
        EXPECT_EQ(map->key(outside), nullptr) << outside;
        EXPECT_EQ(map->value(outside), nullptr) << outside;
    }
    EXPECT_EQ(map->value(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(map->value("missing"), nullptr);
}

TEST(StringMap, ReplacesAndReportsEmptyKey)
{
    test::DiagnosticCapture capture;
    auto map = toPtr(new StringMap());
    map->setItem("k", "1");
    map->setItem("k", "2");
    EXPECT_EQ(map->count(), 1);
    EXPECT_STREQ(map->value("k"), "2");
    // Replacing a key raises no report. Only the empty key below does, and its report starts with
    // the map's tag line.
    EXPECT_TRUE(capture.text().empty());
    map->setItem("", "x");
    EXPECT_STREQ(map->value(""), "x");
    EXPECT_EQ(capture.text().rfind("[string_map] \n>>> ASSERTION FAILED: ", 0), 0u);
    EXPECT_NE(capture.text().find("(!key.empty()) \n"), std::string::npos);
}
