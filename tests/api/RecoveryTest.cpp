// Automatic recovery against the fake broker: the test closes the broker's
// side of a connection, and the library comes back on a new one with its
// subscriptions, transactions and waiting sends in order.
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include <ostrel/api/KQSession.h>
#include "tests/support/ApiFakeFixture.h"
#include "tests/support/RecordingExceptionListener.h"

using namespace ostrel;
using namespace ostrel::apitest;

namespace {

const char* const kSessionLost =
    "The message arrived on a connection to the broker that was lost since: it cannot be acknowledged, and the "
    "broker delivers it again";
const char* const kRolledBack =
    "The transaction was rolled back: the connection to the broker was lost while it was open";

class RecoveryTest : public ApiFakeTest {
protected:
    void TearDown() override {
        consumer.reset();
        watcher.reset();
        producer.reset();
        session.reset();
        connection.reset();
        ApiFakeTest::TearDown();
    }
    // A started connection with recovery on (a plain URL, or a failover list
    // of the one broker with its options), its listener and one session.
    void Open(const std::string& query, TAcknowledgementMode mode = TAcknowledgementMode::AutoAcknowledge,
              const std::string& failoverOptions = "") {
        std::string url = Broker.GetUrl() + query;
        if (!failoverOptions.empty()) url = "failover:(" + url + ")?" + failoverOptions;
        auto factory = std::make_shared<TKQConnectionFactory>("guest", "not-the-password", url);
        factory->SetConnectTimeout(200);
        connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
        if (!failoverOptions.empty()) connection->SetEnableFailoverProtocol(true);
        connection->SetExceptionListener(exceptions);
        connection->Start();
        session = connection->CreateSession(mode);
    }
    // A listening consumer: its receive thread finds a loss at once.
    void Watch() {
        watcher = session->CreateConsumer(session->CreateQueue("watch"));
        watcher->SetMessageListener(listener);
    }
    // The broker drops connection index; recovery is on its way.
    void Lose(size_t index) {
        Broker.Connection(index)->Close();
        ASSERT_TRUE(WaitUntil([&] { return exceptions->Count() >= 1; }));
    }
    bool WaitKinds(const std::vector<std::string>& kinds) {
        return WaitUntil([&] { return exceptions->Kinds() == kinds; });
    }
    TFakeFrame StreamMessage(const std::string& subscription, int offset) {
        const std::string n = std::to_string(offset);
        return TFakeFrame("MESSAGE",
                          {{"subscription", subscription},
                           {"message-id", "m" + n},
                           {"ack", "a" + n},
                           {"destination", "/queue/s"},
                           {"x-stream-offset", n},
                           {"content-type", "text/plain"}},
                          "e" + n);
    }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
    IMessageConsumerPtr consumer;
    IMessageConsumerPtr watcher;
    IMessageProducerPtr producer;
    std::shared_ptr<TRecordingListener> listener = std::make_shared<TRecordingListener>();
    std::shared_ptr<ostrel::testing::TRecordingExceptionListener> exceptions =
        std::make_shared<ostrel::testing::TRecordingExceptionListener>();
};

TEST_F(RecoveryTest, AQueueConsumerIsSubscribedAgainAndMessagesOfTheLostConnectionCannotBeAcknowledged) {
    Open("?recovery=true", TAcknowledgementMode::ClientIndividualAcknowledge);
    consumer = session->CreateConsumer(session->CreateQueue("a"));
    consumer->SetMessageListener(listener);
    const TFakeFrame first = WaitFrames("SUBSCRIBE", 1)[0];
    SendMessage(SubscriptionOf(first), "one");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 1; }));
    const IMessagePtr old = listener->Message(0);

    Lose(0);
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"})) << exceptions->Count();
    EXPECT_EQ(0u, exceptions->Text(0).find("The connection to the broker was lost; recovering: ")) << exceptions->Text(0);
    EXPECT_EQ("The connection to the broker was recovered (127.0.0.1:" + std::to_string(Broker.GetPort()) + ")",
              exceptions->Text(1));
    EXPECT_TRUE(connection->IsConnected());
    // The same subscription, header for header, on the new connection (with a receipt of its own).
    const std::vector<TFakeFrame> subscribes = WaitFrames("SUBSCRIBE", 2);
    EXPECT_EQ(1, subscribes[1].Connection);
    const auto withoutReceipt = [](std::vector<std::pair<std::string, std::string>> headers) {
        std::erase_if(headers, [](const auto& header) { return header.first == "receipt"; });
        return headers;
    };
    EXPECT_EQ(withoutReceipt(first.Headers), withoutReceipt(subscribes[1].Headers));
    EXPECT_NE(first.Header("receipt"), subscribes[1].Header("receipt"));

    // The broker delivers the unacknowledged message again; the old copy's id means nothing now.
    EXPECT_EQ(kSessionLost, ErrorText<EIllegalStateException>([&] { old->Acknowledge(); }));
    SendMessage(SubscriptionOf(first), "one", "/queue/a", 1);
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 2; }));
    EXPECT_FALSE(old->GetJMSRedelivered());
    EXPECT_TRUE(listener->Message(1)->GetJMSRedelivered()) << "handed over before the loss";
    listener->Message(1)->Acknowledge();
    const std::vector<TFakeFrame> acks = WaitFrames("ACK", 1);
    EXPECT_EQ(1, acks[0].Connection);
    EXPECT_EQ("ack-one", acks[0].Header("id"));
}

