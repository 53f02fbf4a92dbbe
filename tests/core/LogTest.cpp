// The process's log sink: levels, replacing and removing it while other
// threads log, and the masking of secrets in what is logged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <ostrel/core/Logging.h>
#include "tests/support/RecordingLogSink.h"

using namespace ostrel;
using ostrel::testing::TRecordingLogSink;

namespace {

class LogTest : public ::testing::Test {
protected:
    void TearDown() override { ClearLogSink(); }
};

TEST_F(LogTest, OffByDefaultAndEachLevelIncludesThoseBefore) {
    EXPECT_EQ(TLogLevel::Off, GetLogLevel());
    EXPECT_FALSE(LogEnabled(TLogLevel::Error));
    Log(TLogLevel::Error, "nobody listens");
    {
        TRecordingLogSink sink(TLogLevel::Connection);
        EXPECT_EQ(TLogLevel::Connection, GetLogLevel());
        EXPECT_TRUE(LogEnabled(TLogLevel::Error));
        EXPECT_TRUE(LogEnabled(TLogLevel::Connection));
        EXPECT_FALSE(LogEnabled(TLogLevel::Frame));
        Log(TLogLevel::Error, "e");
        Log(TLogLevel::Warning, "w");
        Log(TLogLevel::Connection, "c");
        Log(TLogLevel::Frame, "f");
        Log(TLogLevel::Off, "o");
        EXPECT_EQ((std::vector<std::string>{"error e", "warning w", "connection c"}), sink.Records());
    }
    EXPECT_EQ(TLogLevel::Off, GetLogLevel());
    SetLogSink(TLogLevel::Frame, nullptr);
    EXPECT_EQ(TLogLevel::Off, GetLogLevel()) << "an empty sink is none";
}

TEST_F(LogTest, ASinkThatThrowsOrReplacesItselfChangesNothingForTheCaller) {
    std::atomic<int> calls{0};
    SetLogSink(TLogLevel::Error, [&](TLogLevel, std::string_view) {
        ++calls;
        throw std::runtime_error("sink failed");
    });
    EXPECT_NO_THROW(Log(TLogLevel::Error, "x"));
    // Removing itself from inside its own call does not wait for that call.
    SetLogSink(TLogLevel::Error, [&](TLogLevel, std::string_view) {
        ++calls;
        ClearLogSink();
    });
    Log(TLogLevel::Error, "x");
    Log(TLogLevel::Error, "x");
    EXPECT_EQ(2, calls.load());
    EXPECT_EQ(TLogLevel::Off, GetLogLevel());
}

// Once SetLogSink or ClearLogSink has returned, the sink it replaced is never
// called again, while other threads log all the time.
TEST_F(LogTest, NoCallOfAReplacedSinkRunsAfterTheSetterReturned) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&] {
            while (!stop.load()) Log(TLogLevel::Connection, "busy");
        });
    std::atomic<int> late{0};
    std::atomic<int> called{0};
    for (int round = 0; round < 200; ++round) {
        auto removed = std::make_shared<std::atomic<bool>>(false);
        SetLogSink(TLogLevel::Connection, [removed, &late, &called](TLogLevel, std::string_view) {
            ++called;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (removed->load()) ++late;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (round % 2 == 0)
            ClearLogSink();
        else
            SetLogSink(TLogLevel::Connection, [](TLogLevel, std::string_view) {});
        removed->store(true);
    }
    stop.store(true);
    for (std::thread& logger : loggers) logger.join();
    EXPECT_EQ(0, late.load());
    EXPECT_GT(called.load(), 0);
}

TEST_F(LogTest, PasswordsOfURLsAreMasked) {
    const struct {
        const char* url;
        const char* masked;
    } cases[] = {
        {"stomp://127.0.0.1:61613", "stomp://127.0.0.1:61613"},
        {"stomp://guest@127.0.0.1:61613", "stomp://guest@127.0.0.1:61613"},
        {"stomp://guest:secret@127.0.0.1:61613/vhost?send.receipt=true",
         "stomp://guest:****@127.0.0.1:61613/vhost?send.receipt=true"},
        {"stomp://guest:p@ss:w@127.0.0.1:61613", "stomp://guest:****@127.0.0.1:61613"},
        {"failover:(stomp://a:one@127.0.0.1:1,stomp+ssl://b:two@[::1]:2)?randomize=false",
         "failover:(stomp://a:****@127.0.0.1:1,stomp+ssl://b:****@[::1]:2)?randomize=false"},
        {"stomp://:secret@127.0.0.1", "stomp://:****@127.0.0.1"},
        {"stomp://127.0.0.1:1?connect.passcode=secret&send.receipt=true",
         "stomp://127.0.0.1:1?connect.passcode=****&send.receipt=true"},
        {"failover:(stomp://127.0.0.1:1?tls.key.Password=secret,stomp://127.0.0.1:2)?x=1&connect.passcode=s",
         "failover:(stomp://127.0.0.1:1?tls.key.Password=****,stomp://127.0.0.1:2)?x=1&connect.passcode=****"},
        {"stomp://127.0.0.1:1?passcodes=kept&login=guest", "stomp://127.0.0.1:1?passcodes=kept&login=guest"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.masked, MaskURL(c.url)) << c.url;
}

TEST_F(LogTest, BodiesAreSummarisedAsLengthAndAShortPrefix) {
    EXPECT_EQ("0 octets", SummariseBody(""));
    EXPECT_EQ("5 octets \"hello\"", SummariseBody("hello"));
    EXPECT_EQ("4 octets \"a\\x0a\\x00\\x22\"", SummariseBody(std::string_view("a\n\0\"", 4)));
    const std::string big(1000, 'x');
    EXPECT_EQ("1000 octets \"" + std::string(kLogBodyPrefix, 'x') + "\"...", SummariseBody(big));
}

}  // namespace
