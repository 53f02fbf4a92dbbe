#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <sstream>

#include <ostrel/messaging/KQDestination.h>
#include <ostrel/api/KQMessageConsumer.h>
#include <ostrel/api/KQSession.h>
#include <ostrel/core/Clock.h>
#include <ostrel/messaging/KQAbstractTransport.h>
#include "tests/support/ApiFakeFixture.h"
#include "tests/support/CountingCompletion.h"

using namespace ostrel;
using namespace ostrel::apitest;

namespace {

class SessionTest : public ApiFakeTest {
protected:
    void SetUp() override {
        ApiFakeTest::SetUp();
        connection = StartedConnection();
    }
    void TearDown() override {
        connection.reset();
        ApiFakeTest::TearDown();
    }
    std::shared_ptr<TKQConnection> connection;
};

TEST_F(SessionTest, SubscriptionsAcknowledgeAsTheSessionModeSays) {
    const std::pair<TAcknowledgementMode, const char*> cases[] = {
        // The session acknowledges in the other modes, each message once it was handed over.
        {TAcknowledgementMode::ClientAcknowledge, "client"},
        {TAcknowledgementMode::SessionTransacted, "client-individual"},
        {TAcknowledgementMode::AutoAcknowledge, "client-individual"},
        {TAcknowledgementMode::ClientIndividualAcknowledge, "client-individual"},
        {static_cast<TAcknowledgementMode>(7), "client-individual"},
    };
    size_t subscribes = 0;
    for (const auto& [mode, ack] : cases) {
        SCOPED_TRACE(ack);
        const ISessionPtr session = connection->CreateSession(false, mode);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("q"));
        const TFakeFrame subscribe = WaitFrames("SUBSCRIBE", ++subscribes).back();
        EXPECT_EQ("/queue/q", subscribe.Header("destination"));
        EXPECT_EQ(ack, subscribe.Header("ack"));
        EXPECT_TRUE(IsGuidText(subscribe.Header("id"))) << subscribe.Header("id");
    }
}

TEST_F(SessionTest, TransactedSessionAlwaysHasAnOpenTransaction) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
    const std::string first = WaitFrames("BEGIN", 1)[0].Header("transaction");
    EXPECT_TRUE(IsGuidText(first)) << first;

    session->Commit();
    const auto begins = WaitFrames("BEGIN", 2);
    EXPECT_EQ(first, Broker.FramesOf("COMMIT").at(0).Header("transaction"));
    const std::string second = begins[1].Header("transaction");
    EXPECT_NE(first, second);

    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("q"));
    producer->Send(session->CreateTextMessage("in a transaction"));
    EXPECT_EQ(second, WaitFrames("SEND", 1)[0].Header("transaction"));

    session->Rollback();
    WaitFrames("BEGIN", 3);
    EXPECT_EQ(second, Broker.FramesOf("ABORT").at(0).Header("transaction"));
    EXPECT_EQ((std::vector<std::string>{"BEGIN", "COMMIT", "BEGIN", "SEND", "ABORT", "BEGIN"}), Commands());
}

// A message received in a transaction is acknowledged inside it as it is
// handed over; Rollback gives it back with a NACK outside the transaction
// before the ABORT, Commit consumes it.
TEST_F(SessionTest, TransactedReceivesAreAcknowledgedInTheTransactionAndRollbackGivesThemBack) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("q"));
    const std::string id = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    const std::string first = WaitFrames("BEGIN", 1)[0].Header("transaction");
    SendMessage(id, "one");
    ASSERT_EQ("one", TextOf(consumer->Receive(5000)));
    const TFakeFrame ack = WaitFrames("ACK", 1)[0];
    EXPECT_EQ("ack-one", ack.Header("id"));
    EXPECT_EQ(first, ack.Header("transaction"));
    session->Rollback();
    const TFakeFrame nack = WaitFrames("NACK", 1)[0];
    EXPECT_EQ("ack-one", nack.Header("id"));
    EXPECT_FALSE(nack.HasHeader("transaction"));
    const std::string second = WaitFrames("BEGIN", 2)[1].Header("transaction");

    SendMessage(id, "two");
    ASSERT_EQ("two", TextOf(consumer->Receive(5000)));
    EXPECT_EQ(second, WaitFrames("ACK", 2)[1].Header("transaction"));
    session->Commit();
    WaitFrames("BEGIN", 3);
    EXPECT_EQ(
        (std::vector<std::string>{"BEGIN", "SUBSCRIBE", "ACK", "NACK", "ABORT", "BEGIN", "ACK", "COMMIT", "BEGIN"}),
        Commands());
}

class ActiveMQRulesSessionTest : public ApiFakeTest {};