// The consumers subscribed again keep their routes: each message of the new
// connection reaches its own consumer, in whichever session, and one closed
// before the loss gets none.
TEST_F(RecoveryTest, ConsumersOfEverySessionAreRoutedAgainAfterTheRecovery) {
    Open("?recovery=true&subscribe.prefetch-count=25");
    const ISessionPtr other = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto listen = [&](const ISessionPtr& in, const std::string& queue) {
        const auto consumer = in->CreateConsumer(in->CreateQueue(queue));
        const auto recording = std::make_shared<TRecordingListener>();
        consumer->SetMessageListener(recording);
        const size_t count = Broker.FramesOf("SUBSCRIBE").size();
        return std::make_tuple(consumer, recording, WaitFrames("SUBSCRIBE", count).back());
    };
    const auto [x, xHeard, xSubscribe] = listen(session, "x");
    const auto [gone, goneHeard, goneSubscribe] = listen(session, "gone");
    const auto [y, yHeard, ySubscribe] = listen(other, "y");
    EXPECT_EQ("25", xSubscribe.Header("prefetch-count"));
    gone->Close();

    Lose(0);
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"})) << exceptions->Count();
    const std::vector<TFakeFrame> subscribes = WaitFrames("SUBSCRIBE", 5);
    EXPECT_EQ(std::vector<std::string>({"x", "y"}),
              std::vector<std::string>({subscribes[3].Header("destination").substr(7),
                                        subscribes[4].Header("destination").substr(7)}));
    for (const TFakeFrame& again : {subscribes[3], subscribes[4]}) {
        EXPECT_EQ(1, again.Connection);
        EXPECT_EQ("25", again.Header("prefetch-count"));
    }
    SendMessage(ySubscribe.Header("id"), "to-y", "/queue/y", 1);
    SendMessage(goneSubscribe.Header("id"), "to-gone", "/queue/gone", 1);
    SendMessage(xSubscribe.Header("id"), "to-x", "/queue/x", 1);
    ASSERT_TRUE(WaitUntil([&] { return xHeard->Count() == 1 && yHeard->Count() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"to-x"}, xHeard->Texts());
    EXPECT_EQ(std::vector<std::string>{"to-y"}, yHeard->Texts());
    EXPECT_EQ(0u, goneHeard->Count());
    EXPECT_EQ(2u, exceptions->Count()) << exceptions->Text(2);
}

TEST_F(RecoveryTest, KeptCopiesOfTheLostConnectionAreDroppedAndWhatWasHandedOverComesAgainRedelivered) {
    Open("?recovery=true", TAcknowledgementMode::ClientIndividualAcknowledge);
    consumer = session->CreateDurableSubscriber(session->CreateTopic("t"), "durable");
    const IMessageConsumerPtr other = session->CreateConsumer(session->CreateQueue("a"));
    const std::vector<TFakeFrame> subscribes = WaitFrames("SUBSCRIBE", 2);
    const std::string durable = SubscriptionOf(subscribes[0]);
    const std::string queue = SubscriptionOf(subscribes[1]);
    // The queue consumer's receive reads the subscriber's messages first and keeps them for it.
    SendMessage(durable, "one", "/topic/t");
    SendMessage(durable, "two", "/topic/t");
    SendMessage(queue, "x");
    EXPECT_EQ("x", TextOf(other->Receive(5000)));
    const IMessagePtr one = consumer->Receive(5000);
    EXPECT_EQ("one", TextOf(one));
    EXPECT_FALSE(one->GetJMSRedelivered());
    one->Acknowledge();
    WaitFrames("ACK", 1);

    // The broker had not taken that ACK, nor "two", which the subscriber
    // still keeps: both come again, and a new message after them.
    std::thread broker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Broker.Connection(0)->Close();
        if (!Broker.WaitForFrame("SUBSCRIBE", 4)) return;
        for (const char* body : {"one", "two", "three"}) SendMessage(durable, body, "/topic/t", 1);
        SendMessage(queue, "y", "/queue/a", 1);
    });
    const IMessagePtr y = other->Receive(10000);
    broker.join();
    EXPECT_EQ("y", TextOf(y));
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"}));
    std::vector<std::pair<std::string, bool>> again;
    while (const IMessagePtr message = consumer->ReceiveNoWait())
        again.emplace_back(TextOf(message), message->GetJMSRedelivered());
    // "one" was handed over and may have been processed; "two" never was,
    // and its kept copy is gone.
    const std::vector<std::pair<std::string, bool>> expected{{"one", true}, {"two", false}, {"three", false}};
    EXPECT_EQ(expected, again);
}

