#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <ostrel/core/Decimal4.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/core/Random.h>

using namespace ostrel;

TEST(Decimal4, ParsesTheFixedFormatOnly) {
    struct Case {
        const char* text;
        std::optional<int64_t> units;
    };
    const Case cases[] = {
        {"2", 20000},
        {"2.0", 20000},
        {"+1.5", 15000},
        {"-1.5", -15000},
        {".5", 5000},
        {"5.", 50000},
        {"0.0001", 1},
        {"0.00005", 1},
        {"0.00004999", 0},
        {"-0.00005", -1},
        {"1.23456", 12346},
        {"1.23454", 12345},
        {"0007.25", 72500},
        {"922337203685477.5807", INT64_MAX},
        {"-922337203685477.5808", INT64_MIN},
        {"922337203685477.5808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1,5", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e2", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = TryParseDecimal4(c.text);
        ASSERT_EQ(c.units.has_value(), value.has_value());
        if (value) {
            EXPECT_EQ(*c.units, value->units);
        }
    }
}

TEST(Decimal4, MultipliesRoundingHalfAwayFromZero) {
    struct Case {
        int64_t a, b;
        std::optional<int64_t> product;
    };
    const Case cases[] = {
        {20000, 20000, 40000},     // 2 * 2
        {759375, 15000, 1139063},  // 75.9375 * 1.5 = 113.90625
        {-759375, 15000, -1139063},
        {1, 4999, 0},  // 0.0001 * 0.4999
        {1, 5000, 1},  // 0.0001 * 0.5
        {1, -5000, -1},
        {INT64_MAX, 10000, INT64_MAX},
        {INT64_MAX, 10001, std::nullopt},
        {INT64_MIN, -10000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " * " + std::to_string(c.b));
        auto product = TryMulRounded(TDecimal4{c.a}, TDecimal4{c.b});
        ASSERT_EQ(c.product.has_value(), product.has_value());
        if (product) {
            EXPECT_EQ(*c.product, product->units);
        }
    }
    EXPECT_EQ(-3, TDecimal4{-39999}.Trunc());
    EXPECT_EQ(30000, TDecimal4::FromInt(3).units);
    EXPECT_THROW(TDecimal4::FromInt(INT64_MAX / 1000), EIntOverflow);
}

// Option values percent-decode as in a URL; a "%" that starts no escape stays.
// Encoding gives back what decoding reads, through one option item.
TEST(OptionList, PercentEncodingOfValues) {
    const std::pair<const char*, const char*> decoded[] = {
        {"a%20%3D%201", "a = 1"}, {"%25", "%"},   {"name LIKE 'a%'", "name LIKE 'a%'"}, {"%zz%4", "%zz%4"},
        {"%41%4a", "AJ"},         {"100%", "100%"}, {"", ""},
    };
    for (const auto& [text, expected] : decoded) EXPECT_EQ(expected, PercentDecoded(text)) << text;
    const std::string texts[] = {"a&b %41\tc", std::string("nul\0x", 5), "plain"};
    for (const std::string& text : texts) {
        const std::string encoded = PercentEncodedOptionValue(text);
        const std::vector<std::string> items = SplitOptionItems("n=" + encoded);
        ASSERT_EQ(1u, items.size()) << encoded;
        EXPECT_EQ(text, PercentDecoded(OptionValue(items[0])));
    }
}

TEST(OptionList, SplitsAtTheDelimiterAndBlanks) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {"a=1", "b=2"}},
        {"a=1 b=2\tc", {"a=1", "b=2", "c"}},
        {"&&a=1&&", {"a=1"}},
        {"a=x=y", {"a=x=y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.items, SplitOptionItems(c.text));
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), SplitOptionItems("a;b", ';'));

    EXPECT_EQ("a", OptionName("a=x=y"));
    EXPECT_EQ("x=y", OptionValue("a=x=y"));
    EXPECT_EQ("", OptionName("flag"));
    EXPECT_EQ("", OptionValue("flag"));
    EXPECT_EQ("", OptionName("=v"));
    EXPECT_EQ("v", OptionValue("=v"));
}

TEST(Random, IndexesCoverTheWholeRange) {
    std::vector<int> seen(3, 0);
    for (int i = 0; i < 3000; ++i) {
        int32_t index = RandomIndex(3);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 3);
        ++seen[static_cast<size_t>(index)];
    }
    for (int hits : seen) EXPECT_GT(hits, 0);
    EXPECT_EQ(0, RandomIndex(1));
    EXPECT_THROW(RandomIndex(0), EAssertionFailed);
}
