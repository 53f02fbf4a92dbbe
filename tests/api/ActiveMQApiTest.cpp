// ActiveMQ's own rules, against Apache ActiveMQ: connecting at each STOMP
// level, literal headers at STOMP 1.0, its destinations, the removal of
// durable subscriptions at STOMP 1.0, another client's replies to a
// temporary queue, and no-local. What both brokers serve alike is in
// BrokerNeutralTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/ActiveMQ.h"
#include "tests/support/ErrorText.h"
#include "tests/support/MessageText.h"
#include "tests/support/RunProgram.h"

using namespace ostrel;
using ostrel::testing::ErrorText;
using ostrel::testing::TextOf;

namespace {

class ActiveMQApiTest : public ostrel::testing::ActiveMQTest {
protected:
    // A started connection with receipts on every SEND and SUBSCRIBE.
    IConnectionPtr Started(const std::string& options = "") {
        const IConnectionPtr connection = Factory("?send.receipt=true" + options)->CreateConnection();
        connection->Start();
        return connection;
    }
    // What a queue still holds, read on a connection of its own.
    std::vector<std::string> Drain(const std::string& queueName) {
        return ostrel::testing::DrainQueueTexts(Started(), queueName);
    }
};

TEST_F(ActiveMQApiTest, ConnectsAtEveryLevel) {
    const struct {
        const char* Version;
        TStompVersion Level;
    } cases[] = {{"1.0", STOMP_VERSION_1_0}, {"1.1", STOMP_VERSION_1_1}, {"1.2", STOMP_VERSION_1_2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Version);
        const IConnectionPtr connection = Started(std::string("&connect.accept-version=") + c.Version);
        const auto info = std::dynamic_pointer_cast<IConnectionInfo>(connection);
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(c.Level, info->GetStompVersion());
        EXPECT_EQ(0u, info->GetServer().rfind("ActiveMQ/", 0)) << info->GetServer();
        // ActiveMQ's session ids hold colons: ID:host-port-time-n:m.
        EXPECT_NE(std::string::npos, info->GetSessionID().find(':')) << info->GetSessionID();
        connection->Close();
    }
}

// Text arrives as text and bytes (with NULs) as bytes, with their properties,
// on a queue and on a topic, at every STOMP level (ActiveMQ writes the
// headers of 1.0 literally: colons in its message ids).
TEST_F(ActiveMQApiTest, TextAndBytesMessagesRoundTripOnQueuesAndTopics) {
    const TBytes bytes(
        "\0\x01\0\xff"
        "binary\0",
        11);
    const std::string text = "h\xc3\xa9llo: a\\b c:d";
    for (const char* version : {"1.0", "1.1", "1.2"}) {
        for (const bool topic : {false, true}) {
            SCOPED_TRACE(std::string(version) + (topic ? " topic" : " queue"));
            const IConnectionPtr connection = Started(std::string("&connect.accept-version=") + version);
            const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
            const std::string name = UniqueName(topic ? "topic" : "queue");
            const IDestinationPtr destination =
                topic ? IDestinationPtr(session->CreateTopic(name)) : IDestinationPtr(session->CreateQueue(name));
            const IMessageConsumerPtr consumer = session->CreateConsumer(destination);
            const IMessageProducerPtr producer = session->CreateProducer(destination);

            const auto textMessage = session->CreateTextMessage(text);
            textMessage->SetStringProperty("colon-and-backslash", "v:w\\x");
            producer->Send(textMessage);
            const auto bytesMessage = session->CreateBytesMessage();
            bytesMessage->SetBytes(bytes);
            producer->Send(bytesMessage);

            const IMessagePtr first = consumer->Receive(5000);
            ASSERT_NE(nullptr, first);
            EXPECT_EQ(text, TextOf(first));
            EXPECT_EQ(0u, first->GetJMSMessageID().rfind("ID:", 0)) << first->GetJMSMessageID();
            EXPECT_EQ(destination->GetDestinationType(), first->GetJMSDestination()->GetDestinationType());
            EXPECT_EQ("v:w\\x", first->GetStringProperty("colon-and-backslash"));
            const auto second = std::dynamic_pointer_cast<IBytesMessage>(consumer->Receive(5000));
            ASSERT_NE(nullptr, second);
            EXPECT_EQ(bytes, second->GetBytes());
            EXPECT_EQ(nullptr, consumer->Receive(200));
            connection->Close();
        }
    }
}

// RabbitMQ's own destination forms and queue options are refused, naming the
// broker, instead of becoming ActiveMQ queues of those names.
TEST_F(ActiveMQApiTest, RabbitMQDestinationsAreRefused) {
    const IConnectionPtr connection = Started();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    for (const char* name : {"/amq/queue/q", "/exchange/amq.direct/k", "q?x-queue-type=stream"}) {
        SCOPED_TRACE(name);
        const IDestinationPtr queue = session->CreateQueue(name);
        for (const std::string& error :
             {ErrorText<EMQException>([&] { session->CreateConsumer(queue); }),
              ErrorText<EMQException>([&] { session->CreateProducer(queue)->Send(session->CreateTextMessage("x")); })})
            EXPECT_NE(std::string::npos, error.find("ActiveMQ has no")) << error;
    }
    const std::string topicError = ErrorText<EMQException>(
        [&] { session->CreateConsumer(session->CreateTopic("/exchange/amq.topic/k")); });
    EXPECT_NE(std::string::npos, topicError.find("ActiveMQ has no")) << topicError;
    connection->Close();
}

// At STOMP 1.0 ActiveMQ removes a durable subscription only when its name is
// the connection's client id: another is refused before anything is sent and
// the connection carries on; at 1.2 it is removed.
TEST_F(ActiveMQApiTest, DurableRemovalAtStomp10) {
    const std::string clientId = UniqueName("client");
    auto Connected = [&](const char* version) {
        const IConnectionPtr connection =
            Factory(std::string("?send.receipt=true&connect.accept-version=") + version)->CreateConnection();
        connection->SetClientID(clientId);
        connection->Start();
        return connection;
    };
    IConnectionPtr connection = Connected("1.0");
    ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto topic = session->CreateTopic(UniqueName("durable10"));
    const std::string other = UniqueName("sub");
    session->CreateDurableSubscriber(topic, other)->Close();
    const std::string error = ErrorText<EMQException>([&] { session->Unsubscribe(topic->GetTopicName(), other); });
    EXPECT_NE(std::string::npos, error.find("ActiveMQ removes a durable subscription at STOMP 1.0")) << error;

    const auto own = session->CreateDurableSubscriber(topic, clientId);
    session->CreateProducer(topic)->Send(session->CreateTextMessage("still connected"));
    EXPECT_EQ("still connected", TextOf(own->Receive(5000)));
    own->Close();
    session->Unsubscribe(topic->GetTopicName(), clientId);
    connection->Close();

    connection = Connected("1.2");
    session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    session->Unsubscribe(topic->GetTopicName(), other);
    // Removed: a second removal is refused by the broker.
    EXPECT_THROW(session->Unsubscribe(topic->GetTopicName(), other), EMQException);
}

// The same with stomp.py as the service: it replies to the reply-to it was
// given, which reaches the library's temporary queue.
TEST_F(ActiveMQApiTest, RequestReplyWithAServiceOfAnotherClient) {
    const std::string serviceQueue = UniqueName("py-service");
    const IConnectionPtr requester = Started();
    const ISessionPtr session = requester->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto replyQueue = session->CreateTemporaryQueue();
    const IMessageConsumerPtr replies = session->CreateConsumer(replyQueue);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(serviceQueue));
    constexpr int kRequests = 3;
    for (int i = 0; i < kRequests; ++i) {
        const auto request = session->CreateTextMessage("request " + std::to_string(i));
        request->SetJMSReplyTo(replyQueue);
        request->SetJMSCorrelationID("c:" + std::to_string(i));
        producer->Send(request);
    }
    setenv("STOMP_PY_PASSWORD", Password().c_str(), 1);
    const int status = ostrel::testing::RunProgram(
        {"/usr/bin/python3", STOMP_PY_REPLY, std::to_string(Port()), serviceQueue, std::to_string(kRequests)});
    EXPECT_EQ(0, status);
    for (int i = 0; i < kRequests; ++i) {
        const IMessagePtr answer = replies->Receive(5000);
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ("reply to request " + std::to_string(i), TextOf(answer));
        EXPECT_EQ("c:" + std::to_string(i), answer->GetJMSCorrelationID());
        EXPECT_EQ(0u, answer->GetStringProperty("seen-reply-to").rfind("/remote-temp-queue/", 0))
            << answer->GetStringProperty("seen-reply-to");
    }
    requester->Close();
}

