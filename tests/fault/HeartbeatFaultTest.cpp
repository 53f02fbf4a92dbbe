// A broker that negotiates heart-beats and then falls silent. Without
// heartbeat.auto=true (AutoHeartbeatTest) nothing checks heart-beats on a
// timer of its own: the application asks CheckHeartbeat, which passes while
// line feeds (or frames) keep arriving and raises "Heartbeat too late" once
// more than twice the interval has gone by without one. Beats are recorded by whoever reads: the receive thread of a
// listener, a synchronous receive, or WaitForHeartbeat.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <ostrel/api/KQConnection.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/fault/FaultFixture.h"

using namespace ostrel;
using namespace ostrel::apitest;
using namespace ostrel::faulttest;

namespace {

constexpr int32_t kInterval = 500;

// Who reads the stream while the application checks.
enum class TReader { Listener, SynchronousReceive, WaitForHeartbeat };

class HeartbeatFaultTest : public ApiFakeTest, public ::testing::WithParamInterface<TReader> {
protected:
    void SetUp() override {
        ApiFakeTest::SetUp();
        // The broker offers beats every 500 ms and wants none.
        Broker.SetHeartBeat("500,0");
        Broker.OnFrame([](TFakeConnection& target, const TFakeFrame& frame) {
            if (frame.Command == "CONNECT") target.StartHeartbeats(kInterval);
            return false;
        });
        connection = StartedConnection("?connect.heart-beat=0,500");
        session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        consumer = session->CreateConsumer(session->CreateQueue("q"));
        if (GetParam() == TReader::Listener) consumer->SetMessageListener(std::make_shared<TRecordingListener>());
    }
    void TearDown() override {
        consumer.reset();
        session.reset();
        connection.reset();
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }

    // What the application does between two checks.
    void Read() {
        switch (GetParam()) {
            case TReader::Listener:
                SleepMs(50);
                break;
            case TReader::SynchronousReceive:
                EXPECT_EQ(nullptr, consumer->Receive(50));
                break;
            case TReader::WaitForHeartbeat:
                connection->WaitForHeartbeat(50);
                break;
        }
    }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
    IMessageConsumerPtr consumer;
};

TEST_P(HeartbeatFaultTest, SilenceIsDetectedByCheckHeartbeatAfterTwiceTheInterval) {
    ASSERT_EQ(kInterval, connection->GetCommAdapter().GetIncomingHeartbeat());
    // Beats flow for several intervals: every check passes.
    const auto flowing = SteadyClock::now();
    while (Since(flowing) < std::chrono::milliseconds(4 * kInterval)) {
        Read();
        EXPECT_EQ("<no exception>", ErrorText<EKQStompServerHeartbeatMissing>([&] { connection->CheckHeartbeat(); }));
    }

    Broker.Connection(0)->StopHeartbeats();
    const auto silent = SteadyClock::now();
    std::string message = "<no exception>";
    while (message == "<no exception>" && Since(silent) < std::chrono::seconds(10)) {
        Read();
        message = ErrorText<EKQStompServerHeartbeatMissing>([&] { connection->CheckHeartbeat(); });
    }
    EXPECT_EQ("Heartbeat too late", message);
    // Not before twice the interval, and soon after it: the last beat came
    // at most one interval before the silence began.
    EXPECT_GE(Since(silent), std::chrono::milliseconds(kInterval));
    EXPECT_LE(Since(silent), std::chrono::milliseconds(2 * kInterval + 3000));

    // A late heart-beat is the application's to act on: the connection is
    // still open, nothing else has been told, and it closes as usual.
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    EXPECT_TRUE(connection->IsConnected());
    connection->Close();
    EXPECT_TRUE(Broker.WaitForFrame("DISCONNECT"));
    EXPECT_EQ(0u, errors->Count());
}

TEST_P(HeartbeatFaultTest, BeatsThatResumeSatisfyTheCheckAgain) {
    Broker.Connection(0)->StopHeartbeats();
    ASSERT_TRUE(WaitUntil([&] {
        Read();
        return ErrorText<EKQStompServerHeartbeatMissing>([&] { connection->CheckHeartbeat(); }) != "<no exception>";
    }));
    Broker.Connection(0)->StartHeartbeats(kInterval);
    EXPECT_TRUE(WaitUntil([&] {
        Read();
        return ErrorText<EKQStompServerHeartbeatMissing>([&] { connection->CheckHeartbeat(); }) == "<no exception>";
    }));
}

INSTANTIATE_TEST_SUITE_P(Readers, HeartbeatFaultTest,
                         ::testing::Values(TReader::Listener, TReader::SynchronousReceive, TReader::WaitForHeartbeat),
                         [](const ::testing::TestParamInfo<TReader>& info) {
                             switch (info.param) {
                                 case TReader::Listener:
                                     return std::string("Listener");
                                 case TReader::SynchronousReceive:
                                     return std::string("SynchronousReceive");
                                 default:
                                     return std::string("WaitForHeartbeat");
                             }
                         });

class HeartbeatWhileListeningTest : public ApiFakeTest {};

// While the receive thread reads, WaitForHeartbeat must not read the same
// stream: it waits for the thread to record a beat.
TEST_F(HeartbeatWhileListeningTest, WaitForHeartbeatWaitsForTheThreadsBeat) {
    Broker.SetHeartBeat("500,0");
    Broker.OnFrame([](TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command == "CONNECT") target.StartHeartbeats(100);
        return false;
    });
    const auto connection = StartedConnection("?connect.heart-beat=0,500");
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto consumer = session->CreateConsumer(session->CreateQueue("q"));
    const auto messages = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(messages);
    const std::string id = WaitFrames("SUBSCRIBE", 1)[0].Header("id");
    for (int i = 0; i < 20; ++i) {
        SendMessage(id, "m" + std::to_string(i));
        EXPECT_TRUE(connection->WaitForHeartbeat(2000));
    }
    ASSERT_TRUE(WaitUntil([&] { return messages->Count() == 20; }));
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ("m" + std::to_string(i), std::dynamic_pointer_cast<ITextMessage>(messages->Message(i))->GetText());
    Broker.Connection(0)->StopHeartbeats();
    EXPECT_FALSE(connection->WaitForHeartbeat(300));
    connection->Close();
    WaitForDeferredReleases();
}

}  // namespace
