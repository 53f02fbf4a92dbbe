#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "tests/support/MemoryCommAdapter.h"
#include <ostrel/core/Exceptions.h>

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::string_literals;

namespace {

struct ReadCase {
    const char* name;
    std::function<void(TMemoryCommAdapter&)> script;
    int32_t timeoutMs;
    // Expected frame (command, headers, body), or none.
    std::optional<std::string> command;
    TStompHeaderList headers;
    TBytes body;
    std::string unread;  // what must be left in the stream afterwards
};

class ReadFrameOk : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFrameOk, YieldsTheFrameAndConsumesExactlyIt) {
    const ReadCase& c = GetParam();
    TMemoryCommAdapter a;
    a.SetStompVersion(STOMP_VERSION_1_2);
    c.script(a);
    auto frame = a.ReadFrame(c.timeoutMs);
    if (!c.command) {
        EXPECT_EQ(nullptr, frame);
    } else {
        ASSERT_NE(nullptr, frame);
        EXPECT_EQ(*c.command, frame->GetCommand());
        EXPECT_EQ(c.headers, frame->GetHeaders());
        EXPECT_EQ(c.body, frame->GetBody());
    }
    EXPECT_EQ(c.unread, a.Unread());
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, ReadFrameOk,
    ::testing::Values(
        ReadCase{"message_with_body",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:5\n\nhello\0\n"s); },
                 200,
                 "MESSAGE",
                 {{"content-length", "5"}},
                 "hello",
                 ""},
        ReadCase{"body_may_hold_nul_and_lf",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:4\n\na\0\nb\0\n"s); },
                 200,
                 "MESSAGE",
                 {{"content-length", "4"}},
                 "a\0\nb"s,
                 ""},
        ReadCase{
            "body_in_pieces_with_pauses",
            [](auto& a) {
                a.Arrive("MESSAGE\ncontent-length:3\n\na").Silence(2000).Arrive("b").Silence(2000).Arrive("c\0\n"s);
            },
            200,
            "MESSAGE",
            {{"content-length", "3"}},
            "abc",
            ""},
        ReadCase{"heartbeats_skipped",
                 [](auto& a) { a.Arrive("\n").Silence(50).Arrive("\r\n\n").Arrive("CONNECTED\nversion:1.2\n\n\0\n"s); },
                 200,
                 "CONNECTED",
                 {{"version", "1.2"}},
                 "",
                 ""},
        ReadCase{"crlf_lines",
                 [](auto& a) { a.Arrive("RECEIPT\r\nreceipt-id:7\r\n\r\n\0\n"s); },
                 200,
                 "RECEIPT",
                 {{"receipt-id", "7"}},
                 "",
                 ""},
        ReadCase{"no_content_length_no_body",
                 [](auto& a) { a.Arrive("RECEIPT\nreceipt-id:1\n\n\0\nMESSAGE\n"s); },
                 200,
                 "RECEIPT",
                 {{"receipt-id", "1"}},
                 "",
                 "MESSAGE\n"},
        // Frame ends STOMP allows: NUL alone, NUL and CR LF, several line ends.
        ReadCase{"nul_alone",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:2\n\nab\0MESSAGE\n"s); },
                 200,
                 "MESSAGE",
                 {{"content-length", "2"}},
                 "ab",
                 "MESSAGE\n"},
        ReadCase{"nul_then_crlf",
                 [](auto& a) { a.Arrive("RECEIPT\nreceipt-id:1\n\n\0\r\nMESSAGE\n"s); },
                 200,
                 "RECEIPT",
                 {{"receipt-id", "1"}},
                 "",
                 "MESSAGE\n"},
        ReadCase{"line_end_arriving_later_is_left",
                 [](auto& a) { a.Arrive("RECEIPT\n\n\0"s).Arrive("\n"); },
                 200,
                 "RECEIPT",
                 {},
                 "",
                 "\n"},
        ReadCase{
            "several_line_ends_between_frames",
            [](auto& a) { a.Arrive("RECEIPT\nreceipt-id:1\n\n\0\n\r\n\n"s).Arrive("RECEIPT\nreceipt-id:2\n\n\0"s); },
            200,
            "RECEIPT",
            {{"receipt-id", "1"}},
            "",
            "\r\n\nRECEIPT\nreceipt-id:2\n\n\0"s},
        // Without content-length the body ends at the first NUL.
        ReadCase{"body_without_content_length",
                 [](auto& a) { a.Arrive("MESSAGE\ndestination:/q\n\nhello\nworld\0\n"s); },
                 200,
                 "MESSAGE",
                 {{"destination", "/q"}},
                 "hello\nworld",
                 ""},
        ReadCase{
            "body_without_content_length_in_pieces",
            [](auto& a) { a.Arrive("ERROR\nmessage:m\n\nab").Silence(3000).Arrive("c").Silence(3000).Arrive("\0"s); },
            200,
            "ERROR",
            {{"message", "m"}},
            "abc",
            ""},
        ReadCase{"empty_content_length_reads_as_none",
                 [](auto& a) { a.Arrive("ERROR\ncontent-length:\n\nab\0\n"s); },
                 200,
                 "ERROR",
                 {{"content-length", ""}},
                 "ab",
                 ""},
        // The first content-length counts, as every repeated header.
        ReadCase{"first_content_length_counts",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:3\ncontent-length:1\n\na\0b\0\n"s); },
                 200,
                 "MESSAGE",
                 {{"content-length", "3"}, {"content-length", "1"}},
                 "a\0b"s,
                 ""},
        ReadCase{"only_heartbeats_within_timeout",
                 [](auto& a) { a.Arrive("\n").Silence(150).Arrive("\n").Silence(100).Arrive("CONNECTED\n\n\0\n"s); },
                 200,
                 std::nullopt,
                 {},
                 "",
                 "CONNECTED\n\n\0\n"s},
        ReadCase{"nothing_at_all", [](auto&) {}, 200, std::nullopt, {}, "", ""},
        ReadCase{"zero_timeout_takes_what_is_there",
                 [](auto& a) { a.Arrive("RECEIPT\n\n\0\n"s); },
                 0,
                 "RECEIPT",
                 {},
                 "",
                 ""},
        ReadCase{"negative_timeout_reads_one_line_only",
                 [](auto& a) { a.Arrive("\nRECEIPT\n\n\0\n"s); },
                 -1,
                 std::nullopt,
                 {},
                 "",
                 "RECEIPT\n\n\0\n"s},
        ReadCase{"two_frames_one_at_a_time",
                 [](auto& a) { a.Arrive("RECEIPT\n\n\0\nRECEIPT\n\n\0\n"s); },
                 200,
                 "RECEIPT",
                 {},
                 "",
                 "RECEIPT\n\n\0\n"s},
        ReadCase{"utf8_header_value",
                 [](auto& a) { a.Arrive("MESSAGE\nk:caf\xC3\xA9\n\n\0\n"s); },
                 200,
                 "MESSAGE",
                 {{"k", "caf\xC3\xA9"}},
                 "",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    std::function<void(TMemoryCommAdapter&)> script;
    std::string message;
};

class ReadFrameFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ReadFrameFails, WithTheExpectedError) {
    const FailCase& c = GetParam();
    TMemoryCommAdapter a;
    a.SetStompVersion(STOMP_VERSION_1_2);
    c.script(a);
    try {
        a.ReadFrame(200);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(c.message, e.what());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, ReadFrameFails,
    ::testing::Values(
        FailCase{"body_longer_than_announced", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:3\n\nhello\0\n"s); },
                 "Invalid trailing END_SEP byte #108 (expected #0)."},
        FailCase{"body_without_content_length_never_ends", [](auto& a) { a.Arrive("MESSAGE\n\nhello"s); },
                 "Read timed out after 5000 ms"},
        FailCase{"header_line_never_arrives",
                 [](auto& a) { a.Arrive("MESSAGE\ndestination:/q\nsubscr").Silence(6000).Arrive("iption:1\n\n\0\n"s); },
                 "Timed out after 5000 ms inside the frame header: MESSAGE\ndestination:/q\n"},
        FailCase{"body_shorter_than_announced", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:10\n\nabcd"); },
                 "Read timed out after 5000 ms"},
        FailCase{"terminator_never_arrives", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:1\n\nx"); },
                 "Read timed out after 5000 ms"},
        // A length that is not a 32-bit count is named, not read as none.
        FailCase{"negative_content_length", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:-1\n\n\0\n"s); },
                 "Invalid content-length \"-1\""},
        FailCase{"content_length_2_pow_40",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:1099511627776\n\nabc\0\n"s); },
                 "Invalid content-length \"1099511627776\""},
        FailCase{"content_length_2_pow_32_plus_5",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:4294967301\n\nabcde\0\n"s); },
                 "Invalid content-length \"4294967301\""},
        FailCase{"content_length_10_pow_20",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:100000000000000000000\n\n\0\n"s); },
                 "Invalid content-length \"100000000000000000000\""},
        FailCase{"content_length_not_a_number", [](auto& a) { a.Arrive("ERROR\ncontent-length:5x\n\nabcde\0\n"s); },
                 "Invalid content-length \"5x\""},
        FailCase{"long_content_length_quoted_in_part",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:" + std::string(1000, '9') + "\n\n\0\n"s); },
                 "Invalid content-length \"" + std::string(40, '9') + "...\""},
        FailCase{"decoder_error_passes_through", [](auto& a) { a.Arrive("SEND\n\n\0\n"s); },
                 "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #83\r\nFrame header: "
                 "\r\nSEND\n\n"},
        FailCase{"escape_error_at_the_adapters_level", [](auto& a) { a.Arrive("MESSAGE\nk:a\\tb\n\n\0\n"s); },
                 "Unsupported escape sequence \\t"},
        FailCase{"line_longer_than_the_limit",
                 [](auto& a) {
                     a.SetMaxLineLength(64);
                     a.Arrive("MESSAGE\nk:" + std::string(100, 'v') + "\n\n\0\n"s);
                 },
                 "Max line length exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame header is decoded at the adapter's current level, and at 1.0 by
// the rules of 1.2 for a broker that escapes at every level (RabbitMQ).
TEST(Adapter, ReadFrameDecodesAtTheCurrentLevel) {
    struct Case {
        TStompVersion Level;
        bool EscapeAtStomp10;
        std::string Value;
    };
    for (const Case& c : {Case{STOMP_VERSION_1_0, false, "a\\cb\\r\\\\"}, Case{STOMP_VERSION_1_1, false, "a:b\r\\"},
                          Case{STOMP_VERSION_1_0, true, "a:b\r\\"}, Case{STOMP_VERSION_1_2, true, "a:b\r\\"}}) {
        TMemoryCommAdapter a;
        a.SetStompVersion(c.Level);
        a.SetEscapeHeadersAtStomp10(c.EscapeAtStomp10);
        EXPECT_EQ(c.EscapeAtStomp10 ? STOMP_VERSION_1_2 : c.Level, a.GetHeaderEscapeLevel());
        a.Arrive("MESSAGE\nk:a\\cb\\r\\\\\n\n\0\n"s);
        EXPECT_EQ(c.Value, a.ReadFrame(200)->GetHeader("k")) << int(c.Level) << c.EscapeAtStomp10;
    }
}

// The header block as a whole is bounded like each of its lines, and the
// error quotes only its beginning.
TEST(Adapter, HeaderBlockBeyondItsLimitFails) {
    std::string lines;
    for (int i = 0; lines.size() < static_cast<size_t>(MaxHeaderBlockLength) - 2000; ++i)
        lines += "k" + std::to_string(i) + ":" + std::string(1000, 'v') + "\n";
    {
        TMemoryCommAdapter a;
        a.Arrive("MESSAGE\n" + lines + "\n\0\n"s);
        EXPECT_NE(nullptr, a.ReadFrame(200));
    }
    TMemoryCommAdapter a;
    a.Arrive("MESSAGE\n" + lines + lines + "\n\0\n"s);
    try {
        a.ReadFrame(200);
        FAIL() << "no error";
    } catch (const EKQStompError& e) {
        const std::string message = e.what();
        EXPECT_EQ(0u, message.find("Frame header longer than 1048576 octets: MESSAGE\nk0:vvv"))
            << message.substr(0, 200);
        EXPECT_LT(message.size(), 300u);
    }
    // A max line length above the block limit raises the block limit with it.
    TMemoryCommAdapter b;
    b.SetMaxLineLength(4 * MaxHeaderBlockLength);
    b.Arrive("MESSAGE\nk:" + std::string(2 * MaxHeaderBlockLength, 'v') + "\n\n\0\n"s);
    EXPECT_NE(nullptr, b.ReadFrame(200));
}

// An announced length far beyond what arrives fails by time-out after reading
// in bounded pieces, never by reserving the announced size up front.
TEST(Adapter, HugeContentLengthIsReadInBoundedPieces) {
    TMemoryCommAdapter a;
    a.Arrive("MESSAGE\ncontent-length:2147483647\n\n" + std::string(200000, 'x'));
    EXPECT_THROW(a.ReadFrame(200), EMemoryReadTimeout);
    EXPECT_LE(a.LargestByteRead(), 64 * 1024);
}

TEST(Adapter, LargeBodyArrivesWhole) {
    TMemoryCommAdapter a;
    std::string body(300000, 'b');
    for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i % 251);
    a.Arrive("MESSAGE\ncontent-length:300000\n\n" + body + "\0\n"s);
    auto frame = a.ReadFrame(200);
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(body, frame->GetBody());
}

TEST(Adapter, HeartbeatsInFrontOfAFrameAreRecordedWhenTheServerSendsThem) {
    for (int32_t incoming : {0, 1000}) {
        TMemoryCommAdapter a(5000);
        a.SetIncomingHeartbeat(incoming);
        a.Silence(100).Arrive("\n").Silence(100).Arrive("\n").Silence(100).Arrive("\n").Silence(40).Arrive(
            "CONNECTED\n\n\0\n"s);
        auto frame = a.ReadFrame(1000);
        ASSERT_NE(nullptr, frame);
        EXPECT_EQ("CONNECTED", frame->GetCommand());
        // The time of the third empty line.
        EXPECT_EQ(incoming > 0 ? 5300u : 0u, a.GetLastHeartbeat()) << incoming;
    }
}

// Elapsed time in front of a frame is counted modulo 2^32 across the wrap.
TEST(Adapter, FirstLineTimeoutSpansTheTickWrap) {
    TMemoryCommAdapter a(0xFFFFFFFFu - 49);
    a.Arrive("\n").Silence(120).Arrive("\n").Silence(100).Arrive("RECEIPT\n\n\0\n"s);
    EXPECT_EQ("", a.ReadFirstLine(200));
    EXPECT_EQ(150u, a.Now());  // 50 ms before the wrap, 150 after: 200 ms in all
}

}  // namespace
