// Transactions against a RabbitMQ node that is killed (no shutdown) in the
// middle of a commit loop of persistent sends and started again: every batch
// whose Commit returned is whole in the queue afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/support/MessageText.h"
#include "tests/support/RestartableRabbitMQ.h"

using namespace ostrel;
using ostrel::testing::TextOf;

namespace {

class RabbitTransactionKillTest : public ostrel::testing::RestartableRabbitMQTest {
protected:
    void TearDown() override {
        WaitForDeferredReleases();
        RestartableRabbitMQTest::TearDown();
    }

    IConnectionPtr Started() {
        TKQConnectionFactory factory(User(), Password(), Url());
        IConnectionPtr connection = factory.CreateConnection();
        connection->Start();
        return connection;
    }

    // Takes every message of the queue: how many of each batch ("batch:index"
    // texts). A node started after a kill may take seconds to recover the
    // queue before its first message comes.
    std::map<int, int> DrainBatches(const std::string& queueName) {
        const IConnectionPtr connection = Started();
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(queueName));
        std::map<int, int> counts;
        for (int32_t wait = 20000; const IMessagePtr message = consumer->Receive(wait); wait = 2000) {
            const std::string text = TextOf(message);
            ++counts[std::stoi(text.substr(0, text.find(':')))];
        }
        connection->Close();
        return counts;
    }
};

// RabbitMQ confirms a COMMIT before the transaction's persistent messages are
// on disk; Commit returns only once their own receipts came as well. The
// batch whose Commit the kill cut off may be missing, or (the node stores a
// commit's messages one by one) partly stored; none comes after it.
TEST_F(RabbitTransactionKillTest, EveryCommitThatReturnedIsWholeAfterTheNodeIsKilled) {
    constexpr int kRounds = 3;
    constexpr int kBatch = 10;
    constexpr int kMostBatches = 20000;
    std::mt19937 random(std::random_device{}());
    int confirmedInAll = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StartBroker();
        const std::string name = UniqueName("killed-commit");
        std::atomic<int> returned{0};  // batches 0 .. returned-1 were confirmed
        std::atomic<bool> started{false};
        {
            const IConnectionPtr connection = Started();
            const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
            const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(name));
            producer->SetDeliveryMode(TDeliveryMode::Persistent);
            // The durable queue exists a while before the commits, as it
            // normally does: one declared just before the kill may be lost
            // with the node, whatever was committed to it.
            session->CreateConsumer(session->CreateQueue(name))->Close();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            std::thread committer([&] {
                try {
                    for (int batch = 0; batch < kMostBatches; ++batch) {
                        for (int i = 0; i < kBatch; ++i)
                            producer->Send(session->CreateTextMessage(std::to_string(batch) + ":" + std::to_string(i)));
                        session->Commit();
                        returned.store(batch + 1);
                        started.store(true);
                    }
                } catch (const std::exception&) {
                    // The kill: this batch's outcome is unknown.
                }
            });
            while (!started.load() && returned.load() < kMostBatches)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1200)(random)));
            KillBroker();
            committer.join();
            try {
                connection->Close();
            } catch (const std::exception&) {
                // The node is gone.
            }
        }
        ASSERT_LT(returned.load(), kMostBatches) << "the kill never reached the session";
        StartBroker();
        const std::map<int, int> counts = DrainBatches(name);
        int missing = 0;
        for (int batch = 0; batch < returned.load(); ++batch) {
            const auto it = counts.find(batch);
            if (it == counts.end() || it->second != kBatch) ++missing;
        }
        EXPECT_EQ(0, missing) << "confirmed batches not whole in the queue, of " << returned.load();
        for (const auto& [batch, count] : counts) {
            EXPECT_LE(batch, returned.load()) << "a batch after the one cut off";
            EXPECT_LE(count, kBatch) << "batch " << batch << " stored twice";
        }
        confirmedInAll += returned.load();
    }
    EXPECT_GT(confirmedInAll, 0);
}

}  // namespace