// A no-local subscriber of a topic gets what other connections publish, not
// what its own connection does.
TEST_F(ActiveMQApiTest, NoLocalSkipsWhatTheOwnConnectionPublishes) {
    const IConnectionPtr own = Started();
    const ISessionPtr session = own->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto topic = session->CreateTopic(UniqueName("no-local"));
    const IMessageConsumerPtr consumer = session->CreateConsumer(topic, "", true);
    const IConnectionPtr other = Started();
    const ISessionPtr otherSession = other->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    session->CreateProducer(topic)->Send(session->CreateTextMessage("own"));
    otherSession->CreateProducer(topic)->Send(otherSession->CreateTextMessage("other"));
    EXPECT_EQ("other", TextOf(consumer->Receive(5000)));
    EXPECT_EQ(nullptr, consumer->Receive(300));
    other->Close();
    own->Close();
}

// A temporary topic: every subscriber of the connection gets what is sent to
// it, in any acknowledgement mode; as a reply-to it reaches another
// connection as "/remote-temp-topic/...", and a reply sent there comes back.
// Delete is refused while the connection consumes from it; once deleted the
// connection neither sends to it nor consumes from it. Only its maker deletes it.
TEST_F(ActiveMQApiTest, TemporaryTopicsCarryRepliesToEverySubscriber) {
    const std::string serviceQueue = UniqueName("topic-service");
    const IConnectionPtr service = Started();
    const ISessionPtr serving = service->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr requests = serving->CreateConsumer(serving->CreateQueue(serviceQueue));

    const IConnectionPtr requester = Started();
    const ISessionPtr session = requester->CreateSession(TAcknowledgementMode::ClientAcknowledge);
    const std::shared_ptr<ITemporaryTopic> replyTopic = session->CreateTemporaryTopic();
    EXPECT_EQ(TDestinationType::TemporaryTopic, replyTopic->GetDestinationType());
    const IMessageConsumerPtr first = session->CreateConsumer(replyTopic);
    const IMessageConsumerPtr second = session->CreateConsumer(replyTopic);

    const auto request = session->CreateTextMessage("request");
    request->SetJMSReplyTo(replyTopic);
    session->CreateProducer(session->CreateQueue(serviceQueue))->Send(request);
    const IMessagePtr received = requests->Receive(5000);
    ASSERT_NE(nullptr, received);
    const auto replyTo = std::dynamic_pointer_cast<ITopic>(received->GetJMSReplyTo());
    ASSERT_NE(nullptr, replyTo);
    EXPECT_EQ(TDestinationType::TemporaryTopic, replyTo->GetDestinationType());
    EXPECT_EQ(0u, replyTo->GetTopicName().rfind("/remote-temp-topic/", 0)) << replyTo->GetTopicName();
    serving->CreateProducer(replyTo)->Send(serving->CreateTextMessage("reply"));

    for (const IMessageConsumerPtr& consumer : {first, second}) {
        const IMessagePtr answer = consumer->Receive(5000);
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ("reply", TextOf(answer));
        answer->Acknowledge();
    }
    // The requester publishes to its own temporary topic too.
    session->CreateProducer(replyTopic)->Send(session->CreateTextMessage("own"));
    EXPECT_EQ("own", TextOf(first->Receive(5000)));
    EXPECT_EQ("own", TextOf(second->Receive(5000)));
    EXPECT_THROW(std::dynamic_pointer_cast<ITemporaryTopic>(replyTo)->Delete(), EMQException);
    EXPECT_THROW(replyTopic->Delete(), EIllegalStateException);
    first->Close();
    EXPECT_THROW(replyTopic->Delete(), EIllegalStateException);
    second->Close();
    replyTopic->Delete();
    replyTopic->Delete();
    EXPECT_THROW(session->CreateProducer(replyTopic)->Send(session->CreateTextMessage("late")),
                 EIllegalStateException);
    EXPECT_THROW(session->CreateConsumer(replyTopic), EIllegalStateException);
    requester->Close();
    service->Close();
}

