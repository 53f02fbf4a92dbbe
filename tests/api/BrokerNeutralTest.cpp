// The message-service API as every broker must serve it, run against
// RabbitMQ and against ActiveMQ: queues and topics, every message kind with
// its properties, time to live, receipts, the acknowledgement modes, NACK,
// transactions, durable subscriptions, temporary queues, selectors,
// heart-beats, failover and confirmed asynchronous sends. Where a broker
// lacks a feature the test expects the library's refusal naming it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/Broker.h"
#include "tests/support/CountingCompletion.h"
#include "tests/support/DeadPort.h"
#include "tests/support/ErrorText.h"
#include "tests/support/MessageText.h"
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::ErrorText;
using ostrel::testing::TextOf;
using ostrel::testing::TRecordingListener;
using ostrel::testing::WaitUntil;

namespace {

// Map bodies travel as "name=value" lines, object bodies (a string) as they are.
class TLinesTransformer : public IMessageTransformer {
public:
    IMessagePtr TransformIncoming(const ISessionPtr&, const IMessageConsumerPtr&, const IMessagePtr& message) override {
        const auto body = std::dynamic_pointer_cast<IMessageBodyBytes>(message);
        if (const auto map = std::dynamic_pointer_cast<IMapMessage>(message)) {
            std::istringstream lines(body->GetBodyBytes());
            for (std::string line; std::getline(lines, line);) {
                const size_t eq = line.find('=');
                if (eq != std::string::npos) map->SetString(line.substr(0, eq), line.substr(eq + 1));
            }
        } else if (const auto object = std::dynamic_pointer_cast<IObjectMessage>(message)) {
            object->SetObject(std::make_shared<std::string>(body->GetBodyBytes()));
        }
        return nullptr;
    }
    IMessagePtr TransformOutgoing(const ISessionPtr&, const IMessageProducerPtr&, const IMessagePtr& message) override {
        const auto body = std::dynamic_pointer_cast<IMessageBodyBytes>(message);
        if (const auto map = std::dynamic_pointer_cast<IMapMessage>(message)) {
            std::string lines;
            for (const std::string& name : map->GetMapNames()) lines += name + "=" + map->GetString(name) + "\n";
            body->SetBodyBytes(lines);
        } else if (const auto object = std::dynamic_pointer_cast<IObjectMessage>(message)) {
            body->SetBodyBytes(*std::static_pointer_cast<std::string>(object->GetObject()));
        }
        return nullptr;
    }
};

class BrokerApiTest : public ostrel::testing::BrokerTest {
protected:
    // A started connection with receipts on every SEND (and the defaults' on SUBSCRIBE).
    IConnectionPtr Receipted(const std::string& options = "") { return Started("?send.receipt=true" + options); }

    // What a queue still holds, read on a connection of its own: each text
    // and whether it came redelivered.
    std::vector<std::pair<std::string, bool>> Drain(const std::string& queueName) {
        const IConnectionPtr connection = Receipted();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(queueName));
        std::vector<std::pair<std::string, bool>> left;
        while (const IMessagePtr message = consumer->Receive(500))
            left.emplace_back(TextOf(message), message->GetJMSRedelivered());
        connection->Close();
        return left;
    }
    std::vector<std::string> DrainTexts(const std::string& queueName) {
        std::vector<std::string> texts;
        for (const auto& [text, redelivered] : Drain(queueName)) texts.push_back(text);
        return texts;
    }

    // Sends the texts to the queue from a connection of its own.
    void Fill(const std::string& queueName, const std::vector<std::string>& texts) {
        const IConnectionPtr connection = Receipted();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(queueName));
        for (const std::string& text : texts) producer->Send(session->CreateTextMessage(text));
        connection->Close();
    }

    static IDestinationPtr Destination(const ISessionPtr& session, bool topic, const std::string& name) {
        return topic ? IDestinationPtr(session->CreateTopic(name)) : IDestinationPtr(session->CreateQueue(name));
    }
};

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerApiTest, ::testing::ValuesIn(ostrel::testing::AllBrokers()),
                         ostrel::testing::BrokerParamName);

