#include <gtest/gtest.h>

#include <ostrel/core/Settings.h>
#include "tests/support/ScopedEnv.h"

using namespace ostrel;

TEST(Settings, DefaultPasswordComesFromTheEnvironmentElseLapis) {
    const ostrel::testing::TScopedEnv password("OSTREL_DEFAULT_PASSWORD", nullptr);
    struct Case {
        const char* value;
        const char* expected;
    };  // value nullptr: unset
    const Case cases[] = {{nullptr, "lapis"}, {"", "lapis"}, {"s3cret", "s3cret"}, {" with blanks ", " with blanks "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        password.Set(c.value);
        EXPECT_EQ(c.expected, DefaultPassword());
    }
}
