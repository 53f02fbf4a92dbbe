// Acknowledgement against RabbitMQ: what an automatically acknowledged or
// transacted session has not handed to the application goes back to the
// broker, closing one consumer disturbs no other, and a close never makes
// the broker refuse the connection. What is left in a queue is counted by
// another client (stomp.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQAbstractSession.h>
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/api/KQMessageConsumer.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/MessageText.h"
#include "tests/support/RabbitFactoryTest.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/RunProgram.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::TextOf;

namespace {

// One message left in a queue, as the peer read it.
struct TLeft {
    std::string Text;
    bool Redelivered = false;
};

class RabbitAckTest : public ostrel::testing::RabbitFactoryTest {
protected:
    // A started connection with a session in the mode and a consumer of the queue.
    struct TReader {
        IConnectionPtr Connection;
        ISessionPtr Session;
        IMessageConsumerPtr Consumer;
    };
    TReader Read(TAcknowledgementMode mode, const std::string& queue) {
        TReader reader;
        reader.Connection = factory->CreateConnection();
        reader.Connection->Start();
        reader.Session = reader.Connection->CreateSession(mode);
        reader.Consumer = reader.Session->CreateConsumer(reader.Session->CreateQueue(queue));
        return reader;
    }

    // Sends the texts to the queue from a connection of its own.
    void Fill(const std::string& queue, const std::vector<std::string>& texts) {
        const IConnectionPtr connection = factory->CreateConnection();
        connection->Start();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(queue));
        for (size_t i = 0; i < texts.size(); ++i) {
            // The last waits for its receipt, which the broker sends after storing all before it.
            producer->SetDeliveryMode(i + 1 == texts.size() ? TDeliveryMode::Persistent : TDeliveryMode::NonPersistent);
            producer->Send(session->CreateTextMessage(texts[i]));
        }
        connection->Close();
    }

    // What the queues hold, read and acknowledged by stomp.py.
    std::vector<TLeft> Drain(const std::vector<std::string>& queues) {
        setenv("STOMP_PY_PASSWORD", Password().c_str(), 1);
        std::vector<std::string> command = {"/usr/bin/python3", STOMP_PY_DRAIN, std::to_string(Port())};
        command.insert(command.end(), queues.begin(), queues.end());
        std::string output;
        const int status = ostrel::testing::RunProgram(command, &output);
        EXPECT_EQ(0, status) << "stomp.py drain of " << queues.front();
        std::vector<TLeft> left;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const size_t space = line.rfind(' ');
            left.push_back({line.substr(0, space), line.substr(space + 1) == "true"});
        }
        return left;
    }

    static std::vector<std::string> TextsOf(const std::vector<TLeft>& left) {
        std::vector<std::string> texts;
        for (const TLeft& message : left) texts.push_back(message.Text);
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    static std::vector<std::string> Numbered(const std::string& prefix, int count) {
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
        return texts;
    }
};

// Closing early by each of the three closes: the one message received is
// consumed, the four the library had been given but not handed over are back
// in the queue; Acknowledge on the received one does nothing.
TEST_F(RabbitAckTest, AutomaticAcknowledgementClosedEarlyLeavesWhatWasNotHandedOver) {
    for (const char* close : {"consumer", "session", "connection"}) {
        SCOPED_TRACE(close);
        const std::string queue = UniqueName("auto-early");
        Fill(queue, Numbered("m", 5));
        const auto [connection, session, consumer] = Read(TAcknowledgementMode::AutoAcknowledge, queue);
        const IMessagePtr first = consumer->Receive(5000);
        ASSERT_EQ("m0", TextOf(first));
        EXPECT_NO_THROW(first->Acknowledge());
        EXPECT_NO_THROW(first->Nack());
        // All five have arrived: the broker pushes a queue's content at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (std::string(close) == "consumer") consumer->Close();
        if (std::string(close) != "connection") session->Close();
        connection->Close();
        EXPECT_EQ((std::vector<std::string>{"m1", "m2", "m3", "m4"}), TextsOf(Drain({queue})));
    }
}

