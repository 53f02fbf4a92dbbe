#include <gtest/gtest.h>

#include <limits>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>

using namespace ostrel;

TEST(Convert, ReadsDecimalIntegers) {
    struct Case {
        const char* text;
        int64_t value;
        bool fits32;
    };
    const Case cases[] = {
        {"0", 0, true},
        {"42", 42, true},
        {"-7", -7, true},
        {"+5", 5, true},
        {"007", 7, true},
        {"2147483647", 2147483647, true},
        {"-2147483648", -2147483648LL, true},
        {"2147483648", 2147483648LL, false},
        {"9223372036854775807", std::numeric_limits<int64_t>::max(), false},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, StrToInt64(c.text));
        if (c.fits32)
            EXPECT_EQ(c.value, StrToInt(c.text));
        else
            EXPECT_THROW(StrToInt(c.text), EConvertError);
    }
}

TEST(Convert, RefusesEverythingElseWithTheStandardMessage) {
    const char* bad[] = {"",
                         " 1",
                         "1 ",
                         "x",
                         "-",
                         "+",
                         "1.5",
                         "0x10",
                         "9223372036854775808",
                         "-9223372036854775809",
                         "99999999999999999999999"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            StrToInt64(text);
            FAIL();
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string("''") + text + "'' is not a valid integer value", e.what());
        }
        EXPECT_FALSE(TryStrToInt(text).has_value());
        EXPECT_EQ(-3, StrToIntDef(text, -3));
    }
}

TEST(Convert, TextHelpersIgnoreTheLocale) {
    EXPECT_EQ("abc-z", LowerCase("AbC-Z"));
    EXPECT_EQ("ABC-Z", UpperCase("abc-z"));
    EXPECT_TRUE(SameText("Content-Length", "content-length"));
    EXPECT_FALSE(SameText("abc", "abcd"));
    EXPECT_TRUE(StartsText("STOMP", "stomp://x"));
    EXPECT_EQ("a b", Trim(" \t a b \r\n"));
    EXPECT_EQ("-9223372036854775808", IntToStr(std::numeric_limits<int64_t>::min()));
}