// With ActiveMQ's rules Rollback sends the ABORT alone: ActiveMQ answers a
// NACK of a message acknowledged in the transaction with an ERROR that ends
// the connection, and keeps the message dispatched to the subscription. The
// consumer gets it again itself, ahead of what arrived since and marked
// redelivered, and acknowledges it in the next transaction; a consumer
// closed before the rollback gets nothing back.
TEST_F(ActiveMQRulesSessionTest, WithActiveMQsRulesRollbackRedeliversLocallyWithoutNack) {
    const auto connection = StartedConnection("?broker=activemq");
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("q"));
    const IMessageConsumerPtr closed = session->CreateConsumer(session->CreateQueue("r"));
    const auto subscribes = WaitFrames("SUBSCRIBE", 2);
    const std::string id = SubscriptionOf(subscribes[0]);
    SendMessage(id, "one");
    SendMessage(id, "two");
    SendMessage(SubscriptionOf(subscribes[1]), "other");
    ASSERT_EQ("one", TextOf(consumer->Receive(5000)));
    ASSERT_EQ("two", TextOf(consumer->Receive(5000)));
    ASSERT_EQ("other", TextOf(closed->Receive(5000)));
    closed->Close();
    session->Rollback();
    const std::string second = WaitFrames("BEGIN", 2)[1].Header("transaction");
    SendMessage(id, "three");

    for (const auto& [text, redelivered] :
         {std::pair{"one", true}, std::pair{"two", true}, std::pair{"three", false}}) {
        const IMessagePtr message = consumer->Receive(5000);
        ASSERT_EQ(text, TextOf(message));
        EXPECT_EQ(redelivered, message->GetJMSRedelivered()) << text;
    }
    EXPECT_EQ(nullptr, consumer->Receive(50));
    session->Commit();
    WaitFrames("BEGIN", 3);
    const auto acks = Broker.FramesOf("ACK");
    ASSERT_EQ(6u, acks.size());
    for (size_t i = 3; i < acks.size(); ++i) {
        EXPECT_EQ(std::vector<std::string>({"ack-one", "ack-two", "ack-three"})[i - 3], acks[i].Header("id"));
        EXPECT_EQ(second, acks[i].Header("transaction"));
    }
    EXPECT_EQ((std::vector<std::string>{"BEGIN", "SUBSCRIBE", "SUBSCRIBE", "ACK", "ACK", "ACK", "UNSUBSCRIBE", "ABORT",
                                        "BEGIN", "ACK", "ACK", "ACK", "COMMIT", "BEGIN"}),
              Commands());
    EXPECT_TRUE(connection->IsConnected());
    connection->Close();
}

// The same for a listener that rolls back from inside its call: it is called
// again with the message, marked redelivered, on the thread of its other
// deliveries, and the commit then acknowledges it in the new transaction.
TEST_F(ActiveMQRulesSessionTest, WithActiveMQsRulesRollbackCallsTheListenerAgain) {
    const auto connection = StartedConnection("?broker=activemq");
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("q"));
    const auto listener = std::make_shared<TRecordingListener>([&session](const IMessagePtr& message) {
        if (message->GetJMSRedelivered())
            session->Commit();
        else
            session->Rollback();
    });
    consumer->SetMessageListener(listener);
    SendMessage(SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]), "one");
    WaitFrames("COMMIT", 1);
    const auto begins = WaitFrames("BEGIN", 3);
    ASSERT_EQ(2u, listener->Count());
    EXPECT_EQ((std::vector<std::string>{"one", "one"}), listener->Texts());
    EXPECT_FALSE(listener->Message(0)->GetJMSRedelivered());
    EXPECT_TRUE(listener->Message(1)->GetJMSRedelivered());
    EXPECT_EQ(listener->Thread(0), listener->Thread(1));
    const auto acks = Broker.FramesOf("ACK");
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(begins[0].Header("transaction"), acks[0].Header("transaction"));
    EXPECT_EQ(begins[1].Header("transaction"), acks[1].Header("transaction"));
    EXPECT_EQ(begins[1].Header("transaction"), Broker.FramesOf("COMMIT")[0].Header("transaction"));
    EXPECT_EQ((std::vector<std::string>{"BEGIN", "SUBSCRIBE", "ACK", "ABORT", "BEGIN", "ACK", "COMMIT", "BEGIN"}),
              Commands());
    consumer->SetMessageListener(nullptr);
    connection->Close();
}

// ActiveMQ's temporary queue is subscribed like any queue, with
// client-individual acknowledgement: an automatic session acknowledges what it
// handed over, or ActiveMQ sends nothing more once its prefetch is full.
TEST_F(ActiveMQRulesSessionTest, WithActiveMQsRulesATemporaryQueueConsumerAcknowledges) {
    const auto connection = StartedConnection("?broker=activemq");
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateTemporaryQueue());
    const TFakeFrame subscribe = WaitFrames("SUBSCRIBE", 1)[0];
    EXPECT_EQ("client-individual", subscribe.Header("ack"));
    SendMessage(SubscriptionOf(subscribe), "one", subscribe.Header("destination"));
    ASSERT_EQ("one", TextOf(consumer->Receive(5000)));
    EXPECT_EQ(nullptr, consumer->Receive(50));
    EXPECT_EQ("ack-one", WaitFrames("ACK", 1)[0].Header("id"));
    connection->Close();
}

