#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "client/core/Settings.h"

using namespace ostrel;

TEST(Settings, DefaultPasswordComesFromTheEnvironmentElseLapis) {
    const char* const name = "OSTREL_DEFAULT_PASSWORD";
    const char* saved = std::getenv(name);
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;

    struct Case { const char* value; const char* expected; };  // value nullptr: unset
    const Case cases[] = {{nullptr, "lapis"}, {"", "lapis"}, {"s3cret", "s3cret"}, {" with blanks ", " with blanks "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv(name, c.value, 1);
        else
            unsetenv(name);
        EXPECT_EQ(c.expected, DefaultPassword());
    }

    if (before)
        setenv(name, before->c_str(), 1);
    else
        unsetenv(name);
}