// A listener's messages count as consumed once it returned from them: what
// it was handed and what is left make up the queue's content, once each.
TEST_F(RabbitAckTest, AutomaticAcknowledgementOfAListenerClosedWhileItWorks) {
    const std::string queue = UniqueName("auto-listener");
    const std::vector<std::string> all = Numbered("m", 200);
    Fill(queue, all);
    const auto [connection, session, consumer] = Read(TAcknowledgementMode::AutoAcknowledge, queue);
    const auto listener = std::make_shared<ostrel::testing::TRecordingListener>(
        [](const IMessagePtr&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    consumer->SetMessageListener(listener);
    ASSERT_TRUE(ostrel::testing::WaitUntil([&] { return listener->Count() >= 10; }));
    consumer->Close();
    const std::vector<std::string> handed = listener->Texts();
    connection->Close();
    std::vector<std::string> together = TextsOf(Drain({queue}));
    EXPECT_LT(handed.size(), all.size());
    together.insert(together.end(), handed.begin(), handed.end());
    std::sort(together.begin(), together.end());
    std::vector<std::string> expected = all;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, together);
}

// A consumer nobody reads while another consumer of the connection receives
// synchronously: the receive reads past its messages and keeps them for it,
// but the broker sends it no more than its prefetch bound; the rest waits at
// the broker, and the consumer gets every one, in order, once it reads.
TEST_F(RabbitAckTest, AConsumerNobodyReadsKeepsAtMostItsPrefetchAndGetsEverythingLater) {
    constexpr int kCount = 20001;
    constexpr size_t kBodySize = 10 * 1024;
    const std::string idle = UniqueName("prefetch-idle");
    const std::string busy = UniqueName("prefetch-busy");
    const IConnectionPtr connection = factory->CreateConnection();
    connection->Start();
    const ISessionPtr idleSession = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr idleConsumer = idleSession->CreateConsumer(idleSession->CreateQueue(idle));
    const ISessionPtr busySession = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr busyConsumer = busySession->CreateConsumer(busySession->CreateQueue(busy));
    const auto text = [&](int i) {
        std::string body = std::to_string(i) + ':';
        body.resize(kBodySize, 'x');
        return body;
    };

    // Sent while the other consumer receives: the idle queue's messages first.
    std::thread publisher([&] {
        const IConnectionPtr sending = factory->CreateConnection();
        sending->Start();
        const ISessionPtr session = sending->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageProducerPtr toIdle = session->CreateProducer(session->CreateQueue(idle));
        toIdle->SetDeliveryMode(TDeliveryMode::NonPersistent);
        for (int i = 0; i < kCount; ++i) toIdle->Send(session->CreateTextMessage(text(i)));
        const IMessageProducerPtr toBusy = session->CreateProducer(session->CreateQueue(busy));
        toBusy->Send(session->CreateTextMessage("for the busy one"));
        sending->Close();
    });
    const IMessagePtr mine = busyConsumer->Receive(120000);
    publisher.join();
    ASSERT_EQ("for the busy one", TextOf(mine));
    const size_t kept = dynamic_cast<TKQMessageConsumer&>(*idleConsumer).GetKeptCount();
    EXPECT_GT(kept, 0u) << "the receive read none of the idle consumer's messages";
    EXPECT_LE(kept, static_cast<size_t>(DefaultPrefetchCount));

    for (int i = 0; i < kCount; ++i) {
        const IMessagePtr message = idleConsumer->Receive(10000);
        ASSERT_NE(nullptr, message) << "message " << i << " of " << kCount;
        ASSERT_EQ(text(i), TextOf(message)) << "message " << i;
    }
    EXPECT_EQ(nullptr, idleConsumer->Receive(200));
    connection->Close();
    EXPECT_TRUE(Drain({idle, busy}).empty());
}

// A received message is consumed by Commit; Rollback and closing the session
// bring it back, marked redelivered.
TEST_F(RabbitAckTest, TransactedReceiveRollbackReceive) {
    const std::string queue = UniqueName("txn-receive");
    Fill(queue, {"a", "b", "c"});
    const auto [connection, session, consumer] = Read(TAcknowledgementMode::SessionTransacted, queue);
    const IMessagePtr first = consumer->Receive(5000);
    ASSERT_EQ("a", TextOf(first));
    EXPECT_FALSE(first->GetJMSRedelivered());
    EXPECT_NO_THROW(first->Acknowledge());
    session->Rollback();
    // The broker puts "a" back behind "b" and "c", which were already on their way.
    std::vector<std::string> texts;
    IMessagePtr again;
    for (int i = 0; i < 3; ++i) {
        const IMessagePtr message = consumer->Receive(5000);
        ASSERT_NE(nullptr, message);
        texts.push_back(TextOf(message));
        if (TextOf(message) == "a") again = message;
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), texts);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->GetJMSRedelivered());
    session->Commit();
    EXPECT_EQ(nullptr, consumer->Receive(300));
    connection->Close();
    EXPECT_TRUE(Drain({queue}).empty());

    // Received, not committed, session closed: back in the queue, at the
    // latest once the connection closed (the broker may hand it back to the
    // closing subscription first).
    Fill(queue, {"d"});
    const TReader second = Read(TAcknowledgementMode::SessionTransacted, queue);
    ASSERT_EQ("d", TextOf(second.Consumer->Receive(5000)));
    second.Session->Close();
    second.Connection->Close();
    const std::vector<TLeft> left = Drain({queue});
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("d", left[0].Text);
    EXPECT_TRUE(left[0].Redelivered);
}

