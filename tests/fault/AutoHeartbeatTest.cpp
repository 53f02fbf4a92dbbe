// Automatic heart-beats (heartbeat.auto=true) against the fake broker: the
// library sends the negotiated heart-beats itself while the connection is
// idle, and a broker that falls silent for more than twice its interval and a
// margin is a lost connection, reported once through the exception listener,
// whoever reads the stream (or nobody). Without the option nothing is sent or checked.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnection.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/transport/KQAbstractCommAdapter.h>
#include "tests/fault/FaultFixture.h"
#include "tests/support/RecordingStompClient.h"

using namespace ostrel;
using namespace ostrel::apitest;
using namespace ostrel::faulttest;

namespace {

constexpr int32_t kInterval = 200;
const char* const kAuto = "&heartbeat.auto=true";
// Two intervals and the margin (one interval, at least 1000 ms).
const std::string kSilence = "No heart-beat from the broker for more than 1400 ms";
const std::string kLost = "The connection to the broker was lost: " + kSilence;

TKQAbstractCommAdapter& AdapterOf(const TKQConnection& connection) {
    return dynamic_cast<TKQAbstractCommAdapter&>(connection.GetCommAdapter());
}

class AutoHeartbeatTest : public ApiFakeTest {
protected:
    void TearDown() override {
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }
    // The broker sends a heart-beat every kInterval ms from its CONNECTED on.
    void BrokerBeats() {
        Broker.SetHeartBeat(std::to_string(kInterval) + ",0");
        Broker.OnFrame([](TFakeConnection& target, const TFakeFrame& frame) {
            if (frame.Command == "CONNECT") target.StartHeartbeats(kInterval);
            return false;
        });
    }
};

TEST_F(AutoHeartbeatTest, HeartbeatsGoOutWhileIdleOnlyWithTheOption) {
    Broker.SetHeartBeat("0,100");
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "heartbeat.auto=true" : "no option");
        const auto connection = StartedConnection(std::string("?connect.heart-beat=100,0") + (automatic ? kAuto : ""));
        const auto beats = Broker.Connection(Broker.ConnectionCount() - 1);
        ASSERT_EQ(100, connection->GetCommAdapter().GetOutgoingHeartbeat());
        if (automatic) {
            EXPECT_TRUE(WaitUntil([&] { return beats->HeartbeatsReceived() >= 5; }));
        } else {
            SleepMs(1000);
            EXPECT_EQ(0, beats->HeartbeatsReceived());
        }
        EXPECT_EQ(automatic, AdapterOf(*connection).IsHeartbeatThreadRunning());
        connection->Close();
        // Close stops the beats: none follows the DISCONNECT.
        EXPECT_TRUE(beats->WaitClosed());
        EXPECT_FALSE(AdapterOf(*connection).IsHeartbeatThreadRunning());
    }
    EXPECT_TRUE(Broker.Errors().empty());
}

// Beats due every few milliseconds while the application writes large frames:
// a beat goes out between frames, never inside one.
TEST_F(AutoHeartbeatTest, HeartbeatsNeverTearAFrame) {
    Broker.SetHeartBeat("0,2");
    const auto connection = StartedConnection(std::string("?connect.heart-beat=2,0") + kAuto);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto producer = session->CreateProducer(session->CreateQueue("q"));
    const std::string body(256 * 1024, 'x');
    constexpr size_t kFrames = 40;
    for (size_t i = 0; i < kFrames; ++i) {
        producer->Send(session->CreateTextMessage(body + std::to_string(i)));
        SleepMs(5);
    }
    const auto sends = WaitFrames("SEND", kFrames);
    ASSERT_EQ(kFrames, sends.size());
    for (size_t i = 0; i < kFrames; ++i) EXPECT_EQ(body + std::to_string(i), sends[i].Body);
    EXPECT_GT(Broker.Connection(0)->HeartbeatsReceived(), 0);
    EXPECT_TRUE(Broker.Errors().empty());
    connection->Close();
}

// Who reads the connection when the broker falls silent.
enum class TReader { Listener, SynchronousReceive, Nobody, NobodyMainThread };
const char* const kReaderNames[] = {"Listener", "SynchronousReceive", "Nobody", "NobodyMainThread"};

class AutoHeartbeatLossTest : public AutoHeartbeatTest, public ::testing::WithParamInterface<TReader> {};

