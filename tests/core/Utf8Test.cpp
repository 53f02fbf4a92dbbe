#include <gtest/gtest.h>

#include <vector>

#include <ostrel/core/Utf8.h>

using namespace ostrel;

TEST(Utf8, DecodeKeepsWellFormedTextAndReplacesTheRest) {
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},                          // truncated at the end
        {"\xE2\x82", R},                      // one replacement for a truncated sequence
        {"\xC0\xAF", R + R},                  // overlong
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82"
         "a",
         R + "a"},
        {std::string("\0x", 2), std::string("\0x", 2)},
        // Runs longer than a word on either side of what is replaced.
        {"0123456789abcdef\xFF"
         "0123456789abcdef\xC3\xA9\xE2\x82",
         "0123456789abcdef" + R + "0123456789abcdef\xC3\xA9" + R},
        {"\xC3\xA9"
         "0123456789\x80\x80"
         "0123456789",
         "\xC3\xA9"
         "0123456789" +
             R + R + "0123456789"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(out, Utf8Decode(in)) << in;
        EXPECT_EQ(in == out, IsValidUtf8(in)) << in;
        std::string inPlace = in;
        Utf8DecodeInPlace(inPlace);
        EXPECT_EQ(out, inPlace) << in;
        // The well-formed start is what decoding keeps as it is.
        const size_t valid = Utf8ValidLength(in);
        EXPECT_EQ(in.substr(0, valid), out.substr(0, valid)) << in;
        EXPECT_TRUE(valid == in.size() || out.compare(valid, R.size(), R) == 0) << in;
    }
}

// Long ASCII text is checked in blocks: one sequence at every position, in
// and across the blocks and in the tail, is still read as it is.
TEST(Utf8, OneSequenceAnywhereInALongAsciiText) {
    const std::string ascii(200, 'a');
    const std::vector<std::pair<std::string, bool>> sequences = {
        {"\xFF", false}, {"\x80", false}, {"\xC3", false}, {"\xE2\x82", false},
        {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
    };
    for (const auto& [sequence, valid] : sequences) {
        for (size_t pos = 0; pos + sequence.size() <= ascii.size(); ++pos) {
            std::string text = ascii;
            text.replace(pos, sequence.size(), sequence);
            ASSERT_EQ(valid, IsValidUtf8(text)) << ::testing::PrintToString(sequence) << " at " << pos;
            // A truncated sequence at the very end as well.
            if (pos + sequence.size() == ascii.size() && sequence.size() > 1) {
                ASSERT_FALSE(IsValidUtf8(text.substr(0, text.size() - 1))) << "cut at " << pos;
            }
        }
    }
    EXPECT_TRUE(IsValidUtf8(ascii));
    EXPECT_TRUE(IsValidUtf8(ascii + "\xC3\xA9" + ascii + "\xE2\x82\xAC" + ascii));
}

TEST(Utf8, CharAtReadsCodePoints) {
    EXPECT_EQ(U'A', Utf8CharAt("A", 0).CodePoint);
    const TUtf8Char e = Utf8CharAt("\xC3\xA9", 0);
    EXPECT_EQ(0xE9u, static_cast<uint32_t>(e.CodePoint));
    EXPECT_EQ(2u, e.Length);
    const TUtf8Char emoji = Utf8CharAt("x\xF0\x9F\x98\x80", 1);
    EXPECT_EQ(0x1F600u, static_cast<uint32_t>(emoji.CodePoint));
    EXPECT_EQ(4u, emoji.Length);
    const TUtf8Char bad = Utf8CharAt("\xFF", 0);
    EXPECT_FALSE(bad.Valid);
    EXPECT_EQ(0xFFu, static_cast<uint32_t>(bad.CodePoint));
    EXPECT_EQ(1u, bad.Length);
}