// Two synchronous consumers of one session; the first closes after one
// message while more of its messages are on their way. The second receives
// all of its own and nothing raises; in every mode nothing of the first's is
// lost: what it did not hand over is in the queue once the connection closed.
TEST_F(RabbitAckTest, ClosingOneOfTwoConsumersWithMessagesInFlightDisturbsNothing) {
    for (const TAcknowledgementMode mode :
         {TAcknowledgementMode::AutoAcknowledge, TAcknowledgementMode::ClientIndividualAcknowledge}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const bool individual = mode == TAcknowledgementMode::ClientIndividualAcknowledge;
        std::vector<std::string> queuesA;
        std::vector<std::string> expected;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            const std::string prefix = "r" + std::to_string(round) + "-a";
            queuesA.push_back(UniqueName("close-a"));
            const IConnectionPtr connection = factory->CreateConnection();
            connection->Start();
            const ISessionPtr session = connection->CreateSession(mode);
            const auto queueA = session->CreateQueue(queuesA.back());
            const auto queueB = session->CreateQueue(UniqueName("close-b"));
            const IMessageConsumerPtr a = session->CreateConsumer(queueA);
            const IMessageConsumerPtr b = session->CreateConsumer(queueB);
            const IMessageProducerPtr producer = session->CreateProducer(nullptr);
            for (const std::string& text : Numbered(prefix, 20)) {
                producer->Send(queueA, session->CreateTextMessage(text));
                if (text != prefix + "0") expected.push_back(text);
            }
            const IMessagePtr firstA = a->Receive(5000);
            ASSERT_EQ(prefix + "0", TextOf(firstA));
            if (individual) firstA->Acknowledge();
            for (const std::string& text : Numbered("b", 5)) producer->Send(queueB, session->CreateTextMessage(text));
            a->Close();
            std::vector<std::string> received;
            for (int i = 0; i < 5; ++i) {
                IMessagePtr message;
                ASSERT_NO_THROW(message = b->Receive(5000));
                ASSERT_NE(nullptr, message);
                received.push_back(TextOf(message));
                if (individual) message->Acknowledge();
            }
            EXPECT_EQ(Numbered("b", 5), received);
            connection->Close();
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, TextsOf(Drain(queuesA)));
    }
}

// A send to the queue a consumer reads, then at once closing that consumer:
// the connection stays up, and the next persistent send is confirmed.
TEST_F(RabbitAckTest, SendThenCloseAConsumerOfTheSameQueueKeepsTheConnection) {
    for (const TAcknowledgementMode mode :
         {TAcknowledgementMode::ClientIndividualAcknowledge, TAcknowledgementMode::AutoAcknowledge}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const IConnectionPtr connection = factory->CreateConnection();
        connection->Start();
        const ISessionPtr session = connection->CreateSession(mode);
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            const auto queue = session->CreateQueue(UniqueName("send-close"));
            const IMessageConsumerPtr consumer = session->CreateConsumer(queue);
            const IMessageProducerPtr producer = session->CreateProducer(queue);
            producer->Send(session->CreateTextMessage("one"));
            consumer->Close();
            producer->SetDeliveryMode(TDeliveryMode::Persistent);
            EXPECT_NO_THROW(producer->Send(session->CreateTextMessage("two")));
        }
        EXPECT_NO_THROW(connection->Close());
    }
}

}  // namespace
