// Sessions of one connection on threads of their own, transacted or not, and
// completion listeners that send synchronously, against RabbitMQ: every
// message is stored exactly once, and every send reports what happened to it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/CountingCompletion.h"
#include "tests/support/MessageText.h"
#include "tests/support/RabbitMQ.h"
#include "tests/support/RunTogether.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::TextOf;
using ostrel::testing::WaitUntil;

namespace {

class RabbitThreadsTest : public ostrel::testing::RabbitMQTest {
protected:
    void SetUp() override {
        ostrel::testing::RabbitMQTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        factory = std::make_shared<TKQConnectionFactory>(User(), Password(), Url());
    }
    void TearDown() override {
        factory.reset();
        WaitForDeferredReleases();
    }

    // How often each body is in the queue, read with a connection of its own
    // until expected messages came and then nothing more for a while (all
    // were stored before, so a duplicate would be there already).
    std::map<std::string, size_t> Drain(const std::string& queue, size_t expected) {
        std::map<std::string, size_t> seen;
        const IConnectionPtr reader = factory->CreateConnection();
        reader->Start();
        const ISessionPtr session = reader->CreateSession(TAcknowledgementMode::ClientAcknowledge);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(queue));
        for (size_t received = 0;; ++received) {
            const IMessagePtr message = consumer->Receive(received < expected ? 5000 : 300);
            if (!message) break;
            ++seen[TextOf(message)];
            message->Acknowledge();
        }
        reader->Close();
        return seen;
    }

    // count sessions of the connection, each with a producer for the queue.
    static void OpenSessions(const IConnectionPtr& connection, TAcknowledgementMode mode, const std::string& queue,
                             size_t count, std::vector<ISessionPtr>& sessions,
                             std::vector<IMessageProducerPtr>& producers) {
        for (size_t t = 0; t < count; ++t) {
            sessions.push_back(connection->CreateSession(mode));
            producers.push_back(sessions.back()->CreateProducer(sessions.back()->CreateQueue(queue)));
        }
    }

    std::shared_ptr<TKQConnectionFactory> factory;
};

TEST_F(RabbitThreadsTest, FourSessionsOnThreadsOfTheirOwnStoreEverySendExactlyOnce) {
    constexpr size_t kThreads = 4;
    constexpr size_t kPerKind = 50;
    // The receive thread starts on the first asynchronous sends of each new
    // connection, where the threads raced.
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string queue = UniqueName("threads");
        const IConnectionPtr connection = factory->CreateConnection();
        connection->Start();
        auto completions = std::make_shared<ostrel::testing::TCountingCompletion>();
        std::vector<ISessionPtr> sessions;
        std::vector<IMessageProducerPtr> producers;
        OpenSessions(connection, TAcknowledgementMode::AutoAcknowledge, queue, kThreads, sessions, producers);
        const std::vector<std::string> errors = ostrel::testing::RunTogether(kThreads, [&](size_t t) {
            const std::string name = "t" + std::to_string(t);
            for (size_t i = 0; i < kPerKind; ++i) {
                producers[t]->Send(sessions[t]->CreateTextMessage(name + "a" + std::to_string(i)),
                                   TDeliveryMode::Persistent, 4, 0, completions);
                producers[t]->Send(sessions[t]->CreateTextMessage(name + "s" + std::to_string(i)),
                                   TDeliveryMode::Persistent, 4, 0);
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return completions->Done() == kThreads * kPerKind; }));
        connection->Close();
        EXPECT_EQ(std::vector<std::string>{}, errors);
        EXPECT_EQ(std::vector<std::string>{}, completions->Errors());
        const std::map<std::string, size_t> stored = Drain(queue, 2 * kThreads * kPerKind);
        EXPECT_EQ(2 * kThreads * kPerKind, stored.size());
        for (const auto& [body, count] : stored) EXPECT_EQ(1u, count) << body;
        if (HasFailure()) return;
    }
}

// Transacted sessions of one connection on threads of their own: each
// commit waits for the receipts of its own persistent sends, which RabbitMQ
// sends after the COMMIT's, while the other sessions send and commit.
TEST_F(RabbitThreadsTest, TransactedSessionsOnThreadsOfTheirOwnCommitTheirOwnSends) {
    constexpr size_t kThreads = 4;
    constexpr size_t kBatches = 5;
    constexpr size_t kBatch = 4;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string queue = UniqueName("threads-transacted");
        const IConnectionPtr connection = factory->CreateConnection();
        connection->Start();
        auto completions = std::make_shared<ostrel::testing::TCountingCompletion>();
        std::vector<ISessionPtr> sessions;
        std::vector<IMessageProducerPtr> producers;
        OpenSessions(connection, TAcknowledgementMode::SessionTransacted, queue, kThreads, sessions, producers);
        for (const IMessageProducerPtr& producer : producers) producer->SetDeliveryMode(TDeliveryMode::Persistent);
        const std::vector<std::string> errors = ostrel::testing::RunTogether(kThreads, [&](size_t t) {
            for (size_t b = 0; b < kBatches; ++b) {
                const std::string prefix = "t" + std::to_string(t) + "b" + std::to_string(b) + "m";
                for (size_t i = 0; i < kBatch; ++i) {
                    const IMessagePtr message = sessions[t]->CreateTextMessage(prefix + std::to_string(i));
                    if (i % 2 == 0)
                        producers[t]->Send(message);
                    else
                        producers[t]->Send(message, completions);
                }
                // Every other batch of thread 0 is rolled back.
                if (t == 0 && b % 2 == 1)
                    sessions[t]->Rollback();
                else
                    sessions[t]->Commit();
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return completions->Done() == kThreads * kBatches * kBatch / 2; }));
        connection->Close();
        EXPECT_EQ(std::vector<std::string>{}, errors);
        EXPECT_EQ(std::vector<std::string>{}, completions->Errors());
        const size_t committed = (kThreads * kBatches - kBatches / 2) * kBatch;
        const std::map<std::string, size_t> stored = Drain(queue, committed);
        EXPECT_EQ(committed, stored.size());
        for (const auto& [body, count] : stored) {
            EXPECT_EQ(1u, count) << body;
            EXPECT_NE(0u, body.rfind("t0b1m", 0)) << "rolled back: " << body;
            EXPECT_NE(0u, body.rfind("t0b3m", 0)) << "rolled back: " << body;
        }
        if (HasFailure()) return;
    }
}

TEST_F(RabbitThreadsTest, ACompletionListenerThatSendsSynchronouslyGetsEveryReceipt) {
    constexpr size_t kCount = 100;
    const std::string queue = UniqueName("completion-send");
    const std::string echoes = UniqueName("completion-echo");
    const IConnectionPtr connection = factory->CreateConnection();
    connection->Start();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(queue));
    // The completions run on the receive thread: they send on a session of their own.
    const ISessionPtr echoSession = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr echo = echoSession->CreateProducer(echoSession->CreateQueue(echoes));
    auto echoing = std::make_shared<ostrel::testing::TEchoingCompletion>(echoSession, echo);
    for (size_t i = 0; i < kCount; ++i)
        producer->Send(session->CreateTextMessage("m" + std::to_string(i)), TDeliveryMode::Persistent, 4, 0, echoing);
    ASSERT_TRUE(WaitUntil([&] { return echoing->Done() == kCount; }));
    connection->Close();
    EXPECT_EQ(std::vector<std::string>{}, echoing->Errors());
    const std::map<std::string, size_t> stored = Drain(echoes, kCount);
    EXPECT_EQ(kCount, stored.size());
    for (const auto& [body, count] : stored) EXPECT_EQ(1u, count) << body;
}

}  // namespace
