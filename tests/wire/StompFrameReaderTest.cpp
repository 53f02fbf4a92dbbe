#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/wire/KQStompFrameReader.h>

using namespace ostrel;
using namespace std::string_literals;

namespace {

// What a stream reads as: "H" for a heart-beat, a frame as
// "COMMAND|name=value,...|body", and "need more" when a frame is unfinished.
std::string Describe(const IStompFrame& frame) {
    std::string text = frame.GetCommand() + "|";
    for (const TStompHeaderItem& h : frame.GetHeaders()) text += h.Name + "=" + h.Value + ",";
    return text + "|" + frame.GetBody();
}

struct TRun {
    std::vector<std::string> Events;
    std::string Error;
    bool InFrame = false;
};

// Feeds the octets in pieces of the given size (0: all at once), through
// Feed or, with errors as results, through TryFeed.
TRun FeedAll(const std::string& octets, size_t piece, TStompVersion level = STOMP_VERSION_1_2, TKQFrameLimits limits = {},
             bool raising = true) {
    TKQStompFrameReader reader(limits);
    TRun run;
    size_t pos = 0;
    try {
        while (pos < octets.size()) {
            const size_t size = piece == 0 ? octets.size() - pos : std::min(piece, octets.size() - pos);
            std::string_view input(octets.data() + pos, size);
            while (!input.empty()) {
                const auto result = raising ? reader.Feed(input, level) : reader.TryFeed(input, level);
                if (result.Event == TKQStompFrameReader::TEvent::Error) {
                    EXPECT_FALSE(raising);
                    run.Error = reader.GetError();
                    run.InFrame = reader.InFrame();
                    return run;
                }
                EXPECT_LE(result.Consumed, input.size());
                input.remove_prefix(result.Consumed);
                pos += result.Consumed;
                if (result.Event == TKQStompFrameReader::TEvent::Heartbeat) run.Events.push_back("H");
                if (result.Event == TKQStompFrameReader::TEvent::Frame) run.Events.push_back(Describe(*reader.TakeFrame()));
                if (result.Event == TKQStompFrameReader::TEvent::NeedMore) {
                    EXPECT_TRUE(input.empty());
                }
            }
        }
    } catch (const EKQStompError& e) {
        run.Error = e.what();
    }
    run.InFrame = reader.InFrame();
    return run;
}

struct TCase {
    const char* Name;
    std::string Octets;
    std::vector<std::string> Events;
    std::string Error = {};   // raised after the events, if any
    bool InFrame = false;     // a frame is left unfinished
    TStompVersion Level = STOMP_VERSION_1_2;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

class FrameReaderTable : public ::testing::TestWithParam<TCase> {};

TEST_P(FrameReaderTable, ReadsTheSameInAnyPieces) {
    const TCase& c = GetParam();
    for (const bool raising : {true, false})
        for (const size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece) + (raising ? ", Feed" : ", TryFeed"));
            const TRun run = FeedAll(c.Octets, piece, c.Level, {}, raising);
            EXPECT_EQ(c.Events, run.Events);
            EXPECT_EQ(c.Error, run.Error);
            if (c.Error.empty()) {
                EXPECT_EQ(c.InFrame, run.InFrame);
            }
        }
}

const std::string kLongDigits(1000, '9');