// A broker like RabbitMQ: it answers a receipted SEND in a transaction only
// at COMMIT, after the COMMIT's own receipt (once the messages are stored),
// and never after ABORT. Persistent sends ask for a receipt and return at
// once (an asynchronous one completes); Commit returns only once every one
// of them came; ABORT forgets them; a commit whose sends stay unconfirmed
// raises, and the session goes on. A broker that closes the connection on
// reading the COMMIT makes Commit raise; nothing is begun after it.
TEST_F(SessionTest, CommitWaitsForTheReceiptsOfItsPersistentSends) {
    enum class TAtCommit { Confirm, ConfirmCommitOnly, Close };
    const std::pair<TAtCommit, const char*> cases[] = {{TAtCommit::Confirm, "sends confirmed after the COMMIT"},
                                                       {TAtCommit::ConfirmCommitOnly, "sends never confirmed"},
                                                       {TAtCommit::Close, "broker closes on COMMIT"}};
    for (const auto& [atCommit, name] : cases) {
        SCOPED_TRACE(name);
        auto held = std::make_shared<std::vector<std::string>>();
        auto heldSent = std::make_shared<std::atomic<bool>>(false);
        Broker.OnFrame(
            [atCommit = atCommit, held, heldSent](ostrel::testing::TFakeConnection& target, const TFakeFrame& frame) {
                if (frame.Command == "SEND" && frame.Header("transaction") != "") {
                    if (frame.HasHeader("receipt")) held->push_back(frame.Header("receipt"));
                    return true;
                }
                if (frame.Command == "ABORT") held->clear();
                if (frame.Command != "COMMIT") return false;
                if (atCommit == TAtCommit::Close) {
                    target.Close();
                    return true;
                }
                target.Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
                if (atCommit == TAtCommit::Confirm) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    heldSent->store(true);
                    for (const std::string& id : *held) target.Send(TFakeFrame("RECEIPT", {{"receipt-id", id}}));
                }
                held->clear();
                return true;
            });
        const auto own = StartedConnection("?commit.receipt.timeout=1000");
        const ISessionPtr session = own->CreateSession(TAcknowledgementMode::SessionTransacted);
        const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("q"));
        producer->SetDeliveryMode(TDeliveryMode::Persistent);
        const size_t sendsBefore = Broker.FramesOf("SEND").size();
        // Rolled back: the broker never answers these.
        producer->Send(session->CreateTextMessage("rolled back"));
        session->Rollback();
        // An asynchronous one completes once written, in the transaction; the commit confirms it.
        const auto completion = std::make_shared<ostrel::testing::TCountingCompletion>();
        producer->Send(session->CreateTextMessage("one"));
        producer->Send(session->CreateTextMessage("two"), completion);
        EXPECT_TRUE(WaitUntil([&] { return completion->Done() == 1; }));
        EXPECT_TRUE(completion->Errors().empty());
        producer->Send(session->CreateTextMessage("fleeting"), TDeliveryMode::NonPersistent, 4, 0);
        const auto sends = WaitFrames("SEND", sendsBefore + 4);
        for (size_t i = sendsBefore; i < sends.size(); ++i) {
            const bool persistent = i < sendsBefore + 3;
            EXPECT_EQ(persistent, sends[i].HasHeader("receipt")) << sends[i].Body;
            EXPECT_EQ(persistent, sends[i].Header("persistent") == "true");
        }
        const size_t beginsBefore = Broker.FramesOf("BEGIN").size();
        const size_t commitsBefore = Broker.FramesOf("COMMIT").size();
        switch (atCommit) {
            case TAtCommit::Confirm:
                session->Commit();
                EXPECT_TRUE(heldSent->load()) << "Commit returned before its sends were confirmed";
                EXPECT_EQ(sends[sendsBefore + 2].Header("receipt"), own->GetTransport().GetReceivedReceiptID());
                WaitFrames("BEGIN", beginsBefore + 1);
                break;
            case TAtCommit::ConfirmCommitOnly:
                EXPECT_EQ("The broker confirmed the COMMIT of transaction " +
                              sends[sendsBefore + 1].Header("transaction") +
                              ", but 2 of its 2 persistent sends were not confirmed within 1000 msec: "
                              "they may not be stored",
                          ErrorText<EKQStompError>([&] { session->Commit(); }));
                // The broker ended the transaction: the session goes on in the next one.
                WaitFrames("BEGIN", beginsBefore + 1);
                EXPECT_TRUE(own->GetTransport().GetConnected());
                producer->Send(session->CreateTextMessage("three"), TDeliveryMode::NonPersistent, 4, 0);
                session->Commit();
                break;
            case TAtCommit::Close:
                EXPECT_ANY_THROW(session->Commit());
                EXPECT_EQ(beginsBefore, Broker.FramesOf("BEGIN").size());
                break;
        }
        const TFakeFrame commit = WaitFrames("COMMIT", commitsBefore + 1).at(commitsBefore);
        EXPECT_EQ(sends.back().Header("transaction"), commit.Header("transaction"));
    }
}

TEST_F(SessionTest, CommitNeedsAnOpenTransaction) {
    const ISessionPtr automatic = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    EXPECT_EQ("Session is not transacted", ErrorText<EMQException>([&] { automatic->Commit(); }));
    EXPECT_EQ("Session is not transacted", ErrorText<EMQException>([&] { automatic->Rollback(); }));

    // Made on a stopped connection, the session has not begun a transaction yet.
    const auto stopped = NewConnection();
    const ISessionPtr transacted = stopped->CreateSession(TAcknowledgementMode::SessionTransacted);
    EXPECT_EQ("Empty \"transaction\" header in COMMIT frame",
              ErrorText<EKQStompInvalidTransactionIdError>([&] { transacted->Commit(); }));
}

TEST_F(SessionTest, CloseRollsBackThenUnsubscribesTheConsumersLastFirst) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
    const IMessageConsumerPtr first = session->CreateConsumer(session->CreateQueue("a"));
    const IMessageConsumerPtr second = session->CreateConsumer(session->CreateTopic("b"));
    const auto subscribes = WaitFrames("SUBSCRIBE", 2);
    const IMessageProducerPtr producer = session->CreateProducer(nullptr);

    session->Close();
    const auto unsubscribes = WaitFrames("UNSUBSCRIBE", 2);
    // Closing ends the transaction and begins no other.
    EXPECT_EQ((std::vector<std::string>{"BEGIN", "SUBSCRIBE", "SUBSCRIBE", "ABORT", "UNSUBSCRIBE", "UNSUBSCRIBE"}),
              Commands());
    EXPECT_EQ(SubscriptionOf(subscribes[1]), unsubscribes[0].Header("id"));
    EXPECT_EQ(SubscriptionOf(subscribes[0]), unsubscribes[1].Header("id"));
    EXPECT_TRUE(connection->GetSessions().empty());
    EXPECT_EQ("The producer is closed", ErrorText<EIllegalStateException>([&] { producer->GetPriority(); }));
    EXPECT_EQ("The session is closed", ErrorText<EIllegalStateException>([&] { session->CreateQueue("q"); }));
    EXPECT_EQ("The session is closed", ErrorText<EIllegalStateException>([&] { session->Commit(); }));
    EXPECT_EQ(TAcknowledgementMode::SessionTransacted, session->GetAcknowledgeMode());
    session->Close();  // nothing more
    EXPECT_EQ(6u, Commands().size());
}