// Every kind of message arrives as the kind it was sent as, with its body,
// properties and headers, on a queue and on a topic, and names the broker
// that answered.
TEST_P(BrokerApiTest, EveryMessageKindRoundTripsWithItsPropertiesOnQueuesAndTopics) {
    const TBytes bytes(
        "\0\x01\0\xff"
        "binary\0",
        11);
    const std::string text = "h\xc3\xa9llo: a\\b c:d\nline two";
    for (const bool topic : {false, true}) {
        SCOPED_TRACE(topic ? "topic" : "queue");
        const IConnectionPtr connection = Factory("?send.receipt=true")->CreateConnection();
        const auto transforming = std::dynamic_pointer_cast<ITransformationSupport>(connection);
        transforming->SetMessageTransformer(std::make_shared<TLinesTransformer>());
        transforming->SetMapTransformationID("test-map-lines");
        transforming->SetObjectTransformationID("test-object-string");
        connection->Start();
        EXPECT_THAT(std::dynamic_pointer_cast<IConnectionInfo>(connection)->GetServer(),
                    ::testing::StartsWith(std::string(BrokerName()) + "/"));
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IDestinationPtr destination = Destination(session, topic, UniqueName(topic ? "kinds-t" : "kinds-q"));
        const IMessageConsumerPtr consumer = session->CreateConsumer(destination);
        const IMessageProducerPtr producer = session->CreateProducer(destination);

        const auto textMessage = session->CreateTextMessage(text);
        textMessage->SetStringProperty("colon-and-backslash", "v:w\\x");
        textMessage->SetIntProperty("number", -42);
        textMessage->SetBooleanProperty("flag", true);
        textMessage->SetJMSCorrelationID("corr:1");
        textMessage->SetJMSType("kind-text");
        producer->Send(textMessage);
        const auto bytesMessage = session->CreateBytesMessage();
        bytesMessage->SetBytes(bytes);
        producer->Send(bytesMessage);
        const auto map = session->CreateMapMessage();
        map->SetString("amount", "600");
        map->SetString("currency", "EUR");
        producer->Send(map);
        producer->Send(session->CreateObjectMessage(std::make_shared<std::string>("an object")));
        producer->Send(session->CreateMessage());

        const IMessagePtr first = consumer->Receive(5000);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(text, TextOf(first));
        EXPECT_FALSE(first->GetJMSMessageID().empty());
        EXPECT_EQ(destination->GetDestinationType(), first->GetJMSDestination()->GetDestinationType());
        EXPECT_EQ("v:w\\x", first->GetStringProperty("colon-and-backslash"));
        EXPECT_EQ(-42, first->GetIntProperty("number"));
        EXPECT_TRUE(first->GetBooleanProperty("flag"));
        EXPECT_EQ("corr:1", first->GetJMSCorrelationID());
        EXPECT_EQ("kind-text", first->GetJMSType());
        EXPECT_FALSE(first->GetJMSRedelivered());

        const auto second = std::dynamic_pointer_cast<IBytesMessage>(consumer->Receive(5000));
        ASSERT_NE(nullptr, second);
        EXPECT_EQ(bytes, second->GetBytes());

        const auto third = std::dynamic_pointer_cast<IMapMessage>(consumer->Receive(5000));
        ASSERT_NE(nullptr, third);
        EXPECT_EQ("600", third->GetString("amount"));
        EXPECT_EQ("EUR", third->GetString("currency"));

        const auto fourth = std::dynamic_pointer_cast<IObjectMessage>(consumer->Receive(5000));
        ASSERT_NE(nullptr, fourth);
        ASSERT_NE(nullptr, fourth->GetObject());
        EXPECT_EQ("an object", *std::static_pointer_cast<std::string>(fourth->GetObject()));

        const IMessagePtr fifth = consumer->Receive(5000);
        ASSERT_NE(nullptr, fifth);
        EXPECT_EQ("", TextOf(fifth));
        EXPECT_EQ(nullptr, consumer->Receive(200));
        connection->Close();
    }
}

// A hundred received messages sent on to another queue keep their
// properties and correlation ids.
TEST_P(BrokerApiTest, AHundredReceivedMessagesAreForwardedWithTheirProperties) {
    const IConnectionPtr connection = Started();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto inbound = session->CreateQueue(UniqueName("forward-in"));
    const auto outbound = session->CreateQueue(UniqueName("forward-out"));
    const IMessageConsumerPtr in = session->CreateConsumer(inbound);
    const IMessageConsumerPtr out = session->CreateConsumer(outbound);
    const IMessageProducerPtr producer = session->CreateProducer(nullptr);
    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) {
        const auto message = session->CreateTextMessage("m" + std::to_string(i));
        message->SetIntProperty("n", i);
        message->SetStringProperty("x-origin", "test");
        message->SetJMSCorrelationID("c" + std::to_string(i));
        producer->Send(inbound, message);
    }
    for (int i = 0; i < kMessages; ++i) {
        const IMessagePtr received = in->Receive(5000);
        ASSERT_NE(nullptr, received) << i;
        producer->Send(outbound, received);
    }
    for (int i = 0; i < kMessages; ++i) {
        const IMessagePtr forwarded = out->Receive(5000);
        ASSERT_NE(nullptr, forwarded) << i;
        EXPECT_EQ("m" + std::to_string(i), TextOf(forwarded));
        EXPECT_EQ(i, forwarded->GetIntProperty("n"));
        EXPECT_EQ("test", forwarded->GetStringProperty("x-origin"));
        EXPECT_EQ("c" + std::to_string(i), forwarded->GetJMSCorrelationID());
    }
    EXPECT_EQ(nullptr, out->Receive(300));
    connection->Close();
}

