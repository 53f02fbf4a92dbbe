#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "MemoryCommAdapter.h"
#include "client/core/Exceptions.h"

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
                 200, "MESSAGE", {{"content-length", "5"}}, "hello", ""},
        ReadCase{"body_may_hold_nul_and_lf",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:4\n\na\0\nb\0\n"s); },
                 200, "MESSAGE", {{"content-length", "4"}}, "a\0\nb"s, ""},
        ReadCase{"body_in_pieces_with_pauses",
                 [](auto& a) { a.Arrive("MESSAGE\ncontent-length:3\n\na").Silence(2000).Arrive("b").Silence(2000).Arrive("c\0\n"s); },
                 200, "MESSAGE", {{"content-length", "3"}}, "abc", ""},
        ReadCase{"heartbeats_skipped",
                 [](auto& a) { a.Arrive("\n").Silence(50).Arrive("\r\n\n").Arrive("CONNECTED\nversion:1.2\n\n\0\n"s); },
                 200, "CONNECTED", {{"version", "1.2"}}, "", ""},
        ReadCase{"crlf_lines", [](auto& a) { a.Arrive("RECEIPT\r\nreceipt-id:7\r\n\r\n\0\n"s); },
                 200, "RECEIPT", {{"receipt-id", "7"}}, "", ""},
        ReadCase{"no_content_length_no_body", [](auto& a) { a.Arrive("RECEIPT\nreceipt-id:1\n\n\0\nMESSAGE\n"s); },
                 200, "RECEIPT", {{"receipt-id", "1"}}, "", "MESSAGE\n"},
        ReadCase{"invalid_content_length_reads_as_none", [](auto& a) { a.Arrive("ERROR\ncontent-length:x\n\n\0\n"s); },
                 200, "ERROR", {{"content-length", "x"}}, "", ""},
        ReadCase{"only_heartbeats_within_timeout",
                 [](auto& a) { a.Arrive("\n").Silence(150).Arrive("\n").Silence(100).Arrive("CONNECTED\n\n\0\n"s); },
                 200, std::nullopt, {}, "", "CONNECTED\n\n\0\n"s},
        ReadCase{"nothing_at_all", [](auto&) {}, 200, std::nullopt, {}, "", ""},
        ReadCase{"zero_timeout_takes_what_is_there", [](auto& a) { a.Arrive("RECEIPT\n\n\0\n"s); },
                 0, "RECEIPT", {}, "", ""},
        ReadCase{"negative_timeout_reads_one_line_only", [](auto& a) { a.Arrive("\nRECEIPT\n\n\0\n"s); },
                 -1, std::nullopt, {}, "", "RECEIPT\n\n\0\n"s},
        ReadCase{"two_frames_one_at_a_time", [](auto& a) { a.Arrive("RECEIPT\n\n\0\nRECEIPT\n\n\0\n"s); },
                 200, "RECEIPT", {}, "", "RECEIPT\n\n\0\n"s},
        ReadCase{"utf8_header_value", [](auto& a) { a.Arrive("MESSAGE\nk:caf\xC3\xA9\n\n\0\n"s); },
                 200, "MESSAGE", {{"k", "caf\xC3\xA9"}}, "", ""}),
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
        FailCase{"wrong_line_sep", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:5\n\nhello\0X"s); },
                 "Invalid trailing LINE_SEP byte #88 (expected #10)."},
        FailCase{"nul_without_lf_fails_on_next_octet", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:3\n\nabc\0MESSAGE\n"s); },
                 "Invalid trailing LINE_SEP byte #77 (expected #10)."},
        FailCase{"body_without_content_length", [](auto& a) { a.Arrive("MESSAGE\ndestination:/q\n\nhello\0\n"s); },
                 "Invalid trailing END_SEP byte #104 (expected #0)."},
        FailCase{"header_line_never_arrives",
                 [](auto& a) { a.Arrive("MESSAGE\ndestination:/q\nsubscr").Silence(6000).Arrive("iption:1\n\n\0\n"s); },
                 "Timed out after 5000 ms inside the frame header: MESSAGE\ndestination:/q\n"},
        FailCase{"body_shorter_than_announced", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:10\n\nabcd"); },
                 "Read timed out after 5000 ms"},
        FailCase{"terminator_never_arrives", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:1\n\nx"); },
                 "Read timed out after 5000 ms"},
        FailCase{"negative_content_length", [](auto& a) { a.Arrive("MESSAGE\ncontent-length:-1\n\n\0\n"s); },
                 "Invalid content-length -1"},
        FailCase{"decoder_error_passes_through", [](auto& a) { a.Arrive("SEND\n\n\0\n"s); },
                 "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #83\r\nFrame header: \r\nSEND\n\n"},
        FailCase{"escape_error_at_the_adapters_level", [](auto& a) { a.Arrive("MESSAGE\nk:a\\tb\n\n\0\n"s); },
                 "Unsupported escape sequence \\t"},
        FailCase{"line_longer_than_the_limit",
                 [](auto& a) {
                     a.SetMaxLineLength(64);
                     a.Arrive("MESSAGE\nk:" + std::string(100, 'v') + "\n\n\0\n"s);
                 },
                 "Max line length exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame header is decoded at the adapter's current level.
TEST(Adapter, ReadFrameDecodesAtTheCurrentLevel) {
    for (TStompVersion level : {STOMP_VERSION_1_0, STOMP_VERSION_1_1}) {
        TMemoryCommAdapter a;
        a.SetStompVersion(level);
        a.Arrive("MESSAGE\nk:a\\cb\n\n\0\n"s);
        EXPECT_EQ(level == STOMP_VERSION_1_0 ? "a\\cb" : "a:b", a.ReadFrame(200)->GetHeader("k"));
    }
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
        a.Silence(100).Arrive("\n").Silence(100).Arrive("\n").Silence(100).Arrive("\n").Silence(40).Arrive("CONNECTED\n\n\0\n"s);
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
