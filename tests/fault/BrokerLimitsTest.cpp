// A broker that sends without end, one that dribbles, and one that stops
// reading, met through the messaging API: a body never costs more memory
// than the limit of a frame's body, the connect time-out bounds the whole
// connect, every Receive keeps its own time-out while a frame dribbles in,
// and a send to a broker that reads nothing fails within its deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnection.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/fault/FaultFixture.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/StalledPeers.h"

using namespace ostrel;
using namespace ostrel::apitest;
using namespace ostrel::faulttest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ostrel::testing::Dribble;
using ostrel::testing::TDeafBroker;
using ostrel::testing::TFakeSender;
using ostrel::testing::StatusBytes;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
const std::string kTransportFailed = "The connection has failed due to a transport problem: ";
const std::string kInsideFrame = "Timed out inside a frame: not complete within 5000 ms of its first octet, ";

class BrokerLimitsTest : public ApiFakeTest {
protected:
    void TearDown() override {
        sender.reset();
        consumer.reset();
        session.reset();
        connection.reset();
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }

    void Subscribed(const std::string& query = "") {
        connection = StartedConnection(query);
        session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
        consumer = session->CreateConsumer(session->CreateQueue("q"));
        ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE"));
    }

    std::shared_ptr<TFakeConnection> Last() const { return Broker.Connection(Broker.ConnectionCount() - 1); }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
    IMessageConsumerPtr consumer;
    std::unique_ptr<TFakeSender> sender;
};

// A body that never ends costs at most the limit of a frame's body, with or
// without content-length, and that memory is given back once it failed.
TEST_F(BrokerLimitsTest, AnEndlessBodyCostsNoMoreThanTheLimitAndFailsNamingIt) {
    struct TCase {
        std::string Query;
        std::string Header;
        int64_t Limit;  // octets the body may take
        std::string Error;
    };
    const std::string invalidEnd = "Invalid trailing END_SEP byte #120 (expected #0).";
    const std::vector<TCase> cases = {
        {"?maxBodyLength=16777216", "MESSAGE\n\n", 16 * kMiB,
         "Frame body without content-length longer than 16777216 octets"},
        {"", "MESSAGE\n\n", 128 * kMiB, "Frame body without content-length longer than 134217728 octets"},
        {"?maxBodyLength=16777216", "MESSAGE\ncontent-length:16777216\n\n", 16 * kMiB, invalidEnd},
        {"", "MESSAGE\ncontent-length:134217728\n\n", 128 * kMiB, invalidEnd},
        // Beyond the default limit: refused before the body is read at all.
        {"", "MESSAGE\ncontent-length:2147483647\n\n", 0,
         "Frame body of 2147483647 octets announced; the limit is 134217728 octets (maxBodyLength)"},
    };
    const std::string chunk(kMiB, 'x');
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Header + c.Query);
        Subscribed(c.Query);
        const int64_t before = StatusBytes("VmRSS");
        ostrel::testing::ResetResidentPeak();
        int64_t sent = 0;
        sender = std::make_unique<TFakeSender>(Last(), [&, first = true](TFakeConnection& target) mutable {
            if (std::exchange(first, false)) return target.SendRaw(c.Header);
            sent += static_cast<int64_t>(chunk.size());
            return sent <= c.Limit + 64 * kMiB && target.SendRaw(chunk);
        });
        const auto start = SteadyClock::now();
        EXPECT_EQ(c.Error, ErrorText<EKQStompError>([&] {
                      while (Since(start) < std::chrono::seconds(30)) consumer->Receive(1000);
                  }));
        sender.reset();
        EXPECT_FALSE(connection->IsConnected());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers' shadow memory grows with what the program touches.
        const int64_t peak = StatusBytes("VmHWM") - before;
        EXPECT_LT(peak, c.Limit + 8 * kMiB) << "peak growth " << peak / kMiB << " MiB";
        // What the failed frame held is not kept with the connection (the
        // allocator gives back what is free).
        ::malloc_trim(0);
        EXPECT_LT(StatusBytes("VmRSS") - before, 8 * kMiB);