TEST_F(SessionTest, CloseClosesAlsoASessionThatIsNotStarted) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("a"));
    const std::string id = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    connection->Stop();
    session->Close();
    EXPECT_EQ(id, WaitFrames("UNSUBSCRIBE", 1)[0].Header("id"));
    EXPECT_TRUE(connection->GetSessions().empty());
    EXPECT_EQ("The session is closed", ErrorText<EIllegalStateException>([&] { session->CreateTextMessage(); }));
}

TEST_F(SessionTest, TemporaryQueuesAreNumberedPerConnectionAndNeverSubscribed) {
    const ISessionPtr one = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const ISessionPtr two = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
    const auto tmp0 = one->CreateTemporaryQueue();
    const auto tmp1 = two->CreateTemporaryQueue();
    EXPECT_EQ("tmp-0", tmp0->GetQueueName());
    EXPECT_EQ("tmp-1", tmp1->GetQueueName());
    EXPECT_EQ(TDestinationType::TemporaryQueue, tmp0->GetDestinationType());
    EXPECT_EQ(
        "tmp-0",
        NewConnection()->CreateSession(TAcknowledgementMode::AutoAcknowledge)->CreateTemporaryQueue()->GetQueueName());

    const IMessageConsumerPtr consumer = one->CreateConsumer(tmp0);
    const auto provider = std::dynamic_pointer_cast<IConsumerIDProvider>(consumer);
    ASSERT_NE(nullptr, provider);
    EXPECT_EQ("/temp-queue/tmp-0", provider->GetConsumerID().GetID());
    EXPECT_EQ("Duplicate Consumer ID \"/temp-queue/tmp-0\"",
              ErrorText<EDuplicateConsumerIDException>([&] { one->CreateConsumer(tmp0); }));
    consumer->Close();

    for (const TAcknowledgementMode mode :
         {TAcknowledgementMode::ClientAcknowledge, TAcknowledgementMode::ClientIndividualAcknowledge}) {
        const ISessionPtr manual = connection->CreateSession(mode);
        EXPECT_EQ("The message broker supports temporary destinations only with auto-ack",
                  ErrorText<EIllegalStateException>([&] { manual->CreateTemporaryQueue(); }));
    }
    // A SEND marks the end of the script: nothing before it but the BEGIN.
    one->CreateProducer(one->CreateQueue("end"))->Send(one->CreateTextMessage("end"));
    WaitFrames("SEND", 1);
    EXPECT_EQ((std::vector<std::string>{"BEGIN", "SEND"}), Commands());
}

// RabbitMQ ignores both headers, so a subscriber would get what it asked to be spared.
TEST_F(SessionTest, SelectorsAndNoLocalAreRefusedForConsumersAndDurableSubscribers) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queue = session->CreateQueue("q");
    const auto topic = session->CreateTopic("prices");
    EXPECT_EQ("Message selectors are not supported by RabbitMQ",
              ErrorText<EIllegalArgumentException>([&] { session->CreateConsumer(queue, "a = 1"); }));
    EXPECT_EQ("NoLocal is not supported by RabbitMQ",
              ErrorText<EIllegalArgumentException>([&] { session->CreateConsumer(queue, "", true); }));
    EXPECT_EQ("Message selectors are not supported by RabbitMQ",
              ErrorText<EIllegalArgumentException>(
                  [&] { session->CreateDurableSubscriber(topic, "sub-1", "a = 1", false); }));
    EXPECT_EQ("NoLocal is not supported by RabbitMQ",
              ErrorText<EIllegalArgumentException>([&] { session->CreateDurableSubscriber(topic, "sub-1", "", true); }));
    EXPECT_EQ(0, std::dynamic_pointer_cast<TKQSession>(session)->GetConsumerList()->GetCount());
    session->CreateProducer(queue)->Send(session->CreateTextMessage("end"));
    WaitFrames("SEND", 1);
    EXPECT_EQ((std::vector<std::string>{"SEND"}), Commands());
}

TEST_F(SessionTest, DurableSubscriberSubscribesPersistentlyAndUnsubscribeEndsIt) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    const auto topic = session->CreateTopic("prices");
    const auto subscriber = session->CreateDurableSubscriber(topic, "sub-1");
    EXPECT_EQ("prices", subscriber->GetTopic()->GetTopicName());
    EXPECT_EQ("", subscriber->GetMessageSelector());
    const TFakeFrame subscribe = WaitFrames("SUBSCRIBE", 1)[0];
    EXPECT_EQ((std::vector<std::string>{"destination", "ack", "id", "persistent", "auto-delete", "prefetch-count",
                                        "receipt"}),
              subscribe.HeaderNames());
    EXPECT_EQ("100", subscribe.Header("prefetch-count"));
    EXPECT_EQ("/topic/prices", subscribe.Header("destination"));
    EXPECT_EQ("client-individual", subscribe.Header("ack"));
    EXPECT_EQ("sub-1", subscribe.Header("id"));
    EXPECT_EQ("true", subscribe.Header("persistent"));
    EXPECT_EQ("false", subscribe.Header("auto-delete"));
    EXPECT_EQ("Duplicate Consumer ID \"sub-1\"",
              ErrorText<EDuplicateConsumerIDException>([&] { session->CreateDurableSubscriber(topic, "sub-1"); }));

    const auto list = std::dynamic_pointer_cast<TKQSession>(session)->GetConsumerList();
    EXPECT_EQ(1, list->GetCount());
    session->Unsubscribe("prices", "sub-1");
    const TFakeFrame unsubscribe = WaitFrames("UNSUBSCRIBE", 1)[0];
    EXPECT_EQ("sub-1", unsubscribe.Header("id"));
    EXPECT_EQ("true", unsubscribe.Header("persistent"));
    EXPECT_EQ("false", unsubscribe.Header("auto-delete"));
    EXPECT_EQ(0, list->GetCount());
}

