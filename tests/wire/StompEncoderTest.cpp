#include <gtest/gtest.h>

#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/wire/KQStompDecoder.h>
#include <ostrel/wire/KQStompEncoder.h>
#include <ostrel/wire/KQStompFrame.h>

using namespace ostrel;
using namespace std::string_literals;

namespace {

struct EncodeCase {
    const char* name;
    std::string command;
    std::vector<TStompHeaderItem> headers;  // in AddHeader order
    TBytes body;
    TStompVersion level;
    TBytes expected;
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesTheWireLayout) {
    const EncodeCase& c = GetParam();
    TKQStompFrame frame(c.command);
    for (const auto& h : c.headers) frame.AddHeader(h.Name, h.Value);
    frame.SetBody(c.body);
    EXPECT_EQ(c.expected, EncodeFrame(frame, c.level));
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, Encode,
    testing::Values(
        EncodeCase{"disconnect_bare", "DISCONNECT", {}, "", 1, "DISCONNECT\n\n\0"s},
        EncodeCase{"send_with_body",
                   "SEND",
                   {{"destination", "/queue/a"}, {"content-length", "5"}},
                   "hello",
                   3,
                   "SEND\ndestination:/queue/a\ncontent-length:5\n\nhello\0"s},
        EncodeCase{"repeated_name_newest_first",
                   "SEND",
                   {{"destination", "/queue/a"}, {"destination", "/queue/b"}},
                   "",
                   2,
                   "SEND\ndestination:/queue/b\ndestination:/queue/a\n\n\0"s},
        EncodeCase{"body_octets_unchanged", "SEND", {}, "a\0b\n\\:"s, 3, "SEND\n\na\0b\n\\:\0"s},
        EncodeCase{"colon_level1_raw", "SEND", {{"k", "a:b"}}, "", 1, "SEND\nk:a:b\n\n\0"s},
        EncodeCase{"colon_level2_escaped", "SEND", {{"k", "a:b"}}, "", 2, "SEND\nk:a\\cb\n\n\0"s},
        EncodeCase{"colon_level3_escaped", "SEND", {{"k", "a:b"}}, "", 3, "SEND\nk:a\\cb\n\n\0"s},
        EncodeCase{"backslash_level1_raw", "SEND", {{"k", "a\\b"}}, "", 1, "SEND\nk:a\\b\n\n\0"s},
        EncodeCase{"backslash_level2_doubled", "SEND", {{"k", "a\\b"}}, "", 2, "SEND\nk:a\\\\b\n\n\0"s},
        EncodeCase{"lf_level2_escaped", "SEND", {{"k", "a\nb"}}, "", 2, "SEND\nk:a\\nb\n\n\0"s},
        EncodeCase{"cr_level3_escaped", "SEND", {{"k", "a\rb"}}, "", 3, "SEND\nk:a\\rb\n\n\0"s},
        EncodeCase{"name_escaped_too", "SEND", {{"a:b\\", "v"}}, "", 3, "SEND\na\\cb\\\\:v\n\n\0"s},
        EncodeCase{"connect_level3_only_backslash",
                   "CONNECT",
                   {{"passcode", "p\\w:x"}},
                   "",
                   3,
                   "CONNECT\npasscode:p\\\\w:x\n\n\0"s},
        // CONNECT goes out at level 1, to brokers that unescape it: \n stays two characters.
        EncodeCase{"connect_level1_backslash_doubled",
                   "CONNECT",
                   {{"passcode", "p\\w:x\\n"}},
                   "",
                   1,
                   "CONNECT\npasscode:p\\\\w:x\\\\n\n\n\0"s},
        EncodeCase{"connect_prefix_is_not_connect", "CONNECTX", {{"k", "a:b"}}, "", 3, "CONNECTX\nk:a\\cb\n\n\0"s},
        EncodeCase{"utf8_value_as_octets", "SEND", {{"k", "caf\xC3\xA9"}}, "", 3, "SEND\nk:caf\xC3\xA9\n\n\0"s},
        EncodeCase{"empty_value", "SEND", {{"k", ""}}, "", 3, "SEND\nk:\n\n\0"s}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
    const char* name;
    std::string command;
    TStompHeaderItem header;
    TStompVersion level;
    std::string message;
};

class EncodeRefuses : public testing::TestWithParam<RefuseCase> {};

// A raw line feed would end the header line early and let the text add
// headers or a body of its own; a raw colon in a name moves the name/value split.
TEST_P(EncodeRefuses, HeaderTextThatWouldChangeTheFrame) {
    const RefuseCase& c = GetParam();
    TKQStompFrame frame(c.command);
    frame.AddHeader(c.header.Name, c.header.Value);
    try {
        EncodeFrame(frame, c.level);
        FAIL();
    } catch (const EIllegalArgumentException& e) {
        EXPECT_EQ(c.message, e.what());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, EncodeRefuses,
    testing::Values(
        RefuseCase{"lf_value_level1",
                   "SEND",
                   {"destination", "/queue/a\ndestination:/queue/b"},
                   1,
                   "The STOMP header destination contains a line feed, which this frame cannot carry unescaped"},
        RefuseCase{"lf_value_connect_level3",
                   "CONNECT",
                   {"login", "u\n\nbody"},
                   3,
                   "The STOMP header login contains a line feed, which this frame cannot carry unescaped"},
        RefuseCase{"colon_name_level1",
                   "SEND",
                   {"a:b", "v"},
                   1,
                   "The STOMP header name a:b contains a colon, which this frame cannot carry unescaped"},
        RefuseCase{"colon_name_connect_level2",
                   "CONNECT",
                   {"a:b", "v"},
                   2,
                   "The STOMP header name a:b contains a colon, which this frame cannot carry unescaped"},
        // Brokers refuse a raw CR, and one before the LF would read as a CR LF.
        RefuseCase{"cr_value_level1",
                   "SEND",
                   {"k", "a\rb"},
                   1,
                   "The STOMP header k contains a carriage return, which this frame cannot carry unescaped"},
        RefuseCase{"cr_value_level2_at_the_end",
                   "SEND",
                   {"k", "ab\r"},
                   2,
                   "The STOMP header k contains a carriage return, which this frame cannot carry unescaped"},
        RefuseCase{"cr_name_level2",
                   "SEND",
                   {"k\r", "v"},
                   2,
                   "The STOMP header k\r contains a carriage return, which this frame cannot carry unescaped"},
        RefuseCase{"cr_value_connect_level3",
                   "CONNECT",
                   {"passcode", "p\r"},
                   3,
                   "The STOMP header passcode contains a carriage return, which this frame cannot carry unescaped"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoder, EscapeHeaderTextFollowsTheLevelTable) {
    struct Case {
        std::string text;
        bool connect;
        TStompVersion level;
        TBytes expected;
    };
    const std::vector<Case> cases = {
        {"plain", false, 3, "plain"},      {"\\:", false, 1, "\\:"},
        {"\\\n:", false, 2, "\\\\\\n\\c"}, {"\\\n:\r", false, 3, "\\\\\\n\\c\\r"},
        {"\\:", true, 1, "\\\\:"},         {"\\:", true, 2, "\\\\:"},
        {"\\:", true, 3, "\\\\:"},         {"", false, 3, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, EscapeHeaderText(c.text, c.connect, c.level)) << int(c.level) << " connect=" << c.connect;
    EXPECT_THROW(EscapeHeaderText("a\nb", false, 1), EIllegalArgumentException);
    EXPECT_THROW(EscapeHeaderText("a\nb", true, 3), EIllegalArgumentException);
    EXPECT_THROW(EscapeHeaderText("a\rb", false, 2), EIllegalArgumentException);
    EXPECT_THROW(EscapeHeaderText("a\rb", true, 3), EIllegalArgumentException);
    EXPECT_THROW(EscapeHeaderText("a", false, 4), EAssertionFailed);
}

// A writer's one buffer holds exactly the last frame encoded into it, whatever
// came before, larger or smaller.
TEST(Encoder, EncodingIntoAReusedBufferReplacesItsContent) {
    TKQStompFrame large("SEND");
    large.AddHeader("destination", "/queue/a");
    large.SetBody(TBytes(70000, 'x'));
    TKQStompFrame small("ACK");
    small.AddHeader("id", "a:1");
    TBytes buffer = "left over";
    for (const TKQStompFrame* frame : {&large, &small, &large, &small}) {
        EncodeFrame(*frame, STOMP_VERSION_1_2, buffer);
        EXPECT_EQ(EncodeFrame(*frame, STOMP_VERSION_1_2), buffer) << frame->GetCommand();
    }
    EXPECT_EQ("ACK\nid:a\\c1\n\n\0"s, buffer);
    // A frame that cannot be encoded raises as before.
    TKQStompFrame bad("SEND");
    bad.AddHeader("destination", "a\nb");
    EXPECT_THROW(EncodeFrame(bad, STOMP_VERSION_1_0, buffer), EIllegalArgumentException);
}

// What the encoder writes at levels 2 and 3, the decoder reads back unchanged.
TEST(Encoder, EscapedHeadersDecodeBackToTheSameText) {
    const std::vector<std::string> texts = {"plain",         "a:b",      "a\\b",        "line\nfeed",
                                            "\\n literally", "::\\\\::", "caf\xC3\xA9", "x\\"};
    for (TStompVersion level : {STOMP_VERSION_1_1, STOMP_VERSION_1_2}) {
        TKQStompFrame frame("MESSAGE");
        for (size_t i = 0; i < texts.size(); ++i) frame.AddHeader(texts[i] + std::to_string(i), texts[i]);
        if (level == STOMP_VERSION_1_2) frame.AddHeader("cr", "a\rb");
        const TBytes wire = EncodeFrame(frame, level);
        const std::string block = wire.substr(0, wire.find("\n\n") + 2);
        auto decoded = TKQStompDecoder().Decode(block, level);
        EXPECT_EQ(frame.GetHeaders(), decoded->GetHeaders()) << int(level);
    }
}

}  // namespace