TEST_P(AutoHeartbeatLossTest, ASilentBrokerIsOneLossWithItsReason) {
    BrokerBeats();
    const bool mainThread = GetParam() == TReader::NobodyMainThread;
    const auto connection = NewConnection(std::string("?connect.heart-beat=0,") + std::to_string(kInterval) + kAuto);
    if (mainThread) connection->GetCommAdapter().SetDispatchOnReceiveThread(false);
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    connection->Start();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    IMessageConsumerPtr consumer;
    if (GetParam() == TReader::Listener || GetParam() == TReader::SynchronousReceive)
        consumer = session->CreateConsumer(session->CreateQueue("q"));
    if (GetParam() == TReader::Listener) consumer->SetMessageListener(std::make_shared<TRecordingListener>());
    std::string receiveError;
    std::thread receiver;
    if (GetParam() == TReader::SynchronousReceive)
        receiver =
            std::thread([&] { receiveError = ErrorText<ETcpHeartbeatTimeout>([&] { consumer->Receive(60000); }); });

    // While beats arrive, the connection stays up.
    SleepMs(3 * kInterval);
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(0u, errors->Count());

    Broker.Connection(0)->StopHeartbeats();
    ASSERT_TRUE(WaitUntil([&] {
        if (mainThread) CheckSynchronize();
        return errors->Count() > 0;
    }));
    EXPECT_EQ(kLost, errors->Text(0));
    EXPECT_EQ(mainThread, errors->Thread(0) == std::this_thread::get_id());
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
    EXPECT_FALSE(connection->IsConnected());
    if (receiver.joinable()) {
        receiver.join();
        EXPECT_EQ(kSilence, receiveError);
    }
    EXPECT_TRUE(WaitUntil([&] { return !AdapterOf(*connection).IsHeartbeatThreadRunning(); }));
    // Nobody else reports it again: not the receive thread, not the close.
    SleepMs(3 * kInterval);
    if (mainThread) CheckSynchronize();
    connection->Close();
    EXPECT_EQ(1u, errors->Count());
}

INSTANTIATE_TEST_SUITE_P(Readers, AutoHeartbeatLossTest,
                         ::testing::Values(TReader::Listener, TReader::SynchronousReceive, TReader::Nobody,
                                           TReader::NobodyMainThread),
                         [](const ::testing::TestParamInfo<TReader>& info) {
                             return std::string(kReaderNames[static_cast<int>(info.param)]);
                         });

// ActiveMQ sends its first heart-beat two intervals after CONNECTED, then one
// per interval: the margin keeps such a broker, a little late too, connected;
// a first beat later than the margin is still a loss.
TEST_F(AutoHeartbeatTest, ALateFirstHeartbeatIsNoLossWithinTheMargin) {
    struct TCase {
        int32_t FirstAfterMs;
        bool Lost;
    };
    const int32_t limit = static_cast<int32_t>(TKQAbstractCommAdapter::HeartbeatLossLimit(kInterval));
    const TCase cases[] = {
        {2 * kInterval, false}, {2 * kInterval + kInterval / 2, false}, {limit + 2 * kInterval, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.FirstAfterMs);
        Broker.SetHeartBeat(std::to_string(kInterval) + ",0");
        Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
            if (frame.Command == "CONNECT") target.StartHeartbeats(kInterval, c.FirstAfterMs);
            return false;
        });
        const auto connection =
            NewConnection(std::string("?connect.heart-beat=0,") + std::to_string(kInterval) + kAuto);
        const auto errors = std::make_shared<TRecordingExceptionListener>();
        connection->SetExceptionListener(errors);
        connection->Start();
        if (c.Lost) {
            ASSERT_TRUE(WaitUntil([&] { return errors->Count() > 0; }));
            EXPECT_EQ(kLost, errors->Text(0));
        } else {
            SleepMs(c.FirstAfterMs + 8 * kInterval);
            EXPECT_TRUE(connection->IsConnected());
            EXPECT_EQ(0u, errors->Count());
        }
        connection->Close();
    }
}