// With ActiveMQ's rules a durable subscriber names its subscription in
// "activemq.subscriptionName"; Unsubscribe ends an open subscriber first and
// then removes the subscription by that name, an absent one at once; a
// consumer on a temporary queue subscribes to it, and a selector and
// no-local go out.
TEST_F(SessionTest, ActiveMQRulesForDurableSubscriptionsAndTemporaryQueues) {
    const auto activemq = StartedConnection("?broker=activemq");
    const ISessionPtr session = activemq->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto topic = session->CreateTopic("prices");
    session->CreateDurableSubscriber(topic, "sub-1");
    const TFakeFrame subscribe = WaitFrames("SUBSCRIBE", 1)[0];
    EXPECT_EQ("/topic/prices", subscribe.Header("destination"));
    EXPECT_EQ("sub-1", subscribe.Header("id"));
    EXPECT_EQ("sub-1", subscribe.Header("activemq.subscriptionName"));
    EXPECT_FALSE(subscribe.HasHeader("persistent"));
    EXPECT_FALSE(subscribe.HasHeader("auto-delete"));

    session->Unsubscribe("prices", "sub-1");
    const std::vector<TFakeFrame> ended = WaitFrames("UNSUBSCRIBE", 2);
    EXPECT_EQ((std::vector<std::string>{"id"}), ended[0].HeaderNames());
    EXPECT_EQ("sub-1", ended[0].Header("id"));
    EXPECT_EQ("sub-1", ended[1].Header("activemq.subscriptionName"));
    EXPECT_FALSE(ended[1].HasHeader("persistent"));

    session->Unsubscribe("prices", "sub-2");
    EXPECT_EQ("sub-2", WaitFrames("UNSUBSCRIBE", 3)[2].Header("activemq.subscriptionName"));
    EXPECT_EQ(1u, Broker.FramesOf("SUBSCRIBE").size());
    // Any name goes, through the destination option's encoding.
    session->CreateDurableSubscriber(topic, "a&b %41 c")->Close();
    EXPECT_EQ("a&b %41 c", WaitFrames("SUBSCRIBE", 2)[1].Header("activemq.subscriptionName"));

    // A temporary queue's consumer subscribes as any other, in the session's
    // mode, with an id of its own: two may consume from it.
    const auto temporary = session->CreateTemporaryQueue();
    const IMessageConsumerPtr first = session->CreateConsumer(temporary);
    session->CreateConsumer(temporary)->Close();
    const std::vector<TFakeFrame> temporaries = WaitFrames("SUBSCRIBE", 4);
    EXPECT_EQ("/temp-queue/" + temporary->GetQueueName(), temporaries[2].Header("destination"));
    EXPECT_EQ("client-individual", temporaries[2].Header("ack"));
    EXPECT_NE(temporaries[2].Header("id"), temporaries[3].Header("id"));
    EXPECT_EQ(temporaries[3].Header("id"), WaitFrames("UNSUBSCRIBE", 5)[4].Header("id"));
    first->Close();

    // ActiveMQ has selectors, and no-local as a consumer setting.
    session->CreateConsumer(session->CreateQueue("q"), "color = 'red'");
    EXPECT_EQ("color = 'red'", WaitFrames("SUBSCRIBE", 5)[4].Header("selector"));
    session->CreateConsumer(session->CreateTopic("t"), "", true);
    const TFakeFrame noLocal = WaitFrames("SUBSCRIBE", 6)[5];
    EXPECT_EQ("/topic/t", noLocal.Header("destination"));
    EXPECT_EQ("true", noLocal.Header("activemq.noLocal"));
}

