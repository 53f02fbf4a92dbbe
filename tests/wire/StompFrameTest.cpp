#include <gtest/gtest.h>

#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/wire/KQStompFrame.h>

using namespace ostrel;

namespace {

struct AddCase {
    const char* name;
    std::vector<TStompHeaderItem> adds;
    TStompHeaderList expected;
    std::string lookup;
    std::string lookupResult;
};

class AddHeaderOrder : public testing::TestWithParam<AddCase> {};

TEST_P(AddHeaderOrder, KeepsTheNewestNonEmptyValueInFront) {
    const AddCase& c = GetParam();
    TKQStompFrame frame("SEND");
    for (const auto& h : c.adds) frame.AddHeader(h.Name, h.Value);
    EXPECT_EQ(c.expected, frame.GetHeaders());
    EXPECT_EQ(c.lookupResult, frame.GetHeader(c.lookup));
}

INSTANTIATE_TEST_SUITE_P(
    Frame, AddHeaderOrder,
    testing::Values(AddCase{"distinct_names_append", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, "b", "2"},
                    AddCase{"repeat_goes_in_front",
                            {{"destination", "/queue/a"}, {"destination", "/queue/b"}},
                            {{"destination", "/queue/b"}, {"destination", "/queue/a"}},
                            "destination",
                            "/queue/b"},
                    AddCase{"three_copies_newest_first",
                            {{"x", "1"}, {"x", "2"}, {"x", "3"}},
                            {{"x", "3"}, {"x", "2"}, {"x", "1"}},
                            "x",
                            "3"},
                    AddCase{"empty_first_value_appends", {{"x", ""}, {"x", "v"}}, {{"x", ""}, {"x", "v"}}, "x", ""},
                    AddCase{"lookup_is_case_sensitive", {{"Id", "1"}}, {{"Id", "1"}}, "id", ""},
                    AddCase{"missing_name_reads_empty", {{"a", "1"}}, {{"a", "1"}}, "b", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, EmptyHeaderNameIsRefusedAndFrameUnchanged) {
    TKQStompFrame frame("SEND");
    frame.AddHeader("a", "1");
    try {
        frame.AddHeader("", "x");
        FAIL();
    } catch (const EIllegalArgumentException& e) {
        EXPECT_STREQ("Header name must not be empty", e.what());
    }
    EXPECT_EQ((TStompHeaderList{{"a", "1"}}), frame.GetHeaders());
}

TEST(Frame, ContentLengthReadsZeroUnlessAValidInteger) {
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {nullptr, 0},      {"5", 5},  {"abc", 0}, {"", 0}, {"2147483647", 2147483647},
        {"2147483648", 0}, {"5 ", 0}, {"-3", -3}};
    for (const auto& [value, expected] : cases) {
        TKQStompFrame frame("MESSAGE");
        if (value != nullptr) frame.AddHeader("content-length", value);
        EXPECT_EQ(expected, frame.GetContentLength()) << (value ? value : "(absent)");
    }
}

TEST(Frame, HeaderItemByIndexIsACopyAndChecked) {
    TKQStompFrame frame("SEND");
    frame.AddHeader("a", "1");
    frame.AddHeader("b", "2");
    EXPECT_EQ((TStompHeaderItem{"b", "2"}), frame.GetHeaderItem(1));
    EXPECT_THROW(frame.GetHeaderItem(-1), EArgumentOutOfRange);
    EXPECT_THROW(frame.GetHeaderItem(2), EArgumentOutOfRange);
    EXPECT_EQ(2u, frame.GetHeaders().size());
}

TEST(Frame, BodyAsStringDecodesUtf8) {
    TKQStompFrame frame;
    EXPECT_EQ("", frame.GetCommand());
    frame.SetBody("\xC3\xA9");
    EXPECT_EQ("\xC3\xA9", frame.GetBodyAsString());  // one character, e-acute
    // Octets that are not UTF-8 never reach a text unreplaced.
    frame.SetBody(
        std::string("a\xFF"
                    "b\xC3",
                    4));
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD",
        frame.GetBodyAsString());
    EXPECT_EQ(4u, frame.GetBody().size());
}

}  // namespace
