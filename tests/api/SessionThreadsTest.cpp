// Sessions of one connection used at once, each from a thread of its own,
// and completion listeners that send, against the fake broker (which answers
// every receipt at once). Each RECEIPT must reach the send that asked for it
// and one thread at a time must read the socket (ThreadSanitizer runs these).
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ApiFakeFixture.h"
#include "tests/support/CountingCompletion.h"
#include "tests/support/RunTogether.h"

using namespace ostrel;
using namespace ostrel::apitest;

namespace {

constexpr size_t kThreads = 4;
constexpr size_t kPerThread = 50;

class SessionThreadsTest : public ApiFakeTest {
protected:
    void TearDown() override {
        connection.reset();
        ApiFakeTest::TearDown();
    }

    // Runs body(thread index, its session, its producer) on kThreads threads at
    // once, each with a session of its own; the errors they raised, in text.
    std::vector<std::string> OnThreads(
        const std::function<void(size_t, const ISessionPtr&, const IMessageProducerPtr&)>& body) {
        std::vector<ISessionPtr> sessions;
        std::vector<IMessageProducerPtr> producers;
        for (size_t t = 0; t < kThreads; ++t) {
            sessions.push_back(connection->CreateSession(TAcknowledgementMode::AutoAcknowledge));
            producers.push_back(sessions.back()->CreateProducer(sessions.back()->CreateQueue("q")));
        }
        return ostrel::testing::RunTogether(kThreads, [&](size_t t) { body(t, sessions[t], producers[t]); });
    }
    // The bodies of the SENDs the broker got, after waiting for count of them.
    std::multiset<std::string> SentBodies(size_t count) {
        std::multiset<std::string> bodies;
        for (const TFakeFrame& send : WaitFrames("SEND", count)) bodies.insert(send.Body);
        return bodies;
    }
    static std::string Body(size_t thread, const char* kind, size_t i) {
        return "t" + std::to_string(thread) + kind + std::to_string(i);
    }