#endif
        consumer.reset();
        session.reset();
        connection.reset();
    }
}

// One octet every 100 ms: the connect time-out ends the whole connect, not
// each header line its own 5 s.
TEST_F(BrokerLimitsTest, ADribbledConnectedEndsWithinTheConnectTimeOut) {
    std::mutex lock;
    Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command != "CONNECT") return false;
        std::lock_guard guard(lock);
        sender = std::make_unique<TFakeSender>(Broker.Connection(target.GetIndex()),
                                           Dribble("CONNECTED\nversion:1.2\n", "x:1\n"));
        return true;
    });
    const auto factory = Factory();
    factory->SetConnectTimeout(2000);
    connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
    const auto start = SteadyClock::now();
    const std::string message = ErrorText<EMQException>([&] { connection->Start(); });
    const auto took = Since(start);
    EXPECT_THAT(message, StartsWith(kTransportFailed + "Timed out inside a frame: not complete when the "));
    EXPECT_THAT(message, ::testing::HasSubstr(" ms to read it ran out, in the header after "));
    EXPECT_THAT(message, ::testing::EndsWith("(ConnectTimeOut: 2000 msec)"));
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_FALSE(connection->IsConnected());
    std::lock_guard guard(lock);
    sender.reset();
}

// Each Receive(500) returns on time while a frame dribbles in, octet by
// octet, in its header or its body; the frame's own deadline ends it.
TEST_F(BrokerLimitsTest, ReceiveKeepsItsTimeOutWhileAFrameDribbles) {
    struct TCase {
        std::string Prefix;
        std::string Pattern;   // dribbled after it
        std::string Progress;  // the start of the error's account of the frame
    };
    const std::vector<TCase> cases = {
        {"MESSAGE\ndestination:/queue/a\n", "x:1\n", "in the header after "},
        {"MESSAGE\ncontent-length:1000\n\n", "a", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Prefix);
        Subscribed();
        sender = std::make_unique<TFakeSender>(Last(), Dribble(c.Prefix, c.Pattern));
        const auto start = SteadyClock::now();
        int calls = 0;
        const std::string message = ErrorText<EKQStompError>([&] {
            while (Since(start) < std::chrono::seconds(20)) {
                const auto call = SteadyClock::now();
                EXPECT_EQ(nullptr, consumer->Receive(500));
                EXPECT_LT(Since(call), std::chrono::milliseconds(500 + 1000));
                ++calls;
            }
        });
        const auto took = Since(start);
        EXPECT_THAT(message, StartsWith(kInsideFrame + c.Progress));
        if (c.Progress.empty()) {
            EXPECT_THAT(message, ::testing::EndsWith(" of 1000 body octets read"));
        }
        EXPECT_GE(calls, 8);
        EXPECT_GE(took, std::chrono::milliseconds(4500));
        EXPECT_LT(took, std::chrono::milliseconds(5000 + 2000));
        EXPECT_FALSE(connection->IsConnected());
        sender.reset();
        consumer.reset();
        session.reset();
        connection.reset();
    }
}

class DeafBrokerTest : public ::testing::Test {
protected:
    void TearDown() override {
        producers.clear();
        sessions.clear();
        connection.reset();
        WaitForDeferredReleases();
    }

    // Connected with the send time-out given, and n sessions with a producer each.
    void Connect(int32_t sendTimeoutMs, int n) {
        const auto factory = std::make_shared<TKQConnectionFactory>("guest", "not-the-password", broker->GetUrl());
        factory->SetSendTimeout(sendTimeoutMs);
        connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
        connection->SetExceptionListener(errors);
        connection->Start();
        for (int i = 0; i < n; ++i) {
            sessions.push_back(connection->CreateSession(TAcknowledgementMode::AutoAcknowledge));
            producers.push_back(sessions.back()->CreateProducer(sessions.back()->CreateQueue("q")));
            producers.back()->SetDeliveryMode(TDeliveryMode::NonPersistent);
        }
    }