TEST_F(RecoveryTest, ASynchronousReceiveWaitsForTheRecoveryAndReadsOn) {
    Open("?recovery=true", TAcknowledgementMode::ClientIndividualAcknowledge);
    consumer = session->CreateConsumer(session->CreateQueue("a"));
    const std::string id = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    SendMessage(id, "one");
    EXPECT_EQ("one", TextOf(consumer->Receive(5000)));
    // The receive below finds the loss itself; the message after it comes on the new connection.
    std::thread broker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Broker.Connection(0)->Close();
        if (Broker.WaitForFrame("SUBSCRIBE", 2)) SendMessage(id, "two", "/queue/a", 1);
    });
    const IMessagePtr next = consumer->Receive(10000);
    broker.join();
    EXPECT_EQ("two", TextOf(next));
    EXPECT_TRUE(WaitKinds({"interrupted", "recovered"}));
    next->Acknowledge();
    EXPECT_EQ(1, WaitFrames("ACK", 1)[0].Connection);
}

struct TResumeCase {
    const char* Name;
    const char* Options;
    int Delivered;  // offsets 0 .. Delivered-1 reach the listener before the loss
    const char* Resume;
};

class StreamResumeTest : public RecoveryTest, public ::testing::WithParamInterface<TResumeCase> {};

TEST_P(StreamResumeTest, AStreamConsumerResumesRightAfterTheLastMessageHandedOver) {
    const TResumeCase& c = GetParam();
    Open("?recovery=true", TAcknowledgementMode::ClientAcknowledge);
    consumer = session->CreateConsumer(session->CreateQueue(std::string("s?") + c.Options));
    consumer->SetMessageListener(listener);
    const TFakeFrame first = WaitFrames("SUBSCRIBE", 1)[0];
    for (int offset = 0; offset < c.Delivered; ++offset)
        Broker.Connection(0)->Send(StreamMessage(SubscriptionOf(first), offset));
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == static_cast<size_t>(c.Delivered); }));

    Lose(0);
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"}));
    const TFakeFrame again = WaitFrames("SUBSCRIBE", 2)[1];
    EXPECT_EQ(c.Resume, again.Header("x-stream-offset"));
    for (const auto& [name, value] : first.Headers) {
        if (name == "x-stream-offset" || name == "receipt") continue;
        EXPECT_EQ(value, again.Header(name)) << name;
    }
    // Delivery goes on from there on the new connection.
    Broker.Connection(1)->Send(StreamMessage(SubscriptionOf(first), c.Delivered));
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == static_cast<size_t>(c.Delivered + 1); }));
    EXPECT_EQ("e" + std::to_string(c.Delivered), TextOf(listener->Message(c.Delivered)));
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, StreamResumeTest,
    ::testing::Values(
        TResumeCase{"FromFirst", "x-queue-type=stream&x-stream-offset=first&prefetch-count=10", 3, "offset=3"},
        TResumeCase{"NothingHandedKeepsTheStart", "x-stream-offset=offset=7&x-queue-type=stream", 0, "offset=7"},
        TResumeCase{"DefaultStart", "x-queue-type=stream", 1, "offset=1"}),
    [](const ::testing::TestParamInfo<TResumeCase>& info) { return std::string(info.param.Name); });