    std::shared_ptr<TKQConnection> connection;
};

TEST_F(SessionThreadsTest, SynchronousAndAsynchronousSendsOnFourSessionsEachGetTheirOwnReceipt) {
    connection = StartedConnection();
    auto completions = std::make_shared<ostrel::testing::TCountingCompletion>();
    const std::vector<std::string> errors = OnThreads([&](size_t t, const ISessionPtr& session,
                                                          const IMessageProducerPtr& producer) {
        for (size_t i = 0; i < kPerThread; ++i) {
            // Asynchronous first: the first of them start the receive thread at once.
            producer->Send(session->CreateTextMessage(Body(t, "a", i)), TDeliveryMode::Persistent, 4, 0, completions);
            producer->Send(session->CreateTextMessage(Body(t, "s", i)), TDeliveryMode::Persistent, 4, 0);
        }
    });
    EXPECT_EQ(std::vector<std::string>{}, errors);
    ASSERT_TRUE(WaitUntil([&] { return completions->Done() == kThreads * kPerThread; }));
    EXPECT_EQ(std::vector<std::string>{}, completions->Errors());
    // Every message went out exactly once: none was sent again after an error.
    const std::multiset<std::string> bodies = SentBodies(2 * kThreads * kPerThread);
    EXPECT_EQ(2 * kThreads * kPerThread, bodies.size());
    EXPECT_EQ(2 * kThreads * kPerThread, std::set<std::string>(bodies.begin(), bodies.end()).size());
    connection->Close();
}

TEST_F(SessionThreadsTest, SynchronousSendsOnFourSessionsWithoutAReceiveThreadShareOneReader) {
    connection = StartedConnection();
    const std::vector<std::string> errors =
        OnThreads([&](size_t t, const ISessionPtr& session, const IMessageProducerPtr& producer) {
            for (size_t i = 0; i < kPerThread; ++i)
                producer->Send(session->CreateTextMessage(Body(t, "s", i)), TDeliveryMode::Persistent, 4, 0);
        });
    EXPECT_EQ(std::vector<std::string>{}, errors);
    EXPECT_EQ(kThreads * kPerThread, SentBodies(kThreads * kPerThread).size());
    // Nobody needed the receive thread: the waiters read in turn.
    EXPECT_FALSE(connection->GetCommAdapter().IsReceiveThreadRunning());
    connection->Close();
}

TEST_F(SessionThreadsTest, SynchronousReceivesOnTwoSessionsGetTheirOwnMessagesWhileOthersSend) {
    connection = StartedConnection();
    std::vector<IMessageConsumerPtr> consumers;
    std::vector<std::string> ids;
    std::vector<ISessionPtr> sessions;
    for (size_t c = 0; c < 2; ++c) {
        sessions.push_back(connection->CreateSession(TAcknowledgementMode::AutoAcknowledge));
        consumers.push_back(sessions.back()->CreateConsumer(sessions.back()->CreateQueue("in" + std::to_string(c))));
        ids.push_back(SubscriptionOf(WaitFrames("SUBSCRIBE", c + 1).back()));
    }
    const std::vector<std::string> errors =
        OnThreads([&](size_t t, const ISessionPtr& session, const IMessageProducerPtr& producer) {
            if (t < 2) {
                // Each receiver gets exactly its own messages, in order.
                for (size_t i = 0; i < kPerThread; ++i) {
                    const IMessagePtr message = consumers[t]->Receive(10000);
                    if (TextOf(message) != Body(t, "m", i))
                        throw EMQException("receiver " + std::to_string(t) + " got " + TextOf(message));
                }
                return;
            }
            if (t == 2) {
                for (size_t i = 0; i < kPerThread; ++i)
                    for (size_t c = 0; c < 2; ++c) SendMessage(ids[c], Body(c, "m", i));
                return;
            }
            for (size_t i = 0; i < kPerThread; ++i)
                producer->Send(session->CreateTextMessage(Body(t, "s", i)), TDeliveryMode::Persistent, 4, 0);
        });
    EXPECT_EQ(std::vector<std::string>{}, errors);
    connection->Close();
}

TEST_F(SessionThreadsTest, AReceiveGetsItsMessageWhileAnotherSessionsReceiveReadsTheSocket) {
    connection = StartedConnection();
    std::vector<ISessionPtr> sessions;
    std::vector<IMessageConsumerPtr> consumers;
    std::vector<std::string> ids;
    for (size_t c = 0; c < 2; ++c) {
        sessions.push_back(connection->CreateSession(TAcknowledgementMode::AutoAcknowledge));
        consumers.push_back(sessions.back()->CreateConsumer(sessions.back()->CreateQueue("in" + std::to_string(c))));
        ids.push_back(SubscriptionOf(WaitFrames("SUBSCRIBE", c + 1).back()));
    }
    // Whichever of the two reads the socket, the message for the other one
    // reaches it while the reader still waits for its own.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> got(2);
        std::atomic<int> done{0};
        std::vector<std::thread> receivers;
        for (size_t c = 0; c < 2; ++c)
            receivers.emplace_back([&, c] {
                got[c] = TextOf(consumers[c]->Receive(10000));
                done |= 1 << c;
            });
        SendMessage(ids[1], "for 1");
        EXPECT_TRUE(WaitUntil([&] { return done.load() & 2; }));
        EXPECT_EQ(0, done.load() & 1);
        SendMessage(ids[0], "for 0");
        for (std::thread& receiver : receivers) receiver.join();
        EXPECT_EQ((std::vector<std::string>{"for 0", "for 1"}), got);
        if (HasFailure()) break;
    }
    connection->Close();
}

TEST_F(SessionThreadsTest, ACompletionListenerSendsSynchronouslyAndEachSendGetsItsReceipt) {
    connection = StartedConnection();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("q"));
    const ISessionPtr echoSession = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr echo = echoSession->CreateProducer(echoSession->CreateQueue("echo"));
    constexpr size_t kCount = 100;
    // Each completion sends a persistent message, which waits for its receipt.
    auto echoing = std::make_shared<ostrel::testing::TEchoingCompletion>(echoSession, echo);
    for (size_t i = 0; i < kCount; ++i)
        producer->Send(session->CreateTextMessage("m" + std::to_string(i)), TDeliveryMode::Persistent, 4, 0, echoing);
    ASSERT_TRUE(WaitUntil([&] { return echoing->Done() == kCount; }));
    EXPECT_EQ(std::vector<std::string>{}, echoing->Errors());
    // Each echo was sent once, in the order of the completions.
    std::vector<std::string> echoes;
    for (const TFakeFrame& send : WaitFrames("SEND", 2 * kCount))
        if (send.Header("destination") == "/queue/echo") echoes.push_back(send.Body);
    ASSERT_EQ(kCount, echoes.size());
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ("echo m" + std::to_string(i), echoes[i]);
    connection->Close();
}

}  // namespace