// A message read in time arrives; one that waits past its time to live is
// gone, one without a time to live stays, and a received message's
// expiration is the moment the sender set.
TEST_P(BrokerApiTest, TimeToLiveExpires) {
    const IConnectionPtr connection = Receipted();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto waiting = session->CreateQueue(UniqueName("ttl-waiting"));
    const auto idle = session->CreateQueue(UniqueName("ttl-idle"));
    const IMessageConsumerPtr consumer = session->CreateConsumer(waiting);
    const IMessageProducerPtr producer = session->CreateProducer(nullptr);
    producer->SetTimeToLive(300);
    producer->Send(waiting, session->CreateTextMessage("in time"));
    EXPECT_EQ("in time", TextOf(consumer->Receive(5000)));

    // Nobody reads the idle queue meanwhile.
    producer->Send(idle, session->CreateTextMessage("too late"));
    producer->SetTimeToLive(0);
    producer->Send(idle, session->CreateTextMessage("kept"));
    producer->SetTimeToLive(600000);
    const int64_t sent = NowUtcMs();
    producer->Send(idle, session->CreateTextMessage("lives"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const IMessageConsumerPtr late = session->CreateConsumer(idle);
    const IMessagePtr kept = late->Receive(5000);
    EXPECT_EQ("kept", TextOf(kept));
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(0, kept->GetJMSExpiration());
    const IMessagePtr lives = late->Receive(5000);
    ASSERT_NE(nullptr, lives);
    EXPECT_EQ("lives", TextOf(lives));
    EXPECT_GE(lives->GetJMSExpiration(), sent + 600000 - 1000);
    EXPECT_LE(lives->GetJMSExpiration(), NowUtcMs() + 600000);
    EXPECT_EQ(nullptr, late->Receive(300));
    connection->Close();
}

// With a receipt asked for every frame (SEND, SUBSCRIBE, UNSUBSCRIBE, BEGIN,
// COMMIT, ABORT, DISCONNECT) each call returns once the broker confirmed it:
// a topic consumer is subscribed when it is made (a topic keeps nothing for
// a subscriber not there yet), and none of the calls times out.
TEST_P(BrokerApiTest, EveryFrameWaitsForItsReceipt) {
    const std::string everyReceipt =
        "?send.receipt=true&subscribe.receipt=true&unsubscribe.receipt=true&begin.receipt=true"
        "&commit.receipt=true&abort.receipt=true&disconnect.receipt=true";
    const IConnectionPtr publisher = Started(everyReceipt);
    const ISessionPtr publishing = publisher->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = publishing->CreateProducer(nullptr);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const IConnectionPtr receiver = Started(everyReceipt);
        const ISessionPtr session = receiver->CreateSession(TAcknowledgementMode::SessionTransacted);
        const auto topic = session->CreateTopic(UniqueName("receipted"));
        const IMessageConsumerPtr consumer = session->CreateConsumer(topic);
        producer->Send(topic, publishing->CreateTextMessage("first"));
        EXPECT_EQ("first", TextOf(consumer->Receive(5000)));
        session->Commit();
        producer->Send(topic, publishing->CreateTextMessage("second"));
        EXPECT_EQ("second", TextOf(consumer->Receive(5000)));
        session->Rollback();
        consumer->Close();
        EXPECT_NO_THROW(receiver->Close());
    }
    EXPECT_NO_THROW(publisher->Close());
}

struct TAckCase {
    const char* Name;
    TAcknowledgementMode Mode;
    // What the queue still holds after the session received "one", "two",
    // "three", settled them its way and closed.
    std::vector<std::string> Left;
};

// Each mode consumes what it says it does, and what it did not consume comes
// again, flagged redelivered: automatic acknowledgement everything received,
// client acknowledgement everything up to the message acknowledged,
// individual acknowledgement that message only, a transaction what it
// committed.
TEST_P(BrokerApiTest, EachAcknowledgementModeConsumesWhatItSays) {
    const TAckCase cases[] = {
        {"auto", TAcknowledgementMode::AutoAcknowledge, {}},
        {"client", TAcknowledgementMode::ClientAcknowledge, {"three"}},
        {"individual", TAcknowledgementMode::ClientIndividualAcknowledge, {"one", "three"}},
        {"transacted", TAcknowledgementMode::SessionTransacted, {"three"}},
    };
    for (const TAckCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string name = UniqueName(std::string("ack-") + c.Name);
        Fill(name, {"one", "two", "three"});
        const IConnectionPtr connection = Receipted();
        const ISessionPtr session = connection->CreateSession(c.Mode);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(name));
        std::vector<IMessagePtr> received;
        for (int i = 0; i < 3; ++i) {
            received.push_back(consumer->Receive(5000));
            if (c.Mode == TAcknowledgementMode::SessionTransacted && i == 1) session->Commit();
        }
        EXPECT_EQ("one", TextOf(received[0]));
        EXPECT_EQ("two", TextOf(received[1]));
        EXPECT_EQ("three", TextOf(received[2]));
        ASSERT_NE(nullptr, received[1]);
        received[1]->Acknowledge();
        connection->Close();
        const auto left = Drain(name);
        std::vector<std::string> texts;
        for (const auto& [text, redelivered] : left) {
            texts.push_back(text);
            EXPECT_TRUE(redelivered) << text << " came again unflagged";
        }
        EXPECT_EQ(c.Left, texts);
    }
}