// A temporary queue's consumer acknowledges what it takes, in the session's
// mode: a consumer that follows on the same queue gets only what is new.
TEST_F(ActiveMQApiTest, TemporaryQueuesAcknowledgeWhatWasTaken) {
    const IConnectionPtr connection = Started();
    for (const TAcknowledgementMode mode :
         {TAcknowledgementMode::AutoAcknowledge, TAcknowledgementMode::ClientAcknowledge}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const ISessionPtr session = connection->CreateSession(mode);
        const auto queue = session->CreateTemporaryQueue();
        const IMessageProducerPtr producer = session->CreateProducer(queue);
        IMessageConsumerPtr consumer = session->CreateConsumer(queue);
        for (int i = 0; i < 3; ++i) producer->Send(session->CreateTextMessage(std::to_string(i)));
        for (int i = 0; i < 3; ++i) {
            const IMessagePtr message = consumer->Receive(5000);
            ASSERT_NE(nullptr, message) << i;
            EXPECT_EQ(std::to_string(i), TextOf(message));
            if (mode == TAcknowledgementMode::ClientAcknowledge) message->Acknowledge();
        }
        consumer->Close();
        consumer = session->CreateConsumer(queue);
        producer->Send(session->CreateTextMessage("next"));
        EXPECT_EQ("next", TextOf(consumer->Receive(5000)));
        EXPECT_EQ(nullptr, consumer->Receive(300));
        session->Close();
    }
    connection->Close();
}

