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

// Framing itself is the frame reader's (tests/wire); here the adapter's part:
// the deadlines it keeps over octets that arrive with pauses (simulated time).
struct TTimingCase {
    const char* Name;
    std::function<void(TMemoryCommAdapter&)> Script;
    int32_t TimeoutMs;
    std::optional<std::string> Body;  // the frame's body, or no frame
    std::string Error;                // or this error
    uint32_t Elapsed;                 // simulated ms the read took
};

void PrintTo(const TTimingCase& c, std::ostream* os) { *os << c.Name; }

class ReadFrameTiming : public ::testing::TestWithParam<TTimingCase> {};

TEST_P(ReadFrameTiming, KeepsTheCallersAndTheFramesDeadlines) {
    const TTimingCase& c = GetParam();
    TMemoryCommAdapter a;
    a.SetStompVersion(STOMP_VERSION_1_2);
    c.Script(a);
    const uint32_t start = a.Now();
    try {
        const auto frame = a.ReadFrame(c.TimeoutMs);
        EXPECT_EQ("", c.Error);
        ASSERT_EQ(c.Body.has_value(), frame != nullptr);
        if (frame) EXPECT_EQ(*c.Body, frame->GetBody());
    } catch (const EKQStompError& e) {
        EXPECT_EQ(c.Error, std::string(e.what()).substr(0, c.Error.size()));
        EXPECT_NE("", c.Error) << e.what();
    }
    EXPECT_EQ(c.Elapsed, a.Now() - start);
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, ReadFrameTiming,
    ::testing::Values(
        TTimingCase{"BodyInPiecesWithinTheFrameTime",
                    [](auto& a) { a.Arrive("MESSAGE\ncontent-length:3\n\na").Silence(2000).Arrive("b").Silence(2000).Arrive("c\0"s); },
                    5000, "abc", "", 4000},
        // Each octet within a second, but the frame not within FrameTimeout of its first.
        TTimingCase{"DribbledFrameFailsAfterFrameTimeout",
                    [](auto& a) {
                        a.Arrive("MESSAGE\n");
                        for (int i = 0; i < 100; ++i) a.Silence(900).Arrive("k");
                    },
                    60000, std::nullopt, "Timed out inside a frame: not complete within 5000 ms of its first octet, in the header", 5000},
        // The caller's time-out holds whatever arrives: the frame waits for the next read.
        TTimingCase{"CallersTimeoutEndsInsideAFrame",
                    [](auto& a) { a.Arrive("MESSAGE\ncontent-length:3\n\na").Silence(1000).Arrive("bc\0"s); },
                    500, std::nullopt, "", 500},
        TTimingCase{"OnlyHeartbeatsWithinTheTimeout",
                    [](auto& a) { a.Arrive("\n").Silence(150).Arrive("\n").Silence(100).Arrive("RECEIPT\n\n\0"s); },
                    200, std::nullopt, "", 200},
        TTimingCase{"NothingAtAll", [](auto&) {}, 200, std::nullopt, "", 200},
        TTimingCase{"ZeroTimeoutTakesWhatIsThere", [](auto& a) { a.Arrive("RECEIPT\n\n\0"s); }, 0, "", "", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// A frame the caller's time-out cut short is finished by the next read, and
// its deadline still counts from its first octet.
TEST(Adapter, APartFrameIsFinishedByTheNextRead) {
    TMemoryCommAdapter a;
    a.Arrive("MESSAGE\ncontent-length:3\n\na").Silence(300).Arrive("b").Silence(300).Arrive("c\0"s);
    EXPECT_EQ(nullptr, a.ReadFrame(200));
    EXPECT_TRUE(a.IsInFrame());
    const auto frame = a.ReadFrame(1000);
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ("abc", frame->GetBody());
    EXPECT_FALSE(a.IsInFrame());

    TMemoryCommAdapter b;
    b.Arrive("MESSAGE\ncontent-length:3\n\na").Silence(4000).Arrive("b").Silence(2000).Arrive("c\0"s);
    EXPECT_EQ(nullptr, b.ReadFrame(3000));
    EXPECT_THROW(b.ReadFrame(3000), EKQStompError);
    EXPECT_EQ(1000u + 5000u, b.Now());
}

// The adapter's limits reach the reader: the max line length, and the body
// limit of the maxBodyLength option.
TEST(Adapter, LimitsComeFromTheAdaptersSettings) {
    TMemoryCommAdapter a;
    a.SetMaxLineLength(64);
    a.Arrive("MESSAGE\nk:" + std::string(100, 'v') + "\n\n\0"s);
    EXPECT_THROW(a.ReadFrame(200), EKQStompError);

    TMemoryCommAdapter b;
    b.SetMaxBodyLength(1000);
    b.Arrive("MESSAGE\ncontent-length:1001\n\n"s);
    try {
        b.ReadFrame(200);
        FAIL() << "no error";
    } catch (const EKQStompError& e) {
        EXPECT_STREQ("Frame body of 1001 octets announced; the limit is 1000 octets (maxBodyLength)", e.what());
    }
    // A max line length above the block limit raises the block limit with it.
    TMemoryCommAdapter c;
    c.SetMaxLineLength(4 * MaxHeaderBlockLength);
    c.Arrive("MESSAGE\nk:" + std::string(2 * MaxHeaderBlockLength, 'v') + "\n\n\0\n"s);
    EXPECT_NE(nullptr, c.ReadFrame(200));
}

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

// Elapsed time is counted modulo 2^32 across the wrap.
TEST(Adapter, TimeoutSpansTheTickWrap) {
    TMemoryCommAdapter a(0xFFFFFFFFu - 49);
    a.Arrive("\n").Silence(120).Arrive("\n").Silence(100).Arrive("RECEIPT\n\n\0\n"s);
    EXPECT_EQ(nullptr, a.ReadFrame(200));
    EXPECT_EQ(150u, a.Now());  // 50 ms before the wrap, 150 after: 200 ms in all
}

}  // namespace