// Messages an individually acknowledging consumer received and did not
// acknowledge come again, flagged, to the next consumer once it closed.
TEST_P(BrokerApiTest, UnacknowledgedMessagesAreRedeliveredAfterTheConsumerCloses) {
    const std::string name = UniqueName("individual");
    Fill(name, {"first", "second", "third"});
    {
        const IConnectionPtr connection = Receipted();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(name));
        std::vector<IMessagePtr> received;
        for (int i = 0; i < 3; ++i) received.push_back(consumer->Receive(5000));
        ASSERT_EQ("second", TextOf(received[1]));
        EXPECT_FALSE(received[1]->GetJMSRedelivered());
        received[1]->Acknowledge();
        consumer->Close();
        connection->Close();
    }
    const IConnectionPtr connection = Receipted();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    const IMessageConsumerPtr again = session->CreateConsumer(session->CreateQueue(name));
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
        const IMessagePtr message = again->Receive(5000);
        ASSERT_NE(nullptr, message);
        EXPECT_TRUE(message->GetJMSRedelivered()) << TextOf(message);
        texts.push_back(TextOf(message));
        message->Acknowledge();
    }
    EXPECT_EQ((std::vector<std::string>{"first", "third"}), texts);
    EXPECT_EQ(nullptr, again->Receive(300));
    connection->Close();
    EXPECT_EQ(std::vector<std::string>{}, DrainTexts(name));
}

// A message given back with Nack is not lost: RabbitMQ requeues it and it
// comes again, flagged redelivered; ActiveMQ takes a NACK as a poison
// acknowledgement and moves the message to its dead-letter queue,
// ActiveMQ.DLQ. Once acknowledged it is gone.
TEST_P(BrokerApiTest, ANackedMessageComesAgainOrGoesToTheDeadLetterQueue) {
    const std::string name = UniqueName("nack");
    const std::string marker = UniqueName("nacked");
    const IConnectionPtr connection = Receipted();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    const auto queue = session->CreateQueue(name);
    const IMessageProducerPtr producer = session->CreateProducer(queue);
    for (const char* text : {"refused", "taken"}) {
        const auto message = session->CreateTextMessage(text);
        message->SetStringProperty("marker", marker);
        producer->Send(message, TDeliveryMode::Persistent, 4, 0);
    }
    const IMessageConsumerPtr consumer = session->CreateConsumer(queue);
    const IMessagePtr refused = consumer->Receive(5000);
    ASSERT_EQ("refused", TextOf(refused));
    refused->Nack();
    std::map<std::string, std::vector<bool>> seen;
    for (int i = 0; i < (IsActiveMQ() ? 1 : 2); ++i) {
        const IMessagePtr message = consumer->Receive(5000);
        ASSERT_NE(nullptr, message);
        seen[TextOf(message)].push_back(message->GetJMSRedelivered());
        message->Acknowledge();
    }
    if (IsActiveMQ()) {
        EXPECT_EQ((std::map<std::string, std::vector<bool>>{{"taken", {false}}}), seen);
        const IMessageConsumerPtr deadLetters =
            session->CreateConsumer(session->CreateQueue("ActiveMQ.DLQ"), "marker = '" + marker + "'");
        const IMessagePtr dead = deadLetters->Receive(5000);
        EXPECT_EQ("refused", TextOf(dead));
        if (dead) dead->Acknowledge();
    } else {
        EXPECT_EQ((std::map<std::string, std::vector<bool>>{{"refused", {true}}, {"taken", {false}}}), seen);
    }
    EXPECT_EQ(nullptr, consumer->Receive(300));
    connection->Close();
    EXPECT_EQ(std::vector<std::string>{}, DrainTexts(name));
}

