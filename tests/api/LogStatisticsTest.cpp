// What a connection tells the log sink and counts in its statistics, over the
// fake broker: connection events and frame traces, no passcode anywhere, the
// counters against the frames the broker saw, and the sink installed and
// removed while a connection works on another thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <ostrel/core/Log.h>
#include <ostrel/core/Statistics.h>
#include "tests/support/ApiFakeFixture.h"
#include "tests/support/CountingCompletion.h"
#include "tests/support/DeadPort.h"
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RecordingLogSink.h"

using namespace ostrel;
using namespace ostrel::apitest;
using ostrel::testing::TRecordingLogSink;

namespace {

const char* const kFactoryPasscode = "not-the-password";
const char* const kUrlPassword = "url-secret";

class LogStatisticsTest : public ApiFakeTest {
protected:
    void TearDown() override {
        ClearLogSink();
        ApiFakeTest::TearDown();
    }
    // The broker's URL with a login and password of its own in it.
    std::string UrlWithPassword(const std::string& query = "") const {
        std::string url = Broker.GetUrl() + query;
        url.insert(url.find("://") + 3, std::string("guest:") + kUrlPassword + "@");
        return url;
    }
    static void ExpectNoSecret(const TRecordingLogSink& sink) {
        for (const std::string& record : sink.Records()) {
            EXPECT_EQ(std::string::npos, record.find(kFactoryPasscode)) << record;
            EXPECT_EQ(std::string::npos, record.find(kUrlPassword)) << record;
        }
    }
};

TEST_F(LogStatisticsTest, FrameTracingShowsEveryFrameAndConnectionEventsWithoutThePasscode) {
    TRecordingLogSink sink(TLogLevel::Frame);
    for (const std::string& url : {Broker.GetUrl(), UrlWithPassword()}) {
        auto factory = std::make_shared<TKQConnectionFactory>("guest", kFactoryPasscode, url);
        const auto connection = factory->CreateConnection();
        connection->Start();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        session->CreateProducer(session->CreateQueue("a"))->Send(session->CreateTextMessage(std::string(100, 'b')));
        connection->Close();
    }
    EXPECT_EQ(2u, sink.Count(">>> CONNECT ")) << sink.All();
    EXPECT_EQ(2u, sink.Count("passcode:****")) << sink.All();
    EXPECT_EQ(2u, sink.Count("<<< CONNECTED ")) << sink.All();
    EXPECT_EQ(2u, sink.Count("connection connected to stomp://")) << sink.All();
    EXPECT_EQ(1u, sink.Count("connected to stomp://guest:****@127.0.0.1")) << sink.All();
    EXPECT_EQ(2u, sink.Count("frame >>> SEND destination:/queue/a")) << sink.All();
    EXPECT_EQ(2u, sink.Count("| 100 octets \"" + std::string(32, 'b') + "\"...")) << sink.All();
    EXPECT_EQ(2u, sink.Count("frame >>> DISCONNECT")) << sink.All();
    EXPECT_EQ(2u, sink.Count("connection disconnected from ")) << sink.All();
    EXPECT_EQ(0u, sink.Count(std::string(33, 'b'))) << "a body is never logged whole";
    // Every record names its connection, and each connection has its own tag.
    const std::vector<std::string> tags = sink.Tags();
    EXPECT_EQ(2u, std::set<std::string>(tags.begin(), tags.end()).size()) << sink.All();
    EXPECT_EQ(0, std::count(tags.begin(), tags.end(), std::string()));
    ExpectNoSecret(sink);
}

TEST_F(LogStatisticsTest, TheConnectionLevelTellsLossAndRecoveryButNoFrames) {
    TRecordingLogSink sink(TLogLevel::Connection);
    auto factory = std::make_shared<TKQConnectionFactory>("guest", kFactoryPasscode, UrlWithPassword("?recovery=true"));
    const auto connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
    const auto exceptions = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    connection->SetExceptionListener(exceptions);
    connection->Start();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto listener = std::make_shared<TRecordingListener>();
    session->CreateConsumer(session->CreateQueue("watch"))->SetMessageListener(listener);
    WaitFrames("SUBSCRIBE", 1);
    Broker.Connection(0)->Close();
    ASSERT_TRUE(WaitUntil([&] {
        return exceptions->Kinds() == std::vector<std::string>{"interrupted", "recovered"};
    })) << sink.All();
    EXPECT_EQ(1u, sink.Count("warning connection to stomp://guest:****@127.0.0.1")) << sink.All();
    EXPECT_EQ(1u, sink.Count(" lost: ")) << sink.All();
    EXPECT_EQ(1u, sink.Count("connection recovery begun: ")) << sink.All();
    EXPECT_EQ(1u, sink.Count("connection recovered: connected to stomp://guest:****@")) << sink.All();
    EXPECT_EQ(2u, sink.Count("connection connected to ")) << sink.All();
    EXPECT_EQ(0u, sink.Count("frame ")) << sink.All();
    const TConnectionStatistics statistics =
        std::dynamic_pointer_cast<IConnectionStatistics>(connection)->GetStatistics();
    EXPECT_EQ(2u, statistics.Connects);
    EXPECT_EQ(1u, statistics.Reconnects);
    connection->Close();
    ExpectNoSecret(sink);
}

TEST_F(LogStatisticsTest, FailoverTellsEachAddressItTriesAndWhyOneFailed) {
    TRecordingLogSink sink(TLogLevel::Connection);
    const ostrel::testing::TDeadPort dead;
    const std::string url = "failover:(stomp://guest:" + std::string(kUrlPassword) +
                            "@127.0.0.1:" + std::to_string(dead.Port()) + "," + UrlWithPassword() +
                            ")?randomize=false&initialReconnectDelay=1";
    auto factory = std::make_shared<TKQConnectionFactory>("guest", kFactoryPasscode, url);
    const auto connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
    connection->SetEnableFailoverProtocol(true);
    connection->Start();
    const std::vector<std::string> records = sink.Records();
    ASSERT_EQ(4u, records.size()) << sink.All();
    EXPECT_EQ("connection failover: connecting to stomp://guest:****@127.0.0.1:" + std::to_string(dead.Port()) +
                  " (member 1 of 2, attempt 1)",
              records[0]);
    EXPECT_EQ(0u, records[1].find("warning failover: stomp://guest:****@127.0.0.1:" + std::to_string(dead.Port()) +
                                  " failed: "))
        << records[1];
    EXPECT_EQ(0u, records[2].find("connection failover: connecting to stomp://guest:****@127.0.0.1:" +
                                  std::to_string(Broker.GetPort()) + " (member 2 of 2, attempt 2)"))
        << records[2];
    EXPECT_EQ(0u, records[3].find("connection connected to stomp://guest:****@")) << records[3];
    const std::vector<std::string> tags = sink.Tags();
    EXPECT_EQ(1u, std::set<std::string>(tags.begin(), tags.end()).size()) << "one connection";
    EXPECT_FALSE(tags[0].empty());
    connection->Close();
    ExpectNoSecret(sink);
}

TEST_F(LogStatisticsTest, AnErrorFromTheBrokerIsLoggedAtTheErrorLevel) {
    TRecordingLogSink sink(TLogLevel::Error);
    Broker.OnFrame([](ostrel::testing::TFakeConnection& connection, const TFakeFrame& frame) {
        if (frame.Command != "SEND") return false;
        connection.Send(TFakeFrame("ERROR", {{"message", "no way"}}, "refused"));
        return true;
    });
    // The send waits for its receipt, and so reads the ERROR.
    const auto connection = StartedConnection("?send.receipt=true");
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("a"));
    EXPECT_THROW(producer->Send(session->CreateTextMessage("x")), EMQException);
    ASSERT_TRUE(WaitUntil([&] { return sink.Count("error ERROR from stomp://127.0.0.1") == 1; })) << sink.All();
    EXPECT_EQ(1u, sink.Count("no way")) << sink.All();
    EXPECT_EQ(0u, sink.Count("warning ")) << "a warning is above the level: " << sink.All();
    EXPECT_EQ(1u, connection->GetStatistics().ErrorsReceived);
}