// With ActiveMQ's rules a temporary topic subscribes and sends as
// "/temp-topic/tmp-N" and a received "/remote-temp-topic/..." stays whole; a
// browse subscribes with "browser" "true" and automatic acknowledgement, its
// selector and an id of its own, ends at the broker's "browser" "end" message
// and unsubscribes; a destination option's value is percent-decoded.
TEST_F(SessionTest, ActiveMQRulesForTemporaryTopicsBrowsersAndOptionEncoding) {
    Broker.OnFrame([](ostrel::testing::TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command != "SUBSCRIBE" || frame.Header("browser") != "true") return false;
        if (frame.HasHeader("receipt")) target.Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
        const std::string id = frame.Header("id");
        if (frame.Header("destination") == "/queue/silent") return true;
        for (const char* body : {"first", "second"})
            target.Send(TFakeFrame("MESSAGE",
                                   {{"subscription", id},
                                    {"message-id", std::string("m-") + body},
                                    {"destination", "/queue/q"},
                                    {"content-type", "text/plain"}},
                                   body));
        target.Send(TFakeFrame("MESSAGE", {{"subscription", id}, {"destination", ""}, {"message-id", ""},
                                           {"browser", "end"}}));
        return true;
    });
    const auto activemq = StartedConnection("?broker=activemq&browse.timeout=300");
    const ISessionPtr session = activemq->CreateSession(TAcknowledgementMode::ClientAcknowledge);
    const auto topic = session->CreateTemporaryTopic();
    EXPECT_EQ(0u, topic->GetTopicName().rfind("tmp-", 0)) << topic->GetTopicName();
    session->CreateConsumer(topic);
    session->CreateProducer(topic)->Send(session->CreateTextMessage("x"));
    EXPECT_EQ("/temp-topic/" + topic->GetTopicName(), WaitFrames("SUBSCRIBE", 1)[0].Header("destination"));
    EXPECT_EQ("/temp-topic/" + topic->GetTopicName(), WaitFrames("SEND", 1)[0].Header("destination"));
    const auto& transport = activemq->GetTransportPtr();
    const IDestinationPtr remote = transport->CreateDestinationFromStompName("/remote-temp-topic/ID:h-1:2:3");
    EXPECT_EQ(TDestinationType::TemporaryTopic, remote->GetDestinationType());
    EXPECT_EQ("/remote-temp-topic/ID:h-1:2:3", transport->GetDestinationName(remote));
    EXPECT_EQ(TDestinationType::TemporaryTopic,
              transport->CreateDestinationFromStompName("/temp-topic/t")->GetDestinationType());

    const auto browser = session->CreateBrowser(session->CreateQueue("q"), "n > 1");
    EXPECT_TRUE(Broker.FramesOf("SUBSCRIBE").size() == 1) << "a browser subscribes only to browse";
    const auto browse = browser->GetEnumeration();
    const TFakeFrame subscribe = WaitFrames("SUBSCRIBE", 2)[1];
    EXPECT_EQ("/queue/q", subscribe.Header("destination"));
    EXPECT_EQ("auto", subscribe.Header("ack"));
    EXPECT_EQ("n > 1", subscribe.Header("selector"));
    EXPECT_TRUE(IsGuidText(subscribe.Header("id"))) << subscribe.Header("id");
    std::vector<std::string> seen;
    while (browse->HasMoreElements()) seen.push_back(TextOf(browse->NextElement()));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), seen);
    EXPECT_EQ(subscribe.Header("id"), WaitFrames("UNSUBSCRIBE", 1)[0].Header("id"));
    EXPECT_TRUE(Broker.FramesOf("ACK").empty());
    // A broker that never ends the browse fails it after browse.timeout.
    const auto silent = session->CreateBrowser(session->CreateQueue("silent"))->GetEnumeration();
    const std::string unended = ErrorText<EMQException>([&] { silent->HasMoreElements(); });
    EXPECT_NE(std::string::npos, unended.find("browse.timeout")) << unended;
    silent->Close();
    EXPECT_EQ("The queue browse is closed", ErrorText<EMQException>([&] { silent->NextElement(); }));

    session->CreateConsumer(session->CreateQueue("o?selector=a%20%3D%20'%25x%'&activemq.retroactive=true"));
    const TFakeFrame decoded = WaitFrames("SUBSCRIBE", 4)[3];
    EXPECT_EQ("a = '%x%'", decoded.Header("selector"));
    EXPECT_EQ("true", decoded.Header("activemq.retroactive"));
}

TEST_F(SessionTest, DurableSubscriberWithoutANameGetsAGuid) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    session->CreateDurableSubscriber(session->CreateTopic("t"), "");
    EXPECT_TRUE(IsGuidText(WaitFrames("SUBSCRIBE", 1)[0].Header("id")));
}

TEST_F(SessionTest, MessageKindsAndUnsupportedFeatures) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    EXPECT_NE(nullptr, session->CreateTextMessage());
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<ITextMessage>(session->CreateMessage()));
    EXPECT_EQ("abc", session->CreateTextMessage("abc")->GetText());
    EXPECT_NE(nullptr, session->CreateBytesMessage());
    EXPECT_EQ("Session has no message transformer",
              ErrorText<ENoMessageTransformer>([&] { session->CreateMapMessage(); }));
    EXPECT_EQ("Session has no message transformer",
              ErrorText<ENoMessageTransformer>([&] { session->CreateObjectMessage(); }));
    EXPECT_EQ("Feature not supported", ErrorText<EMQException>([&] { session->CreateTemporaryTopic(); }));
    EXPECT_EQ("Feature not supported",
              ErrorText<EMQException>([&] { session->CreateBrowser(session->CreateQueue("q")); }));
}

class TNoTransformation : public IMessageTransformer {
public:
    IMessagePtr TransformIncoming(const ISessionPtr&, const IMessageConsumerPtr&, const IMessagePtr&) override {
        return nullptr;
    }
    IMessagePtr TransformOutgoing(const ISessionPtr&, const IMessageProducerPtr&, const IMessagePtr&) override {
        return nullptr;
    }
};

TEST_F(SessionTest, MapAndObjectMessagesNeedAConnectionTransformer) {
    const auto stopped = NewConnection();
    stopped->SetMessageTransformer(std::make_shared<TNoTransformation>());
    const ISessionPtr session = stopped->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    EXPECT_NE(nullptr, session->CreateMapMessage());
    const auto object = std::make_shared<int>(42);
    EXPECT_EQ(object, session->CreateObjectMessage(object)->GetObject());
}

