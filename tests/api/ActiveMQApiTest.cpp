// The message-service API against Apache ActiveMQ: connecting at each STOMP
// level, text and bytes messages on queues and topics with receipts, client
// acknowledgement and transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include "tests/support/ActiveMQ.h"
#include "tests/support/MessageText.h"

using namespace ostrel;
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
// on a queue and on a topic, at STOMP 1.1 and 1.2.
TEST_F(ActiveMQApiTest, TextAndBytesMessagesRoundTripOnQueuesAndTopics) {
    const TBytes bytes(
        "\0\x01\0\xff"
        "binary\0",
        11);
    const std::string text = "h\xc3\xa9llo: a\\b c:d";
    for (const char* version : {"1.1", "1.2"}) {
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
            EXPECT_EQ("v:w\\x", first->GetStringProperty("colon-and-backslash"));
            const auto second = std::dynamic_pointer_cast<IBytesMessage>(consumer->Receive(5000));
            ASSERT_NE(nullptr, second);
            EXPECT_EQ(bytes, second->GetBytes());
            EXPECT_EQ(nullptr, consumer->Receive(200));
            connection->Close();
        }
    }
}

// What a client-acknowledged session received and did not acknowledge comes
// again to the next consumer; an Acknowledge takes every message the session
// received.
TEST_F(ActiveMQApiTest, ClientAcknowledgementRedeliversWhatWasNotAcknowledged) {
    const std::string name = UniqueName("client-ack");
    {
        const IConnectionPtr sender = Started();
        const ISessionPtr session = sender->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(name));
        for (const char* body : {"one", "two"}) producer->Send(session->CreateTextMessage(body));
        sender->Close();
    }
    for (const bool acknowledge : {false, true}) {
        SCOPED_TRACE(acknowledge ? "acknowledged" : "not acknowledged");
        const IConnectionPtr connection = Started();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientAcknowledge);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(name));
        const IMessagePtr one = consumer->Receive(5000);
        const IMessagePtr two = consumer->Receive(5000);
        EXPECT_EQ("one", TextOf(one));
        EXPECT_EQ("two", TextOf(two));
        if (acknowledge) two->Acknowledge();
        connection->Close();
    }
    EXPECT_EQ(std::vector<std::string>{}, Drain(name));
}

// Sends in a transaction arrive only at the commit, once; what was rolled
// back never arrives. Receives in a transaction are taken at the commit.
TEST_F(ActiveMQApiTest, TransactionsCommitAndRollBack) {
    const std::string name = UniqueName("transacted");
    const IConnectionPtr sender = Started();
    const ISessionPtr transacted = sender->CreateSession(TAcknowledgementMode::SessionTransacted);
    const IMessageProducerPtr producer = transacted->CreateProducer(transacted->CreateQueue(name));
    for (int i = 0; i < 3; ++i) producer->Send(transacted->CreateTextMessage("rolled back"));
    transacted->Rollback();
    for (int i = 0; i < 3; ++i) producer->Send(transacted->CreateTextMessage("committed " + std::to_string(i)));

    const IConnectionPtr receiver = Started();
    const ISessionPtr receiving = receiver->CreateSession(TAcknowledgementMode::SessionTransacted);
    const IMessageConsumerPtr consumer = receiving->CreateConsumer(receiving->CreateQueue(name));
    EXPECT_EQ(nullptr, consumer->Receive(300));
    transacted->Commit();
    for (int i = 0; i < 3; ++i) EXPECT_EQ("committed " + std::to_string(i), TextOf(consumer->Receive(5000)));
    EXPECT_EQ(nullptr, consumer->Receive(300));
    receiving->Commit();
    sender->Close();
    receiver->Close();
    EXPECT_EQ(std::vector<std::string>{}, Drain(name));
}

}  // namespace