TEST_F(LogStatisticsTest, StatisticsCountWhatTheBrokerSawAndSent) {
    const auto before = std::chrono::system_clock::now();
    const auto context = Factory()->CreateContext(TAcknowledgementMode::AutoAcknowledge);
    const auto contextStatistics = std::dynamic_pointer_cast<IConnectionStatistics>(context);
    ASSERT_NE(nullptr, contextStatistics);
    EXPECT_EQ(0u, contextStatistics->GetStatistics().FramesOut) << "nothing before the first connect";

    const auto connection = StartedConnection("?send.window=8");
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("a"));
    for (int i = 0; i < 3; ++i) producer->Send(session->CreateTextMessage("sync"));
    const auto completions = std::make_shared<ostrel::testing::TCountingCompletion>();
    for (int i = 0; i < 4; ++i) producer->Send(session->CreateTextMessage("async"), completions);
    ASSERT_TRUE(WaitUntil([&] { return completions->Done() == 4; }));
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("in"));
    const std::string subscription = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    SendMessage(subscription, "one");
    SendMessage(subscription, "two");
    consumer->Receive(5000)->Acknowledge();
    ASSERT_NE(nullptr, consumer->Receive(5000));
    WaitFrames("ACK", 1);

    const TConnectionStatistics statistics = connection->GetStatistics();
    const std::vector<TFakeFrame> frames = Broker.Frames();
    size_t receipts = 0;
    for (const TFakeFrame& frame : frames) receipts += !frame.Header("receipt").empty();
    EXPECT_EQ(frames.size(), statistics.FramesOut);
    EXPECT_EQ(1 + receipts + 2, statistics.FramesIn) << "CONNECTED, the receipts and two messages";
    EXPECT_EQ(7u, statistics.MessagesSent);
    EXPECT_EQ(Broker.FramesOf("SEND").size(), statistics.MessagesSent);
    EXPECT_EQ(2u, statistics.MessagesDelivered);
    EXPECT_EQ(1u, statistics.MessagesAcknowledged);
    EXPECT_EQ(receipts, statistics.ReceiptsAwaited);
    EXPECT_EQ(receipts, statistics.ReceiptsReceived);
    EXPECT_GE(receipts, 5u) << "the asynchronous sends and the SUBSCRIBE at least";
    EXPECT_LE(statistics.ReceiptLatencyMax, statistics.ReceiptLatencyTotal);
    EXPECT_GT(statistics.OctetsOut, frames.size() * 10);
    EXPECT_GT(statistics.OctetsIn, statistics.FramesIn * 10);
    EXPECT_EQ(0u, statistics.OutstandingSends);
    EXPECT_GE(statistics.OutstandingSendsMax, 1u);
    EXPECT_LE(statistics.OutstandingSendsMax, 4u);
    EXPECT_EQ(1u, statistics.Connects);
    EXPECT_EQ(0u, statistics.Reconnects);
    EXPECT_EQ(0u, statistics.ErrorsReceived);
    EXPECT_GE(statistics.LastFrameIn, before);
    EXPECT_LE(statistics.LastFrameIn, std::chrono::system_clock::now());

    // Still readable once closed, and counting the UNSUBSCRIBE and DISCONNECT.
    connection->Close();
    EXPECT_TRUE(WaitUntil([&] { return Broker.Frames().size() == frames.size() + 2; }));
    EXPECT_EQ(frames.size() + 2, connection->GetStatistics().FramesOut);
}