// Sends in a transaction, persistent or not, arrive only at the commit, once;
// what was rolled back never arrives. A received message is consumed by the
// commit; one rolled back comes again, flagged redelivered.
TEST_P(BrokerApiTest, TransactionsCommitAndRollBack) {
    for (const TDeliveryMode mode : {TDeliveryMode::Persistent, TDeliveryMode::NonPersistent}) {
        SCOPED_TRACE(mode == TDeliveryMode::Persistent ? "persistent" : "non-persistent");
        const std::string name = UniqueName("transacted");
        const IConnectionPtr sender = Receipted();
        const ISessionPtr transacted = sender->CreateSession(TAcknowledgementMode::SessionTransacted);
        const IMessageProducerPtr producer = transacted->CreateProducer(transacted->CreateQueue(name));
        producer->SetDeliveryMode(mode);
        for (int i = 0; i < 3; ++i) producer->Send(transacted->CreateTextMessage("rolled back"));
        transacted->Rollback();
        for (int i = 0; i < 3; ++i) producer->Send(transacted->CreateTextMessage("committed " + std::to_string(i)));

        const IConnectionPtr receiver = Receipted();
        const ISessionPtr receiving = receiver->CreateSession(TAcknowledgementMode::SessionTransacted);
        const IMessageConsumerPtr consumer = receiving->CreateConsumer(receiving->CreateQueue(name));
        EXPECT_EQ(nullptr, consumer->Receive(300));
        transacted->Commit();
        for (int i = 0; i < 3; ++i) {
            const IMessagePtr message = consumer->Receive(5000);
            ASSERT_NE(nullptr, message);
            EXPECT_EQ("committed " + std::to_string(i), TextOf(message));
            EXPECT_EQ(mode, message->GetJMSDeliveryMode());
        }
        EXPECT_EQ(nullptr, consumer->Receive(300));
        receiving->Rollback();
        // What the transaction received comes again to the same consumer
        // (RabbitMQ requeues it; ActiveMQ keeps it dispatched to the
        // subscription, and the consumer hands it over again itself).
        std::vector<std::string> again;
        for (int i = 0; i < 3; ++i) {
            const IMessagePtr message = consumer->Receive(5000);
            ASSERT_NE(nullptr, message);
            EXPECT_TRUE(message->GetJMSRedelivered()) << TextOf(message);
            again.push_back(TextOf(message));
        }
        std::sort(again.begin(), again.end());
        EXPECT_EQ((std::vector<std::string>{"committed 0", "committed 1", "committed 2"}), again);
        receiving->Commit();
        // The sending session goes on in its next transaction.
        producer->Send(transacted->CreateTextMessage("next"));
        transacted->Commit();
        EXPECT_EQ("next", TextOf(consumer->Receive(5000)));
        receiving->Commit();
        sender->Close();
        receiver->Close();
        EXPECT_EQ(std::vector<std::string>{}, DrainTexts(name));
    }
}

