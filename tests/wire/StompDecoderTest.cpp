#include <gtest/gtest.h>

#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/wire/KQStompDecoder.h>

using namespace ostrel;
using namespace std::string_literals;

namespace {

struct DecodeCase {
    const char* name;
    std::string block;
    TStompVersion level;
    std::string command;
    TStompHeaderList headers;  // list order after decoding
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsCommandAndHeaders) {
    const DecodeCase& c = GetParam();
    auto frame = TKQStompDecoder().Decode(c.block, c.level);
    EXPECT_EQ(c.command, frame->GetCommand());
    EXPECT_EQ(c.headers, frame->GetHeaders());
    EXPECT_TRUE(frame->GetBody().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, Decode,
    testing::Values(
        DecodeCase{"connected_no_headers", "CONNECTED\n\n", 1, "CONNECTED", {}},
        DecodeCase{
            "message_one_header", "MESSAGE\ndestination:/queue/a\n\n", 2, "MESSAGE", {{"destination", "/queue/a"}}},
        DecodeCase{"error_and_receipt", "ERROR\nmessage:m\n\n", 3, "ERROR", {{"message", "m"}}},
        DecodeCase{"receipt", "RECEIPT\nreceipt-id:7\n\n", 3, "RECEIPT", {{"receipt-id", "7"}}},
        DecodeCase{"first_character_decides", "MSG\n\n", 3, "MESSAGE", {}},
        // Headers start after the received command line, whatever its length.
        DecodeCase{"short_command_line", "MSG\ndestination:/queue/a\n\n", 3, "MESSAGE", {{"destination", "/queue/a"}}},
        DecodeCase{"long_command_line", "MESSAGE-AND-MORE\nk:v\n\n", 3, "MESSAGE", {{"k", "v"}}},
        DecodeCase{"one_letter_command", "C\n\n", 3, "CONNECTED", {}},
        DecodeCase{"escaped_colon_level2", "MESSAGE\nk:a\\cb\n\n", 2, "MESSAGE", {{"k", "a:b"}}},
        DecodeCase{"escaped_colon_level1_kept", "MESSAGE\nk:a\\cb\n\n", 1, "MESSAGE", {{"k", "a\\cb"}}},
        DecodeCase{"escapes_level3", "MESSAGE\nk:\\\\\\n\\r\\c\n\n", 3, "MESSAGE", {{"k", "\\\n\r:"}}},
        DecodeCase{"escaped_name", "MESSAGE\na\\cb\\n:v\n\n", 2, "MESSAGE", {{"a:b\n", "v"}}},
        DecodeCase{"connected_keeps_pairs", "CONNECTED\nk:a\\cb\\\\c\\t\n\n", 3, "CONNECTED", {{"k", "a\\cb\\c\\t"}}},
        DecodeCase{"trailing_backslash_dropped", "MESSAGE\nk:ab\\\n\n", 3, "MESSAGE", {{"k", "ab"}}},
        DecodeCase{"connected_second_colon_level2",
                   "CONNECTED\nsession:ID:vm-1-3:28\n\n",
                   2,
                   "CONNECTED",
                   {{"session", "ID:vm-1-3:28"}}},
        DecodeCase{"connected_second_colon_level3",
                   "CONNECTED\nsession:ID:vm-1-3:28\n\n",
                   3,
                   "CONNECTED",
                   {{"session", "ID:vm-1-3:28"}}},
        DecodeCase{"second_colon_level1_in_value", "MESSAGE\nkey:a:b\n\n", 1, "MESSAGE", {{"key", "a:b"}}},
        DecodeCase{"empty_value", "MESSAGE\nkey:\n\n", 3, "MESSAGE", {{"key", ""}}},
        // Wire order is kept, so the first occurrence of a repeated header is the one GetHeader finds.
        DecodeCase{"repeated_name_in_wire_order", "MESSAGE\nk:x\nk:y\n\n", 3, "MESSAGE", {{"k", "x"}, {"k", "y"}}},
        DecodeCase{"repeated_after_empty_value", "MESSAGE\nk:\nk:y\n\n", 1, "MESSAGE", {{"k", ""}, {"k", "y"}}},
        // Brokers write CR as \r at 1.1 too.
        DecodeCase{"cr_escape_level2", "MESSAGE\nk:a\\rb\n\n", 2, "MESSAGE", {{"k", "a\rb"}}},
        DecodeCase{"utf8_kept", "MESSAGE\nk:caf\xC3\xA9\n\n", 3, "MESSAGE", {{"k", "caf\xC3\xA9"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeErrorCase {
    const char* name;
    std::string block;
    TStompVersion level;
    std::string message;
};

class DecodeFails : public testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeFails, WithAStompError) {
    const DecodeErrorCase& c = GetParam();
    try {
        TKQStompDecoder().Decode(c.block, c.level);
        FAIL() << "no error";
    } catch (const EKQStompError& e) {
        EXPECT_EQ(c.message, e.what());
    }
    // The same error as a result.
    std::string error;
    EXPECT_EQ(nullptr, TKQStompDecoder().TryDecode(c.block, c.level, error));
    EXPECT_EQ(c.message, error);
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, DecodeFails,
    testing::Values(
        DecodeErrorCase{"unknown_frame_type", "XYZ\nk:v\n\n", 3,
                        "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #88\r\n"
                        "Frame header: \r\nXYZ\nk:v\n\n"},
        DecodeErrorCase{"unknown_frame_type_non_ascii", "\xC3\xA9\n\n", 3,
                        "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #233\r\n"
                        "Frame header: \r\n\xC3\xA9\n\n"},
        DecodeErrorCase{"second_colon_level2", "MESSAGE\nkey:a:b\n\n", 2,
                        "The STOMP header contains an invalid value: octet 58"},
        DecodeErrorCase{"second_colon_level3", "MESSAGE\nkey:a:b\n\n", 3,
                        "The STOMP header contains an invalid value: octet 58"},
        DecodeErrorCase{"tab_escape_level3", "MESSAGE\nk:a\\tb\n\n", 3, "Unsupported escape sequence \\t"},
        DecodeErrorCase{"bad_escape_in_name", "MESSAGE\nk\\x:v\n\n", 2, "Unsupported escape sequence \\x"},
        DecodeErrorCase{"non_ascii_escape", "MESSAGE\nk:\\\xC3\xA9\n\n", 3, "Unsupported escape sequence \\\xC3\xA9"},
        // A line without a colon is never paired with the previous line's name.
        DecodeErrorCase{"line_without_colon_first", "MESSAGE\nnocolon\n\n", 3,
                        "Invalid STOMP header line (no header name): nocolon"},
        DecodeErrorCase{"line_without_colon_later", "MESSAGE\na:1\nnocolon\n\n", 1,
                        "Invalid STOMP header line (no header name): nocolon"},
        DecodeErrorCase{"empty_name", "MESSAGE\n:v\n\n", 3, "Invalid STOMP header line (no header name): :v"},
        DecodeErrorCase{"name_escapes_to_nothing", "MESSAGE\n\\:v\n\n", 3,
                        "Invalid STOMP header line (no header name): \\:v"},
        DecodeErrorCase{"empty_line_inside_block", "MESSAGE\n\nk:v\n\n", 3,
                        "Invalid STOMP header line (no header name): "}),
    [](const auto& info) { return std::string(info.param.name); });

// RabbitMQ sends its own ack, subscription, message-id and destination first
// and a publisher's copies after them: its own are the ones that count.
TEST(Decoder, TheFirstOccurrenceOfARepeatedHeaderWins) {
    const std::string block =
        "MESSAGE\nsubscription:sub-1\ndestination:/queue/q\nmessage-id:T_sub-1@@session@@1\nack:T_sub-1@@1\n"
        "content-length:2\nack:forged\nsubscription:forged\nmessage-id:forged\ndestination:/queue/forged\n"
        "content-length:99\n\n";
    auto frame = TKQStompDecoder().Decode(block, 3);
    EXPECT_EQ("T_sub-1@@1", frame->GetHeader("ack"));
    EXPECT_EQ("sub-1", frame->GetHeader("subscription"));
    EXPECT_EQ("T_sub-1@@session@@1", frame->GetHeader("message-id"));
    EXPECT_EQ("/queue/q", frame->GetHeader("destination"));
    EXPECT_EQ(2, frame->GetContentLength());
    EXPECT_EQ(10u, frame->GetHeaders().size());
}

// Errors quote what was received only in part: a 1 MiB block never becomes a 1 MiB message.
TEST(Decoder, ErrorTextsQuoteAShortPrefix) {
    for (const std::string& block :
         {"XYZ\nk:" + std::string(1 << 20, 'v') + "\n\n", "MESSAGE\n" + std::string(1 << 20, 'n') + "\n\n"}) {
        try {
            TKQStompDecoder().Decode(block, 3);
            FAIL() << "no error";
        } catch (const EKQStompError& e) {
            EXPECT_LT(std::string(e.what()).size(), 300u);
            EXPECT_NE(std::string::npos, std::string(e.what()).find("...")) << e.what();
        }
    }
}

TEST(Decoder, PreconditionsAreInternalErrors) {
    TKQStompDecoder decoder;
    for (TStompVersion level : {0, 4}) EXPECT_THROW(decoder.Decode("MESSAGE\n\n", level), EAssertionFailed);
    for (const char* block : {"", "\n", "MESSAGE\n", "MESSAGE\nk:v\n"})
        EXPECT_THROW(decoder.Decode(block, 3), EAssertionFailed) << block;
}

}  // namespace