TEST_F(SessionTest, ProducerForATemporaryReplyQueueSendsToTheReplyQueue) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(std::make_shared<TKQTemporaryQueue>("amq.gen-X"));
    producer->Send(session->CreateTextMessage("reply"));
    EXPECT_EQ("/reply-queue/amq.gen-X", WaitFrames("SEND", 1)[0].Header("destination"));
    // One of this library's own temporary queues is never sent to as a
    // shared queue of the same name: until the broker has made it (the first
    // message on it shows its name) the send is refused.
    const auto own = session->CreateTemporaryQueue();
    const IMessageConsumerPtr consumer = session->CreateConsumer(own);
    const IMessageProducerPtr toOwn = session->CreateProducer(own);
    EXPECT_EQ("The temporary queue " + own->GetQueueName() +
                  " can be sent to once a message has arrived on it: RabbitMQ makes it for the first message that "
                  "names it as its reply-to",
              ErrorText<EIllegalStateException>([&] { toOwn->Send(session->CreateTextMessage("too early")); }));
    SendMessage("/temp-queue/" + own->GetQueueName(), "first", "/reply-queue/amq.gen-Made");
    ASSERT_NE(nullptr, consumer->Receive(5000));
    toOwn->Send(session->CreateTextMessage("to myself"));
    EXPECT_EQ("/reply-queue/amq.gen-Made", WaitFrames("SEND", 2)[1].Header("destination"));
    EXPECT_EQ(2u, Broker.FramesOf("SEND").size());
}

TEST_F(SessionTest, SendStampsACopyAndLeavesTheCallersMessageAlone) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queue = session->CreateQueue("q");
    const IMessageProducerPtr producer = session->CreateProducer(queue);
    const auto message = session->CreateTextMessage("x");
    message->SetStringProperty("subscription", "not sent");
    message->SetStringProperty("colour", "red");

    const int64_t before = NowUtcMs();
    producer->Send(message, TDeliveryMode::NonPersistent, 7, 60000);
    const int64_t after = NowUtcMs();
    const TFakeFrame send = WaitFrames("SEND", 1)[0];
    EXPECT_EQ("60000", send.Header("expiration"));
    EXPECT_EQ("7", send.Header("priority"));
    EXPECT_EQ("red", send.Header("colour"));
    EXPECT_FALSE(send.HasHeader("subscription"));
    EXPECT_FALSE(send.HasHeader("persistent"));
    EXPECT_GE(message->GetJMSExpiration(), before + 60000);
    EXPECT_LE(message->GetJMSExpiration(), after + 60000);
    EXPECT_EQ(0, message->GetJMSTimestamp());
    EXPECT_EQ(0, message->GetJMSPriority());
    EXPECT_EQ(nullptr, message->GetJMSDestination());

    // Without a time to live the caller's expiration stays and the copy has none.
    const auto plain = session->CreateTextMessage("y");
    producer->Send(plain);
    const TFakeFrame second = WaitFrames("SEND", 2)[1];
    EXPECT_FALSE(second.HasHeader("expiration"));
    EXPECT_FALSE(second.HasHeader("priority"));
    EXPECT_EQ(0, plain->GetJMSExpiration());

    // Below a second the time to live still goes to the millisecond.
    producer->Send(session->CreateTextMessage("z"), TDeliveryMode::NonPersistent, 4, 300);
    EXPECT_EQ("300", WaitFrames("SEND", 3)[2].Header("expiration"));
}

TEST_F(SessionTest, AReceivedMessageIsForwardedWithItsPropertiesButNotItsDeliveryHeaders) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("in"));
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("out"));
    const std::string id = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    Broker.Connection(0)->Send(TFakeFrame("MESSAGE",
                                          {{"subscription", id},
                                           {"message-id", "m-1"},
                                           {"ack", "a-1"},
                                           {"destination", "/queue/in"},
                                           {"content-type", "text/plain"},
                                           {"redelivered", "true"},
                                           {"expiration", "60000"},
                                           {"transformation", ""},
                                           {"x-custom", "one"},
                                           {"x-stream-offset", "12"}},
                                          "body"));
    const IMessagePtr received = consumer->Receive(5000);
    ASSERT_NE(nullptr, received);
    producer->Send(received);

    const TFakeFrame send = WaitFrames("SEND", 1)[0];
    EXPECT_EQ("/queue/out", send.Header("destination"));
    EXPECT_EQ("one", send.Header("x-custom"));
    EXPECT_EQ("12", send.Header("x-stream-offset"));
    for (const char* delivery : {"ack", "subscription", "message-id", "redelivered", "transformation"})
        EXPECT_FALSE(send.HasHeader(delivery)) << delivery;
    const std::vector<std::string> names = send.HeaderNames();
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "content-type"));
    EXPECT_EQ("text/plain", send.Header("content-type"));
    // The time left of the received expiry, not the expiry itself.
    const int64_t expiration = std::stoll(send.Header("expiration"));
    EXPECT_GT(expiration, 30000);
    EXPECT_LE(expiration, 60000);
    EXPECT_EQ("body", send.Body);

    // A property may not stand in for a header the library writes itself.
    const auto json = session->CreateTextMessage("{}");
    json->SetStringProperty("content-type", "application/json");
    EXPECT_EQ("content-type is a reserved property name",
              ErrorText<EKQReservedProperty>([&] { producer->Send(json); }));
}

TEST_F(SessionTest, PersistentSendWaitsForItsReceipt) {
    const auto waiting = StartedConnection("?send.receipt.timeout=300");
    const ISessionPtr session = waiting->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("q"));
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    producer->Send(session->CreateTextMessage("kept"));
    // The broker's RECEIPT came back before Send returned.
    const TFakeFrame send = Broker.FramesOf("SEND").at(0);
    EXPECT_EQ("true", send.Header("persistent"));
    EXPECT_FALSE(send.Header("receipt").empty());

    Broker.SetAnswerReceipts(false);
    EXPECT_EQ("ReadOneMessage: received no data.",
              ErrorText<EMQException>([&] { producer->Send(session->CreateTextMessage("lost")); }))
        << "a persistent send that gets no receipt must fail, not report success";
}