// A durable subscription keeps what is published while its subscriber is
// away; Unsubscribe removes it, whether its subscriber is closed, still open
// or on no connection at all, and a new one of that name starts empty.
TEST_P(BrokerApiTest, DurableSubscriptionsKeepWhatCameWhileAwayUntilUnsubscribed) {
    const IConnectionPtr publisher = Receipted();
    const ISessionPtr publishing = publisher->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const std::string clientId = UniqueName("client");
    const auto Connected = [&] {
        const IConnectionPtr connection = Factory("?send.receipt=true")->CreateConnection();
        connection->SetClientID(clientId);
        connection->Start();
        return connection;
    };
    for (const char* order : {"closed first", "still open", "from a connection without it"}) {
        SCOPED_TRACE(order);
        const auto topic = publishing->CreateTopic(UniqueName("durable"));
        const IMessageProducerPtr producer = publishing->CreateProducer(topic);
        const std::string name = UniqueName("sub");
        IConnectionPtr connection;
        ISessionPtr session;
        const auto Subscribed = [&] {
            connection = Connected();
            session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
            return session->CreateDurableSubscriber(topic, name);
        };
        {
            const auto subscriber = Subscribed();
            producer->Send(publishing->CreateTextMessage("before"));
            EXPECT_EQ("before", TextOf(subscriber->Receive(5000)));
            connection->Close();
        }
        std::vector<std::string> away;
        for (int i = 0; i < 10; ++i) {
            away.push_back("while away " + std::to_string(i));
            producer->Send(publishing->CreateTextMessage(away.back()));
        }
        {
            const auto subscriber = Subscribed();
            for (const std::string& text : away) EXPECT_EQ(text, TextOf(subscriber->Receive(5000)));
            EXPECT_EQ(nullptr, subscriber->Receive(200));
            if (std::string(order) == "closed first") subscriber->Close();
            if (std::string(order) == "from a connection without it") {
                connection->Close();
                connection = Connected();
                session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
            }
            session->Unsubscribe(topic->GetTopicName(), name);
            connection->Close();
        }
        producer->Send(publishing->CreateTextMessage("after the removal"));
        {
            const auto subscriber = Subscribed();
            EXPECT_EQ(nullptr, subscriber->Receive(500));
            producer->Send(publishing->CreateTextMessage("to the new one"));
            EXPECT_EQ("to the new one", TextOf(subscriber->Receive(5000)));
            subscriber->Close();
            session->Unsubscribe(topic->GetTopicName(), name);
            connection->Close();
        }
    }
    publisher->Close();
}

// Request and reply through a temporary queue of the library's naming: a
// service's listener answers each request at the reply-to it received, which
// is a temporary queue, and every reply reaches the requester once; the
// requester may send to its own temporary queue as well.
TEST_P(BrokerApiTest, RequestsAndRepliesOverATemporaryQueue) {
    const IConnectionPtr service = Receipted();
    const ISessionPtr serving = service->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto requests = serving->CreateQueue(UniqueName("requests"));
    const IMessageProducerPtr replier = serving->CreateProducer(nullptr);
    std::atomic<bool> replyToWasTemporary{true};
    const auto listener = std::make_shared<TRecordingListener>([&](const IMessagePtr& request) {
        if (!std::dynamic_pointer_cast<ITemporaryQueue>(request->GetJMSReplyTo())) replyToWasTemporary = false;
        const auto reply = serving->CreateTextMessage("re: " + TextOf(request));
        reply->SetJMSCorrelationID(request->GetJMSCorrelationID());
        replier->Send(request->GetJMSReplyTo(), reply);
    });
    serving->CreateConsumer(requests)->SetMessageListener(listener);

    const IConnectionPtr requester = Receipted();
    const ISessionPtr session = requester->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto replyQueue = session->CreateTemporaryQueue();
    ASSERT_EQ("tmp-0", replyQueue->GetQueueName());
    const IMessageConsumerPtr replies = session->CreateConsumer(replyQueue);
    // More than ActiveMQ's prefetch (1000): a consumer that acknowledged
    // nothing would get no more.
    constexpr int kRequests = 1000;
    const IMessageProducerPtr asker = session->CreateProducer(requests);
    for (int i = 0; i < kRequests; ++i) {
        const auto request = session->CreateTextMessage("q" + std::to_string(i));
        request->SetJMSReplyTo(replyQueue);
        request->SetJMSCorrelationID("c-" + std::to_string(i));
        asker->Send(request);
    }
    std::vector<int> seen(kRequests, 0);
    for (int i = 0; i < kRequests; ++i) {
        const IMessagePtr reply = replies->Receive(10000);
        ASSERT_NE(nullptr, reply) << "reply " << i << " of " << kRequests;
        const int n = std::stoi(reply->GetJMSCorrelationID().substr(2));
        ASSERT_TRUE(n >= 0 && n < kRequests);
        EXPECT_EQ("re: q" + std::to_string(n), TextOf(reply));
        ++seen[n];
    }
    EXPECT_EQ(std::vector<int>(kRequests, 1), seen);
    EXPECT_TRUE(replyToWasTemporary);
    EXPECT_EQ(nullptr, replies->Receive(300));
    session->CreateProducer(replyQueue)->Send(session->CreateTextMessage("to myself"));
    EXPECT_EQ("to myself", TextOf(replies->Receive(5000)));
    requester->Close();
    service->Close();
}

