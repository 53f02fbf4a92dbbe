// ActiveMQ's own rules, against Apache ActiveMQ: connecting at each STOMP
// level, literal headers at STOMP 1.0, its destinations, the removal of
// durable subscriptions at STOMP 1.0, another client's replies to a
// temporary queue, and no-local. What both brokers serve alike is in
// BrokerNeutralTest.cpp.
#include <gtest/gtest.h>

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

}  // namespace