TEST_F(LogStatisticsTest, TheSinkMayComeAndGoWhileAConnectionWorksOnAnotherThread) {
    const auto connection = StartedConnection();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("a"));
    const auto consumer = session->CreateConsumer(session->CreateQueue("in"));
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    const std::string subscription = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread worker([&] {
        while (!stop.load()) {
            producer->Send(session->CreateTextMessage("x"));
            ++sent;
        }
    });
    std::atomic<int> late{0};
    std::atomic<int> records{0};
    for (int round = 0; round < 40; ++round) {
        SendMessage(subscription, "m" + std::to_string(round));
        auto removed = std::make_shared<std::atomic<bool>>(false);
        SetLogSink(round % 2 ? TLogLevel::Frame : TLogLevel::Connection,
                   [removed, &late, &records](TLogLevel, std::string_view text) {
                       ++records;
                       if (text.find(kFactoryPasscode) != std::string_view::npos) ++late;
                       if (removed->load()) ++late;
                   });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ClearLogSink();
        removed->store(true);
    }
    stop.store(true);
    worker.join();
    EXPECT_EQ(0, late.load());
    EXPECT_GT(records.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return listener->Count() == 40; }));
    EXPECT_EQ(static_cast<uint64_t>(sent.load()), connection->GetStatistics().MessagesSent);
    EXPECT_EQ(40u, connection->GetStatistics().MessagesDelivered);
}

}  // namespace