// A consumer with a selector gets only the messages whose properties match,
// on a queue (the rest stays for another consumer) and on a topic, where the
// broker has selectors; RabbitMQ has none, and the library refuses one
// naming it before anything is sent.
TEST_P(BrokerApiTest, SelectorsFilterByPropertiesOrAreRefusedNamingTheBroker) {
    const std::string selector = "color = 'red' AND size IN ('3', '5')";
    for (const bool topic : {false, true}) {
        SCOPED_TRACE(topic ? "topic" : "queue");
        const IConnectionPtr connection = Receipted();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IDestinationPtr destination = Destination(session, topic, UniqueName("selected"));
        if (!IsActiveMQ()) {
            EXPECT_EQ("Message selectors are not supported by RabbitMQ",
                      ErrorText<EIllegalArgumentException>([&] { session->CreateConsumer(destination, selector); }));
            // The connection carries on.
            const IMessageConsumerPtr plain = session->CreateConsumer(destination);
            session->CreateProducer(destination)->Send(session->CreateTextMessage("unfiltered"));
            EXPECT_EQ("unfiltered", TextOf(plain->Receive(5000)));
            connection->Close();
            continue;
        }
        const IMessageConsumerPtr red = session->CreateConsumer(destination, selector);
        EXPECT_EQ(selector, red->GetMessageSelector());
        const IMessageConsumerPtr all = topic ? session->CreateConsumer(destination) : nullptr;
        const IMessageProducerPtr producer = session->CreateProducer(destination);
        const struct {
            const char* Color;
            int Size;
        } sent[] = {{"red", 3}, {"blue", 3}, {"red", 1}, {"red", 5}};
        for (const auto& m : sent) {
            const auto message = session->CreateTextMessage(std::string(m.Color) + " " + std::to_string(m.Size));
            message->SetStringProperty("color", m.Color);
            message->SetIntProperty("size", m.Size);
            producer->Send(message);
        }
        EXPECT_EQ("red 3", TextOf(red->Receive(5000)));
        EXPECT_EQ("red 5", TextOf(red->Receive(5000)));
        EXPECT_EQ(nullptr, red->Receive(300));
        red->Close();
        const IMessageConsumerPtr rest = topic ? all : session->CreateConsumer(destination);
        std::vector<std::string> others;
        while (const IMessagePtr m = rest->Receive(topic ? 2000 : 500)) {
            others.push_back(TextOf(m));
            if (topic && others.size() == 4) break;
        }
        EXPECT_EQ(topic ? (std::vector<std::string>{"red 3", "blue 3", "red 1", "red 5"})
                        : (std::vector<std::string>{"blue 3", "red 1"}),
                  others);
        connection->Close();
    }
}

// Heart-beats the application keeps itself: the broker's come and are
// waited for, the check passes while they come, and the application's own
// keep the connection usable past several intervals.
TEST_P(BrokerApiTest, ManualHeartbeatsKeepTheConnection) {
    const IConnectionPtr connection = Started("?connect.heart-beat=500,500");
    const auto beats = std::dynamic_pointer_cast<IHeartbeatSupport>(connection);
    ASSERT_NE(nullptr, beats);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queue = session->CreateQueue(UniqueName("manual-beats"));
    const IMessageConsumerPtr consumer = session->CreateConsumer(queue);
    const IMessageProducerPtr producer = session->CreateProducer(queue);
    int brokerBeats = 0;
    for (int i = 0; i < 12; ++i) {
        beats->SendHeartbeat();
        if (beats->WaitForHeartbeat(250)) ++brokerBeats;
        EXPECT_NO_THROW(beats->CheckHeartbeat()) << "beat " << i;
    }
    // About six of the broker's in three seconds; the first may come late.
    EXPECT_GE(brokerBeats, 3);
    producer->Send(session->CreateTextMessage("after the beats"), TDeliveryMode::Persistent, 4, 0);
    EXPECT_EQ("after the beats", TextOf(consumer->Receive(5000)));
    connection->Close();
}