// A browser enumerates what the queue holds, in order, as often as asked, and
// by its selector; the messages stay for a consumer. An empty queue's browse
// ends at once.
TEST_F(ActiveMQApiTest, QueueBrowsersSeeWithoutTaking) {
    const IConnectionPtr connection = Started();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queue = session->CreateQueue(UniqueName("browsed"));
    const std::shared_ptr<IQueueBrowser> empty = session->CreateBrowser(queue);
    EXPECT_FALSE(empty->GetEnumeration()->HasMoreElements());
    EXPECT_EQ(queue, empty->GetQueue());

    const IMessageProducerPtr producer = session->CreateProducer(queue);
    const char* colors[] = {"red", "blue", "red", "green"};
    for (int i = 0; i < 4; ++i) {
        const auto message = session->CreateTextMessage(std::to_string(i) + " " + colors[i]);
        message->SetStringProperty("color", colors[i]);
        producer->Send(message);
    }
    const auto browse = [](const std::shared_ptr<IQueueBrowser>& browser) {
        std::vector<std::string> seen;
        const auto enumeration = browser->GetEnumeration();
        while (enumeration->HasMoreElements()) seen.push_back(TextOf(enumeration->NextElement()));
        EXPECT_EQ(nullptr, enumeration->NextElement());
        return seen;
    };
    const std::vector<std::string> all = {"0 red", "1 blue", "2 red", "3 green"};
    const std::shared_ptr<IQueueBrowser> browser = session->CreateBrowser(queue);
    EXPECT_EQ(all, browse(browser));
    EXPECT_EQ(all, browse(browser));
    const std::shared_ptr<IQueueBrowser> red = session->CreateBrowser(queue, "color = 'red'");
    EXPECT_EQ("color = 'red'", red->GetMessageSelector());
    EXPECT_EQ((std::vector<std::string>{"0 red", "2 red"}), browse(red));
    // A browse ended early leaves nothing behind either.
    const auto partial = browser->GetEnumeration();
    ASSERT_TRUE(partial->HasMoreElements());
    partial->Close();
    EXPECT_THROW(partial->HasMoreElements(), EMQException);
    browser->Close();
    EXPECT_THROW(browser->GetEnumeration(), EMQException);

    EXPECT_EQ(all, Drain(queue->GetQueueName()));
    connection->Close();
}

// A selector given as a destination option carries its blanks and quotes
// percent-encoded, as in a URL; a literal blank is refused with a hint.
TEST_F(ActiveMQApiTest, SelectorAsADestinationOption) {
    const IConnectionPtr connection = Started();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const std::string name = UniqueName("option-selected");
    const IMessageConsumerPtr red =
        session->CreateConsumer(session->CreateQueue(name + "?selector=color%20%3D%20'red'%20AND%20n%20%3C%3E%20'%25'"));
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(name));
    for (const char* color : {"blue", "red"}) {
        const auto message = session->CreateTextMessage(color);
        message->SetStringProperty("color", color);
        message->SetStringProperty("n", "1");
        producer->Send(message);
    }
    EXPECT_EQ("red", TextOf(red->Receive(5000)));
    EXPECT_EQ(nullptr, red->Receive(300));
    red->Close();
    const std::string error = ErrorText<EIllegalArgumentException>(
        [&] { session->CreateConsumer(session->CreateQueue(name + "?selector=color = 'red'")); });
    EXPECT_NE(std::string::npos, error.find("%20")) << error;
    EXPECT_EQ((std::vector<std::string>{"blue"}), Drain(name));
    connection->Close();
}

}  // namespace