    // Sends 1 MiB bytes messages until one fails; the failure's text and how
    // long the failing send took.
    std::pair<std::string, std::chrono::milliseconds> SendUntilFailure(size_t producer,
                                                                       std::atomic<bool>* blocked = nullptr) {
        const std::string body(kMiB, 'p');
        std::chrono::milliseconds took{0};
        const std::string message = ErrorText<EMQException>([&] {
            for (int i = 0; i < 256; ++i) {
                const auto message = sessions[producer]->CreateBytesMessage();
                message->SetBytes(body);
                const auto start = SteadyClock::now();
                if (blocked) *blocked = false;
                const std::shared_ptr<void> timing(nullptr, [&](void*) { took = Since(start); });
                producers[producer]->Send(message);
            }
        });
        return {message, took};
    }

    std::unique_ptr<TDeafBroker> broker = std::make_unique<TDeafBroker>();
    std::shared_ptr<TKQConnection> connection;
    std::shared_ptr<TRecordingExceptionListener> errors = std::make_shared<TRecordingExceptionListener>();
    std::vector<ISessionPtr> sessions;
    std::vector<IMessageProducerPtr> producers;
};

// The deadline is for the whole frame, not for each send() inside it: the
// send that cannot get out fails after the send time-out (set, or 30 s by
// default), and the frame it broke off leaves the connection lost, reported
// once, and every later send fails at once.
TEST_F(DeafBrokerTest, ASendFailsWithinItsDeadlineAndTheConnectionIsReportedLost) {
    struct TCase {
        int32_t SendTimeout;  // -1: the default
        int32_t Deadline;
    };
    for (const TCase& c : {TCase{2000, 2000}, TCase{-1, 30000}}) {
        SCOPED_TRACE(c.SendTimeout);
        Connect(c.SendTimeout, 1);
        const auto [message, took] = SendUntilFailure(0);
        EXPECT_THAT(message, ::testing::MatchesRegex("Write to 127\\.0\\.0\\.1:[0-9]+ timed out after " +
                                                     std::to_string(c.Deadline) + " ms"));
        EXPECT_GE(took, std::chrono::milliseconds(c.Deadline - 100));
        EXPECT_LT(took, std::chrono::milliseconds(c.Deadline + 1500));
        ASSERT_TRUE(WaitUntil([&] { return errors->Count() > 0; }));
        EXPECT_EQ("The connection to the broker was lost: " + message, errors->Text(0));
        EXPECT_FALSE(connection->IsConnected());
        const auto start = SteadyClock::now();
        EXPECT_EQ("Not connected! Command: SEND",
                  ErrorText<EMQException>([&] { producers[0]->Send(sessions[0]->CreateTextMessage("after")); }));
        EXPECT_LT(Since(start), std::chrono::milliseconds(1000));
        EXPECT_EQ(1u, errors->Count());
        TearDown();
        broker = std::make_unique<TDeafBroker>();
        errors = std::make_shared<TRecordingExceptionListener>();
    }
}

// A second writer waiting behind the blocked one for the connection's socket
// is told within its own deadline too.
TEST_F(DeafBrokerTest, AWriterWaitingBehindABlockedOneIsToldWithinItsDeadline) {
    Connect(2000, 2);
    std::pair<std::string, std::chrono::milliseconds> first;
    std::thread blocked([&] { first = SendUntilFailure(0); });
    // Once the first writer's sends stop returning, the second one waits behind it.
    const auto begin = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto start = SteadyClock::now();
    const std::string second = ErrorText<EMQException>([&] {
        producers[1]->Send(sessions[1]->CreateTextMessage("behind"));
    });
    const auto took = Since(start);
    blocked.join();
    EXPECT_THAT(first.first, HasSubstr("timed out after 2000 ms"));
    EXPECT_THAT(second, ::testing::Not(StartsWith("<")));
    EXPECT_LT(took, std::chrono::milliseconds(2000 + 1500));
    EXPECT_LT(Since(begin), std::chrono::seconds(20));
}

}  // namespace