// Records how each asynchronous send ended: "" when confirmed, else the error.
class TCompletions : public ICompletionListener {
public:
    void OnCompletion(const IMessagePtr&) override { Record(""); }
    void OnException(const IMessagePtr&, const EMQException& error) override { Record(error.what()); }
    std::vector<std::string> Outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    void Record(const std::string& outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(outcome);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> outcomes_;
};

// A broker that answers nothing after CONNECTED: the receipt wait and the
// sends awaiting receipts end with the loss, long before their time-out.
TEST_F(AutoHeartbeatTest, ReceiptWaitsAndOutstandingSendsFailWithTheLoss) {
    Broker.SetHeartBeat(std::to_string(kInterval) + ",0");
    Broker.SetAnswerReceipts(false);
    const auto connection = StartedConnection(std::string("?connect.heart-beat=0,") + std::to_string(kInterval) +
                                              kAuto + "&send.receipt.timeout=60000");
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto producer = session->CreateProducer(session->CreateQueue("q"));
    const auto completions = std::make_shared<TCompletions>();
    producer->Send(session->CreateTextMessage("async"), completions);
    EXPECT_EQ(kSilence, ErrorText<ETcpHeartbeatTimeout>([&] {
                  producer->Send(session->CreateTextMessage("persistent"), TDeliveryMode::Persistent, 4, 0);
              }));
    ASSERT_TRUE(WaitUntil([&] { return completions->Outcomes().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{kSilence}, completions->Outcomes());
    ASSERT_TRUE(WaitUntil([&] { return errors->Count() == 1; }));
    EXPECT_EQ(kLost, errors->Text(0));
    connection->Close();
    EXPECT_EQ(1u, errors->Count());
}

// What counts as a sign of life: heart-beats, frames without heart-beats, and
// bytes that arrive while nobody reads them.
enum class TTraffic { BeatsToAListener, MessagesToAListener, BeatsNobodyReads };
const char* const kTrafficNames[] = {"BeatsToAListener", "MessagesToAListener", "BeatsNobodyReads"};

class AutoHeartbeatTrafficTest : public AutoHeartbeatTest, public ::testing::WithParamInterface<TTraffic> {};

TEST_P(AutoHeartbeatTrafficTest, TrafficFromTheBrokerKeepsTheConnectionUp) {
    const bool messages = GetParam() == TTraffic::MessagesToAListener;
    Broker.SetHeartBeat(std::to_string(kInterval) + ",0");
    if (!messages) BrokerBeats();
    const auto connection =
        StartedConnection(std::string("?connect.heart-beat=0,") + std::to_string(kInterval) + kAuto);
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto listener = std::make_shared<TRecordingListener>();
    if (GetParam() != TTraffic::BeatsNobodyReads)
        session->CreateConsumer(session->CreateQueue("q"))->SetMessageListener(listener);
    std::string subscription;
    if (messages) subscription = WaitFrames("SUBSCRIBE", 1)[0].Header("id");
    // Ten intervals, five times the limit: a message every half interval.
    for (int i = 0; i < 20; ++i) {
        if (messages) SendMessage(subscription, "m" + std::to_string(i));
        SleepMs(kInterval / 2);
    }
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(0u, errors->Count());
    if (messages) {
        EXPECT_TRUE(WaitUntil([&] { return listener->Count() == 20; }));
    }
    connection->Close();
    EXPECT_EQ(0u, errors->Count());
}

INSTANTIATE_TEST_SUITE_P(Traffic, AutoHeartbeatTrafficTest,
                         ::testing::Values(TTraffic::BeatsToAListener, TTraffic::MessagesToAListener,
                                           TTraffic::BeatsNobodyReads),
                         [](const ::testing::TestParamInfo<TTraffic>& info) {
                             return std::string(kTrafficNames[static_cast<int>(info.param)]);
                         });

// A consumer that stops reading while the broker floods it: the full socket
// buffer stops the broker's heart-beats too, so that silence is the reader's
// and the connection stays up. Once everything is read, silence counts again.
TEST_F(AutoHeartbeatTest, InputThatFillsTheBufferUnreadIsNoSilenceUntilItIsRead) {
    Broker.SetHeartBeat(std::to_string(kInterval) + ",0");  // promised, never sent
    const auto connection =
        StartedConnection(std::string("?connect.heart-beat=0,") + std::to_string(kInterval) + kAuto);
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("q"));
    const std::string subscription = WaitFrames("SUBSCRIBE", 1)[0].Header("id");
    // More than both sockets' buffers hold: the broker's write waits for the reader.
    const std::string body(8 << 20, 'x');
    std::thread flood([&] {
        Broker.Connection(0)->Send(TFakeFrame(
            "MESSAGE",
            {{"subscription", subscription}, {"message-id", "m-1"}, {"destination", "/queue/q"}, {"content-type", "text/plain"}},
            body));
    });
    SleepMs(10 * kInterval);
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(0u, errors->Count());

    const IMessagePtr message = consumer->Receive(60000);
    flood.join();
    const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(body.size(), text->GetText().size());
    ASSERT_TRUE(WaitUntil([&] { return errors->Count() == 1; }));
    EXPECT_EQ(kLost, errors->Text(0));
    connection->Close();
}

// The exception listener runs on the heart-beat thread and drops the last
// reference to its connection there.
TEST_F(AutoHeartbeatTest, TheExceptionListenerMayDropItsConnection) {
    Broker.SetHeartBeat(std::to_string(kInterval) + ",0");
    auto holder = std::make_shared<IConnectionPtr>(
        NewConnection(std::string("?connect.heart-beat=0,") + std::to_string(kInterval) + kAuto));
    const std::weak_ptr<IConnection> weak = *holder;
    // The test hands its reference over once Start has returned: the
    // silence comes later, but only the lock orders the two threads.
    struct TDropping : IExceptionListener {
        std::shared_ptr<IConnectionPtr> Holder;
        std::mutex HandOver;
        std::atomic<int> Calls{0};
        void OnException(const EMQException&) override {
            ++Calls;
            const std::lock_guard lock(HandOver);
            Holder->reset();
        }
    };
    const auto dropping = std::make_shared<TDropping>();
    dropping->Holder = holder;
    dynamic_cast<IExceptionListenerSupport&>(**holder).SetExceptionListener(dropping);
    {
        const std::lock_guard lock(dropping->HandOver);
        (*holder)->Start();
    }
    ASSERT_TRUE(WaitUntil([&] { return dropping->Calls.load() == 1; }));
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
    WaitForDeferredReleases();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(1, dropping->Calls.load());
}

// After a loss the same client connects again, and its heart-beats start
// afresh: beats go out on the new connection and silence is found again. The
// receive thread that the loss ended is replaced; the heart-beat thread stays.
TEST_F(AutoHeartbeatTest, HeartbeatsStartAfreshOnTheNextConnect) {
    Broker.SetHeartBeat("1000,100");
    auto client =
        ostrel::testing::TRecordingStompClient::Create(Broker.GetUrl() + "?connect.heart-beat=100,200" + kAuto);
    auto& adapter = dynamic_cast<TKQAbstractCommAdapter&>(*client->GetCommAdapter());
    for (size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        client->Connect();
        client->GetCommAdapter()->StartReceiveThread();
        const auto beats = Broker.Connection(round);
        EXPECT_TRUE(WaitUntil([&] { return beats->HeartbeatsReceived() >= 3; }));
        EXPECT_TRUE(beats->WaitClosed());
        EXPECT_TRUE(WaitUntil([&] { return !client->GetConnected(); }));
        EXPECT_TRUE(WaitUntil([&] { return !adapter.IsHeartbeatThreadRunning(); }));
        EXPECT_EQ("No heart-beat from the broker for more than 3000 ms",
                  ErrorText<ETcpHeartbeatTimeout>([&] { std::rethrow_exception(client->GetConnectionFailure()); }));
    }
}

// The loss the heart-beats found belongs to that connection: a later connect
// that fails before CONNECTED says why it failed.
TEST_F(AutoHeartbeatTest, AConnectAfterAHeartbeatLossFailsWithItsOwnError) {
    Broker.SetHeartBeat("1000,100");
    auto client =
        ostrel::testing::TRecordingStompClient::Create(Broker.GetUrl() + "?connect.heart-beat=100,200" + kAuto);
    client->Connect();
    ASSERT_TRUE(WaitUntil([&] { return !client->GetConnected(); }));
    Broker.SetAnswerConnect(false);
    client->GetCommAdapter()->SetConnectTimeout(300);
    client->GetCommAdapter()->SetUseConnectTimeout(true);
    const std::string error = ErrorText<std::exception>([&] { client->Connect(); });
    EXPECT_EQ(std::string::npos, error.find("heart-beat")) << error;
    EXPECT_NE("<no exception>", error);
}

TEST_F(AutoHeartbeatTest, TheOptionTakesOnlyTrueOrFalse) {
    // A configuration error, raised as it is.
    EXPECT_EQ("heartbeat.auto must be true or false, not \"yes\"",
              ErrorText<EConfigurationException>([&] { StartedConnection("?heartbeat.auto=yes"); }));
    const auto connection = StartedConnection("?connect.heart-beat=100,100&heartbeat.auto=false");
    EXPECT_FALSE(AdapterOf(*connection).GetAutoHeartbeats());
    connection->Close();
}

}  // namespace
