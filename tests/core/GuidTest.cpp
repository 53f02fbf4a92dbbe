#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <ostrel/core/Guid.h>

TEST(Guid, RegistryFormAndUnique) {
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string g = ostrel::NewGuidText();
        ASSERT_EQ(38u, g.size());
        ASSERT_TRUE(std::regex_match(g, form)) << g;
        seen.insert(g);
    }
    EXPECT_EQ(1000u, seen.size());
}