// Both brokers close a connection whose client owes them heart-beats. With
// heartbeat.auto=true the library sends them (and checks the broker's), so an
// idle connection with nobody reading stays up and usable; without it,
// nothing is sent and the broker drops the connection.
TEST_P(BrokerApiTest, AutomaticHeartbeatsKeepAnIdleConnectionUp) {
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic ? "heartbeat.auto=true" : "no option");
        const IConnectionPtr connection =
            Factory(std::string("?connect.heart-beat=1000,1000") + (automatic ? "&heartbeat.auto=true" : ""))
                ->CreateConnection();
        const auto errors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
        dynamic_cast<IExceptionListenerSupport&>(*connection).SetExceptionListener(errors);
        connection->Start();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto queue = session->CreateQueue(UniqueName("idle"));
        const IMessageConsumerPtr consumer = session->CreateConsumer(queue);
        const IMessageProducerPtr producer = session->CreateProducer(queue);
        SleepMs(5000);
        const auto send = [&] {
            producer->Send(session->CreateTextMessage("after the pause"), TDeliveryMode::Persistent, 4, 0);
        };
        if (automatic) {
            EXPECT_TRUE(dynamic_cast<IConnectionInfo&>(*connection).IsConnected());
            send();
            EXPECT_EQ("after the pause", TextOf(consumer->Receive(5000)));
            EXPECT_EQ(0u, errors->Count()) << errors->Text(0);
        } else {
            EXPECT_THROW(send(), Exception);
        }
        connection->Close();
    }
}

// A failover list whose first member does not answer connects to the live
// broker, and the connection works.
TEST_P(BrokerApiTest, FailoverPassesADeadMemberToTheLiveBroker) {
    const ostrel::testing::TDeadPort dead;
    const auto factory = std::make_shared<TKQConnectionFactory>(
        User(), Password(),
        "failover:(stomp://127.0.0.1:" + std::to_string(dead.Port()) + "," + Url("?send.receipt=true") +
            ")?randomize=false&initialReconnectDelay=10&maxReconnectAttempts=5");
    const IConnectionPtr connection = factory->CreateConnection();
    std::dynamic_pointer_cast<IFailoverOption>(connection)->SetEnableFailoverProtocol(true);
    connection->Start();
    EXPECT_THAT(std::dynamic_pointer_cast<IConnectionInfo>(connection)->GetServer(),
                ::testing::StartsWith(std::string(BrokerName()) + "/"));
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queue = session->CreateQueue(UniqueName("failover"));
    const IMessageConsumerPtr consumer = session->CreateConsumer(queue);
    session->CreateProducer(queue)->Send(session->CreateTextMessage("through the list"));
    EXPECT_EQ("through the list", TextOf(consumer->Receive(5000)));
    connection->Close();
}

// Persistent asynchronous sends are each confirmed once, none fails, and
// the queue holds each message once, in order.
TEST_P(BrokerApiTest, AsynchronousPersistentSendsAreEachConfirmedAndStoredOnce) {
    constexpr size_t kCount = 2000;
    const std::string name = UniqueName("async");
    const IConnectionPtr connection = Started();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(name));
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    const auto completions = std::make_shared<ostrel::testing::TCountingCompletion>();
    std::vector<std::string> expected;
    for (size_t i = 0; i < kCount; ++i) {
        expected.push_back("a" + std::to_string(i));
        producer->Send(session->CreateTextMessage(expected.back()), completions);
    }
    ASSERT_TRUE(WaitUntil([&] { return completions->Done() == kCount; }, std::chrono::seconds(60)))
        << completions->Done() << " of " << kCount;
    EXPECT_EQ(std::vector<std::string>{}, completions->Errors());
    connection->Close();
    EXPECT_EQ(kCount, completions->Done()) << "no completion twice";
    EXPECT_EQ(expected, DrainTexts(name));
}

// Receive waits up to its time-out and returns nothing; a message sent
// meanwhile is returned by a waiting Receive and by a polling ReceiveNoWait.
TEST_P(BrokerApiTest, SynchronousReceives) {
    const IConnectionPtr connection = Receipted();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queue = session->CreateQueue(UniqueName("sync"));
    const IMessageConsumerPtr consumer = session->CreateConsumer(queue);
    EXPECT_EQ(nullptr, consumer->ReceiveNoWait());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, consumer->Receive(300));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));

    session->CreateProducer(queue)->Send(session->CreateTextMessage("waiting"));
    EXPECT_EQ("waiting", TextOf(consumer->Receive(5000)));
    session->CreateProducer(queue)->Send(session->CreateTextMessage("polled"));
    EXPECT_TRUE(WaitUntil([&] {
        const IMessagePtr message = consumer->ReceiveNoWait();
        return message && TextOf(message) == "polled";
    }));
    connection->Close();
}

}  // namespace