INSTANTIATE_TEST_SUITE_P(
    Wire, FrameReaderTable,
    ::testing::Values(
        TCase{"ContentLengthBody", "MESSAGE\ncontent-length:5\n\nhello\0\n"s, {"MESSAGE|content-length=5,|hello"}},
        TCase{"BodyMayHoldNulAndLf", "MESSAGE\ncontent-length:4\n\na\0\nb\0\n"s, {"MESSAGE|content-length=4,|a\0\nb"s}},
        TCase{"BodyWithoutContentLengthEndsAtNul", "MESSAGE\ndestination:/q\n\nhello\nworld\0"s,
              {"MESSAGE|destination=/q,|hello\nworld"}},
        TCase{"EmptyContentLengthReadsAsNone", "ERROR\ncontent-length:\n\nab\0\n"s, {"ERROR|content-length=,|ab"}},
        TCase{"FirstContentLengthCounts", "MESSAGE\ncontent-length:3\ncontent-length:1\n\na\0b\0"s,
              {"MESSAGE|content-length=3,content-length=1,|a\0b"s}},
        TCase{"HeartbeatsInFront", "\n\r\n\nCONNECTED\nversion:1.2\n\n\0"s, {"H", "H", "H", "CONNECTED|version=1.2,|"}},
        TCase{"CrLfLines", "RECEIPT\r\nreceipt-id:7\r\n\r\n\0\r\n"s, {"RECEIPT|receipt-id=7,|"}},
        // EOLs right after the NUL end the frame; later ones are heart-beats.
        TCase{"NulAloneThenAFrame", "RECEIPT\n\n\0RECEIPT\nreceipt-id:2\n\n\0"s, {"RECEIPT||", "RECEIPT|receipt-id=2,|"}},
        TCase{"OneLineEndBelongsToTheFrame", "RECEIPT\n\n\0\n\n\r\n"s, {"RECEIPT||", "H", "H"}},
        TCase{"Utf8HeaderValue", "MESSAGE\nk:caf\xC3\xA9\n\n\0"s, {"MESSAGE|k=caf\xC3\xA9,|"}},
        TCase{"IllFormedUtf8BecomesReplacement", "MESSAGE\nk:\xff\n\n\0"s, {"MESSAGE|k=\xEF\xBF\xBD,|"}},
        // Header escapes by level; CONNECTED keeps every pair but a doubled backslash.
        TCase{"EscapesAtLevel12", "MESSAGE\nk:a\\cb\\nc\\rd\\\\e\n\n\0"s, {"MESSAGE|k=a:b\nc\rd\\e,|"}},
        // STOMP 1.1 has no escape for CR and ends lines at LF alone: a CR
        // there belongs to the value, wherever it is in it.
        TCase{"CrBeforeTheLineEndIsTheValuesAtLevel11", "MESSAGE\r\nk:a\rb\r\nl:\r\n\r\n\0"s,
              {"MESSAGE|k=a\rb\r,l=\r,|"}, "", false, STOMP_VERSION_1_1},
        TCase{"CrLfLinesAtLevel10", "MESSAGE\r\nk:v\r\n\r\n\0"s, {"MESSAGE|k=v,|"}, "", false, STOMP_VERSION_1_0},
        TCase{"NoEscapesAtLevel10", "MESSAGE\nk:a\\cb\n\n\0"s, {"MESSAGE|k=a\\cb,|"}, "", false, STOMP_VERSION_1_0},
        TCase{"ConnectedIsNotUnescaped", "CONNECTED\nserver:a\\cb\\\\c\n\n\0"s, {"CONNECTED|server=a\\cb\\c,|"}},
        TCase{"UnfinishedHeader", "MESSAGE\ndestination:/q\nsubscr"s, {}, "", true},
        TCase{"UnfinishedBody", "MESSAGE\ncontent-length:10\n\nabcd"s, {}, "", true},
        TCase{"BodyWithoutItsNul", "MESSAGE\ncontent-length:1\n\nx"s, {}, "", true},
        TCase{"OnlyHeartbeats", "\n\n"s, {"H", "H"}},
        TCase{"ALoneCrIsAnUnfinishedLineEnd", "\r"s, {}, "", true},
        TCase{"BodyLongerThanAnnounced", "MESSAGE\ncontent-length:3\n\nhello\0"s, {},
              "Invalid trailing END_SEP byte #108 (expected #0)."},
        TCase{"NegativeContentLength", "MESSAGE\ncontent-length:-1\n\n\0"s, {}, "Invalid content-length \"-1\""},
        TCase{"ContentLengthBeyond32Bits", "MESSAGE\ncontent-length:4294967301\n\nabcde\0"s, {},
              "Invalid content-length \"4294967301\""},
        TCase{"LongContentLengthQuotedInPart", "MESSAGE\ncontent-length:" + kLongDigits + "\n\n\0"s, {},
              "Invalid content-length \"" + std::string(40, '9') + "...\""},
        TCase{"UnknownCommand", "SEND\n\n\0"s, {},
              "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #83\r\nFrame header: "
              "\r\nSEND\n\n"},
        TCase{"EscapeErrorAtTheLevel", "MESSAGE\nk:a\\tb\n\n\0"s, {}, "Unsupported escape sequence \\t"},
        TCase{"FrameAfterAnErrorIsRefused", "RECEIPT\n\n\0GARBAGE\n\n\0RECEIPT\n\n\0"s, {"RECEIPT||"},
              "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #71\r\nFrame header: "
              "\r\nGARBAGE\n\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Every limit is named and raised before its memory is taken.
TEST(FrameReader, LimitsAreKeptWhateverArrives) {
    TKQFrameLimits small;
    small.MaxLineLength = 64;
    small.MaxHeaderBlockLength = 256;
    small.MaxHeaders = 3;
    small.MaxBodyLength = 100;
    struct TLimitCase {
        const char* Name;
        std::string Octets;
        std::string Error;
    };
    const std::vector<TLimitCase> cases = {
        {"LongLine", "MESSAGE\nk:" + std::string(100, 'v') + "\n\n\0"s,
         "Header line longer than 64 octets: k:" + std::string(38, 'v') + "..."},
        {"EndlessLine", std::string(100000, 'M'), "Header line longer than 64 octets: " + std::string(40, 'M') + "..."},
        {"LineOfExactlyTheLimitWithCr", "MESSAGE\n" + std::string(62, 'k') + ":\r\n\n\0"s, ""},
        {"LongBlock", "MESSAGE\n" + [] {
             std::string lines;
             for (int i = 0; i < 4; ++i) lines += "k" + std::to_string(i) + ":" + std::string(60, 'v') + "\n";
             return lines;
         }() + "\n\0"s,
         "Frame header longer than 256 octets: MESSAGE\nk0:"},
        {"TooManyHeaders", "MESSAGE\na:1\nb:2\nc:3\nd:4\n\n\0"s, "Frame with more than 3 headers: MESSAGE\na:1\nb:2\nc:3\n"},
        {"AnnouncedBodyOverTheLimit", "MESSAGE\ncontent-length:101\n\n"s,
         "Frame body of 101 octets announced; the limit is 100 octets (maxBodyLength)"},
        {"BodyOfExactlyTheLimit", "MESSAGE\ncontent-length:100\n\n" + std::string(100, 'b') + "\0"s, ""},
        {"EndlessBodyWithoutContentLength", "MESSAGE\n\n" + std::string(1000, 'b'),
         "Frame body without content-length longer than 100 octets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool raising : {true, false})
            for (const size_t piece : {size_t{0}, size_t{1}, size_t{13}}) {
                const TRun run = FeedAll(c.Octets, piece, STOMP_VERSION_1_2, small, raising);
                // A quoted block is cut at its excerpt's length: its start is compared.
                EXPECT_EQ(c.Error, run.Error.substr(0, c.Error.size()));
                EXPECT_EQ(c.Error.empty(), run.Error.empty());
            }
    }
}

// The level that decodes a frame is the one given with its last octets, so
// a CONNECTED that raises the level applies to the very next frame.
TEST(FrameReader, EachFrameIsHandedOutAloneAndDecodedAtTheLevelThen) {
    const std::string octets = "CONNECTED\nversion:1.2\n\n\0\nMESSAGE\nk:a\\cb\n\n\0"s;
    TKQStompFrameReader reader;
    std::string_view input = octets;
    auto result = reader.Feed(input, STOMP_VERSION_1_0);
    ASSERT_EQ(TKQStompFrameReader::TEvent::Frame, result.Event);
    EXPECT_EQ("CONNECTED", reader.TakeFrame()->GetCommand());
    input.remove_prefix(result.Consumed);
    result = reader.Feed(input, STOMP_VERSION_1_2);
    ASSERT_EQ(TKQStompFrameReader::TEvent::Frame, result.Event);
    EXPECT_EQ(input.size(), result.Consumed);
    EXPECT_EQ("a:b", reader.TakeFrame()->GetHeader("k"));
}

TEST(FrameReader, ResetStartsAfreshAfterAnError) {
    TKQStompFrameReader reader;
    EXPECT_THROW(reader.Feed("XYZ\n\n\0"s, STOMP_VERSION_1_2), EKQStompError);
    EXPECT_THROW(reader.Feed("RECEIPT\n\n\0"s, STOMP_VERSION_1_2), EKQStompError);
    EXPECT_EQ(TKQStompFrameReader::TEvent::Error, reader.TryFeed("RECEIPT\n\n\0"s, STOMP_VERSION_1_2).Event);
    EXPECT_EQ("The frame reader is out of step after an error", reader.GetError());
    reader.Reset();
    EXPECT_EQ("", reader.GetError());
    EXPECT_FALSE(reader.InFrame());
    EXPECT_EQ(TKQStompFrameReader::TEvent::Frame, reader.Feed("RECEIPT\n\n\0"s, STOMP_VERSION_1_2).Event);
}

}  // namespace