// A consumer nobody reads holds at most its prefetch bound: ActiveMQ keeps the
// rest for another consumer of the queue, and gives back the held ones when
// the first closes.
TEST_F(ActiveMQApiTest, PrefetchBoundKeepsTheRestAtTheBroker) {
    const std::string name = UniqueName("prefetch");
    const IConnectionPtr idle = Started("&subscribe.prefetch-count=5");
    const ISessionPtr idleSession = idle->CreateSession(TAcknowledgementMode::ClientAcknowledge);
    const IMessageConsumerPtr unread = idleSession->CreateConsumer(idleSession->CreateQueue(name));

    const IConnectionPtr other = Started();
    const ISessionPtr session = other->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(name));
    for (int i = 0; i < 20; ++i) producer->Send(session->CreateTextMessage(std::to_string(i)));
    // Time for the broker to dispatch to the idle consumer whatever it allows.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const IMessageConsumerPtr reader = session->CreateConsumer(session->CreateQueue(name));
    std::vector<std::string> read;
    while (const IMessagePtr message = reader->Receive(1000)) read.push_back(TextOf(message));
    EXPECT_EQ(15u, read.size());

    unread->Close();
    while (const IMessagePtr message = reader->Receive(5000)) {
        read.push_back(TextOf(message));
        if (read.size() == 20) break;
    }
    std::sort(read.begin(), read.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    std::vector<std::string> all;
    for (int i = 0; i < 20; ++i) all.push_back(std::to_string(i));
    EXPECT_EQ(all, read);
    idle->Close();
    other->Close();
}

// What a transaction received comes again after Rollback, in order and marked
// redelivered, and the next Commit consumes it: the queue is empty after. A
// rollback of a full prefetch bound does not stall the consumer either.
TEST_F(ActiveMQApiTest, RollbackDeliversWhatTheTransactionReceivedAgain) {
    struct TCase {
        const char* Options;
        int Sent;
        int RolledBack;
    };
    for (const TCase& test : {TCase{"", 3, 3}, TCase{"&subscribe.prefetch-count=5", 10, 5}}) {
        SCOPED_TRACE(test.Options);
        const std::string name = UniqueName("rollback");
        const IConnectionPtr connection = Started(test.Options);
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(name));
        const ISessionPtr sender = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageProducerPtr producer = sender->CreateProducer(sender->CreateQueue(name));
        std::vector<std::string> all;
        for (int i = 0; i < test.Sent; ++i) {
            all.push_back(std::to_string(i));
            producer->Send(sender->CreateTextMessage(all.back()));
        }
        for (int i = 0; i < test.RolledBack; ++i) {
            const IMessagePtr message = consumer->Receive(5000);
            ASSERT_NE(nullptr, message) << i;
            EXPECT_EQ(all[i], TextOf(message));
            EXPECT_FALSE(message->GetJMSRedelivered()) << i;
        }
        session->Rollback();
        std::vector<std::string> read;
        for (int i = 0; i < test.Sent; ++i) {
            const IMessagePtr message = consumer->Receive(5000);
            ASSERT_NE(nullptr, message) << "stalled after " << read.size();
            read.push_back(TextOf(message));
            EXPECT_EQ(i < test.RolledBack, message->GetJMSRedelivered()) << i;
        }
        EXPECT_EQ(all, read);
        session->Commit();
        EXPECT_EQ(nullptr, consumer->Receive(300));
        consumer->Close();
        EXPECT_EQ(std::vector<std::string>(), Drain(name));
        connection->Close();
    }
}

// What a consumer holds and never handed over stays on the queue when it
// closes, in every mode: ActiveMQ would take a NACK of it as a poison
// acknowledgement and move it to its dead-letter queue.
TEST_F(ActiveMQApiTest, ClosingAConsumerLeavesWhatItHeldOnTheQueue) {
    for (const TAcknowledgementMode mode :
         {TAcknowledgementMode::AutoAcknowledge, TAcknowledgementMode::ClientIndividualAcknowledge,
          TAcknowledgementMode::SessionTransacted}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::string name = UniqueName("held");
        const IConnectionPtr connection = Started();
        const ISessionPtr session = connection->CreateSession(mode);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(name));
        const ISessionPtr sender = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageProducerPtr producer = sender->CreateProducer(sender->CreateQueue(name));
        for (int i = 0; i < 5; ++i) producer->Send(sender->CreateTextMessage(std::to_string(i)));
        ASSERT_EQ("0", TextOf(consumer->Receive(5000)));
        // Time for the broker to dispatch the rest to the consumer, which keeps them.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        consumer->Close();
        connection->Close();
        // The one taken goes back too where it was not acknowledged.
        std::vector<std::string> expected = {"1", "2", "3", "4"};
        if (mode != TAcknowledgementMode::AutoAcknowledge) expected.insert(expected.begin(), "0");
        std::vector<std::string> left = Drain(name);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(expected, left);
    }
}