// Map bodies travel as "name=value" lines; a text "replace me" is replaced on arrival.
class TLinesTransformer : public IMessageTransformer {
public:
    IMessagePtr TransformIncoming(const std::shared_ptr<ISession>& session, const std::shared_ptr<IMessageConsumer>&,
                                  const IMessagePtr& message) override {
        if (const auto map = std::dynamic_pointer_cast<IMapMessage>(message)) {
            std::istringstream lines(std::dynamic_pointer_cast<IMessageBodyBytes>(message)->GetBodyBytes());
            for (std::string line; std::getline(lines, line);) {
                const size_t eq = line.find('=');
                if (eq != std::string::npos) map->SetString(line.substr(0, eq), line.substr(eq + 1));
            }
            return nullptr;
        }
        const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
        if (text && text->GetText() == "replace me") return session->CreateTextMessage("replaced");
        return nullptr;
    }
    IMessagePtr TransformOutgoing(const std::shared_ptr<ISession>&, const std::shared_ptr<IMessageProducer>&,
                                  const IMessagePtr& message) override {
        if (const auto map = std::dynamic_pointer_cast<IMapMessage>(message)) {
            std::string body;
            for (const std::string& name : map->GetMapNames()) body += name + "=" + map->GetString(name) + "\n";
            std::dynamic_pointer_cast<IMessageBodyBytes>(message)->SetBodyBytes(body);
        }
        return nullptr;
    }
};

TEST_F(SessionTest, ATransformerCarriesMapMessagesBothWaysAndMayReplaceWhatArrives) {
    const auto transforming = NewConnection();
    transforming->SetMessageTransformer(std::make_shared<TLinesTransformer>());
    transforming->SetMapTransformationID("lines");
    transforming->Start();
    const size_t index = Broker.ConnectionCount() - 1;
    const ISessionPtr session = transforming->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("in"));
    const std::string id = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);

    const auto map = session->CreateMapMessage();
    map->SetString("amount", "600");
    session->CreateProducer(session->CreateQueue("out"))->Send(map);
    const TFakeFrame send = WaitFrames("SEND", 1)[0];
    EXPECT_EQ("amount=600\n", send.Body);
    EXPECT_EQ("lines", send.Header("transformation"));

    auto play = [&](const std::string& body, const std::string& transformation) {
        std::vector<std::pair<std::string, std::string>> headers = {
            {"subscription", id}, {"destination", "/queue/in"}, {"content-type", "text/plain"}};
        if (!transformation.empty()) headers.emplace_back("transformation", transformation);
        Broker.Connection(index)->Send(TFakeFrame("MESSAGE", headers, body));
    };
    play("kind=withdraw\n", "lines");
    const auto received = std::dynamic_pointer_cast<IMapMessage>(consumer->Receive(5000));
    ASSERT_NE(nullptr, received);
    EXPECT_EQ("withdraw", received->GetString("kind"));
    // A synchronous receive reads the subscription it came on.
    EXPECT_EQ(id, received->GetStringProperty("subscription"));

    play("replace me", "");
    EXPECT_EQ("replaced", std::dynamic_pointer_cast<ITextMessage>(consumer->Receive(5000))->GetText());
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    play("replace me", "");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 1; }));
    EXPECT_EQ("replaced", std::dynamic_pointer_cast<ITextMessage>(listener->Message(0))->GetText());
    transforming->Close();
}

class SessionDispatchTest : public SessionTest {};

TEST_F(SessionDispatchTest, EveryMessageReachesTheListenerOfItsOwnSession) {
    const ISessionPtr first = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const ISessionPtr second = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto listener1 = std::make_shared<TRecordingListener>();
    const auto listener2 = std::make_shared<TRecordingListener>();
    const IMessageConsumerPtr consumer1 = first->CreateConsumer(first->CreateQueue("a"));
    const IMessageConsumerPtr consumer2 = second->CreateConsumer(second->CreateQueue("b"));
    const auto subscribes = WaitFrames("SUBSCRIBE", 2);
    consumer1->SetMessageListener(listener1);
    consumer2->SetMessageListener(listener2);

    SendMessage(SubscriptionOf(subscribes[1]), "for-second");
    SendMessage(SubscriptionOf(subscribes[0]), "for-first");
    ASSERT_TRUE(WaitUntil([&] { return listener1->Count() == 1 && listener2->Count() == 1; }));
    EXPECT_EQ("for-first", std::dynamic_pointer_cast<ITextMessage>(listener1->Message(0))->GetText());
    EXPECT_EQ("for-second", std::dynamic_pointer_cast<ITextMessage>(listener2->Message(0))->GetText());

    // Closing one session leaves the other listening.
    first->Close();
    SendMessage(SubscriptionOf(subscribes[1]), "still heard");
    ASSERT_TRUE(WaitUntil([&] { return listener2->Count() == 2; }));
    EXPECT_EQ(1u, listener1->Count());
}

TEST_F(SessionDispatchTest, SessionWithoutListenersIgnoresAndListenerSessionDelivers) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("a"));
    const std::string id = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    const auto dispatcher = std::dynamic_pointer_cast<IMessageDispatcher>(session);
    ASSERT_NE(nullptr, dispatcher);

    const auto unknown = session->CreateTextMessage("x");
    unknown->SetStringProperty("subscription", "nobody");
    EXPECT_NO_THROW(dispatcher->DispatchMessage(unknown));

    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    EXPECT_EQ("Found no matching consumer for message with subscription nobody",
              ErrorText<EIllegalStateException>([&] { dispatcher->DispatchMessage(unknown); }));

    const auto known = session->CreateTextMessage("y");
    known->SetStringProperty("subscription", id);
    dispatcher->DispatchMessage(known);
    ASSERT_EQ(1u, listener->Count());
    EXPECT_EQ("", known->GetStringProperty("subscription"));
}

}  // namespace