TEST_F(RecoveryTest, SendsWaitForTheRecoveryUpToTheirTimeOut) {
    Open("?recovery=true&send.receipt.timeout=300", TAcknowledgementMode::AutoAcknowledge, "maxReconnectDelay=50");
    Watch();
    producer = session->CreateProducer(session->CreateQueue("q"));
    connection->SetSendTimeout(10000);
    const IMessageProducerPtr patient = session->CreateProducer(session->CreateQueue("q"));
    Broker.SetAnswerConnect(false);
    Lose(0);
    EXPECT_EQ(std::vector<std::string>{"interrupted"}, exceptions->Kinds());
    EXPECT_EQ("The connection to the broker is being recovered: gave up waiting after 300 ms",
              ErrorText<EKQConnectionInterrupted>([&] { producer->Send(session->CreateTextMessage("early")); }));

    // A send with a longer time-out goes out once the broker answers again.
    std::thread broker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Broker.SetAnswerConnect(true);
    });
    patient->Send(session->CreateTextMessage("waited"), TDeliveryMode::Persistent, 0, 0);
    broker.join();
    const std::vector<TFakeFrame> sends = WaitFrames("SEND", 1);
    ASSERT_EQ(1u, sends.size()) << "nothing went out during the outage";
    EXPECT_EQ("waited", sends[0].Body);
    EXPECT_GT(sends[0].Connection, 0);
    EXPECT_TRUE(WaitKinds({"interrupted", "recovered"}));
}

TEST_F(RecoveryTest, APersistentSendCutOffBeforeItsReceiptSaysSoAndIsNotRepeated) {
    Open("?recovery=true");
    Watch();
    producer = session->CreateProducer(session->CreateQueue("q"));
    // The broker takes the frame and goes away without an answer.
    Broker.OnFrame([](ostrel::testing::TFakeConnection& connection, const TFakeFrame& frame) {
        if (frame.Command != "SEND" || connection.GetIndex() > 0) return false;
        connection.Close();
        return true;
    });
    const std::string error = ErrorText<EKQConnectionInterrupted>(
        [&] { producer->Send(session->CreateTextMessage("maybe"), TDeliveryMode::Persistent, 0, 0); });
    EXPECT_EQ(0u, error.find("The connection to the broker was lost before it confirmed the send, which it may or "
                             "may not have stored: "))
        << error;
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"}));
    producer->Send(session->CreateTextMessage("next"), TDeliveryMode::Persistent, 0, 0);
    const std::vector<TFakeFrame> sends = WaitFrames("SEND", 2);
    ASSERT_EQ(2u, sends.size()) << "the cut-off send is not repeated";
    EXPECT_EQ("maybe", sends[0].Body);
    EXPECT_EQ("next", sends[1].Body);
}

TEST_F(RecoveryTest, ATransactionOpenAtTheLossFailsItsCommitAndTheNextOneWorks) {
    Open("?recovery=true", TAcknowledgementMode::SessionTransacted);
    Watch();
    producer = session->CreateProducer(session->CreateQueue("q"));
    producer->Send(session->CreateTextMessage("lost"));
    WaitFrames("SEND", 1);
    Lose(0);
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"}));
    const std::vector<TFakeFrame> begins = WaitFrames("BEGIN", 2);
    const std::string lost = begins[0].Header("transaction");
    const std::string restored = begins[1].Header("transaction");
    EXPECT_EQ(1, begins[1].Connection);
    EXPECT_NE(lost, restored);

    EXPECT_EQ(kRolledBack, ErrorText<ETransactionRolledBackException>([&] { session->Commit(); }));
    const std::vector<TFakeFrame> aborts = WaitFrames("ABORT", 1);
    EXPECT_EQ(restored, aborts[0].Header("transaction"));
    producer->Send(session->CreateTextMessage("kept"));
    session->Commit();
    const std::vector<TFakeFrame> commits = WaitFrames("COMMIT", 1);
    ASSERT_EQ(1u, commits.size());
    const std::vector<TFakeFrame> sends = WaitFrames("SEND", 2);
    EXPECT_EQ(commits[0].Header("transaction"), sends[1].Header("transaction"));
    EXPECT_NE(lost, commits[0].Header("transaction"));
    EXPECT_NE(restored, commits[0].Header("transaction"));
}

// With ActiveMQ's rules a rollback hands what the transaction received back
// to its consumer, but not what came on a lost connection: the broker
// delivers that again on the recovered one, and only that copy arrives.
TEST_F(RecoveryTest, WithActiveMQsRulesARollbackAfterALossHandsNothingStaleBack) {
    Open("?recovery=true&broker=activemq", TAcknowledgementMode::SessionTransacted);
    consumer = session->CreateConsumer(session->CreateQueue("q"));
    consumer->SetMessageListener(listener);
    SendMessage(SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]), "one");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 1; }));
    Lose(0);
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"}));
    session->Rollback();
    WaitFrames("ABORT", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, listener->Count());
    SendMessage(SubscriptionOf(WaitFrames("SUBSCRIBE", 2)[1]), "one", "/queue/a", 1);
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ((std::vector<std::string>{"one", "one"}), listener->Texts());
    EXPECT_TRUE(Broker.FramesOf("NACK").empty());
    consumer->SetMessageListener(nullptr);
}

// The broker closes the connection on reading the COMMIT, before its
// receipt: the commit is unconfirmed and says so; the next transaction,
// on the recovered connection, commits as usual.
TEST_F(RecoveryTest, ACommitCutOffBeforeItsReceiptRaisesAndTheNextOneWorks) {
    Broker.OnFrame([](ostrel::testing::TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command != "COMMIT" || target.GetIndex() != 0) return false;
        target.Close();
        return true;
    });
    Open("?recovery=true", TAcknowledgementMode::SessionTransacted);
    Watch();
    producer = session->CreateProducer(session->CreateQueue("q"));
    producer->Send(session->CreateTextMessage("in doubt"));
    EXPECT_EQ(0u, ErrorText<EKQConnectionInterrupted>([&] { session->Commit(); })
                      .rfind("The connection to the broker was lost before it confirmed the commit, which it may or "
                             "may not have made: ",
                             0));
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"}));
    producer->Send(session->CreateTextMessage("next"));
    session->Commit();
    const std::vector<TFakeFrame> commits = WaitFrames("COMMIT", 2);
    EXPECT_EQ(1, commits[1].Connection);
    EXPECT_TRUE(commits[1].HasHeader("receipt"));
    EXPECT_EQ(commits[1].Header("transaction"), WaitFrames("SEND", 2)[1].Header("transaction"));
}

TEST_F(RecoveryTest, ARecoveryThatGivesUpIsToldAndSendsRaiseItsFailure) {
    Open("?recovery=true", TAcknowledgementMode::AutoAcknowledge,
         "recovery=true&maxReconnectAttempts=2&maxReconnectDelay=20");
    Watch();
    producer = session->CreateProducer(session->CreateQueue("q"));
    Broker.SetAnswerConnect(false);
    Lose(0);
    ASSERT_TRUE(WaitKinds({"interrupted", "error"}));
    const std::string failure = exceptions->Text(1);
    EXPECT_EQ(0u, failure.find("The connection to the broker could not be recovered: Reached 2 reconnect attempts; "
                               "last failure: "))
        << failure;
    EXPECT_EQ(failure, ErrorText<EMQException>([&] { producer->Send(session->CreateTextMessage("x")); }));
    EXPECT_FALSE(connection->IsConnected());
    connection->Close();
}

TEST_F(RecoveryTest, CloseEndsARecoveryUnderWay) {
    Open("?recovery=true", TAcknowledgementMode::AutoAcknowledge, "maxReconnectDelay=20");
    Watch();
    Broker.SetAnswerConnect(false);
    Lose(0);
    ASSERT_TRUE(WaitUntil([&] { return Broker.ConnectionCount() >= 3; })) << "attempts go on";
    connection->Close();
    const size_t attempts = Broker.ConnectionCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(attempts, Broker.ConnectionCount()) << "no attempt after Close";
    EXPECT_EQ(std::vector<std::string>{"interrupted"}, exceptions->Kinds());
}

TEST_F(RecoveryTest, AutomaticHeartBeatsFindASilentBrokerAndTheRecoveryGetsOneThatBeats) {
    // The first connection's broker never beats; the later ones do.
    Broker.SetHeartBeat("100,0");
    Broker.OnAccept([](ostrel::testing::TFakeConnection& accepted) {
        if (accepted.GetIndex() > 0) accepted.StartHeartbeats(50);
    });
    Open("?recovery=true&connect.heart-beat=0,100&heartbeat.auto=true");
    producer = session->CreateProducer(session->CreateQueue("q"));
    ASSERT_TRUE(WaitKinds({"interrupted", "recovered"}));
    EXPECT_NE(std::string::npos, exceptions->Text(0).find("heart-beat")) << exceptions->Text(0);
    producer->Send(session->CreateTextMessage("after"), TDeliveryMode::Persistent, 0, 0);
    EXPECT_EQ(1, WaitFrames("SEND", 1)[0].Connection);
    EXPECT_EQ(2u, Broker.ConnectionCount());
}

TEST_F(RecoveryTest, WithoutTheOptionALossIsToldOnceAndNothingReconnects) {
    Open("");
    Watch();
    Lose(0);
    EXPECT_EQ(std::vector<std::string>{"error"}, exceptions->Kinds());
    EXPECT_FALSE(connection->GetRecoveryEnabled());
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(1u, Broker.ConnectionCount());
}

}  // namespace
