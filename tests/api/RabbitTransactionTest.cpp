// Transactions against RabbitMQ: asynchronous sends in a transaction, and a
// Commit that returned is a commit the broker made, also when the connection
// is cut right after. Commit and rollback of sends and receives on both
// brokers are in BrokerNeutralTest.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <ostrel/core/Exceptions.h>
#include "tests/api/RabbitConnectionFixture.h"
#include "tests/support/MessageText.h"
#include "tests/support/TcpRelay.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::TextOf;
using ostrel::testing::TTcpRelay;

namespace {

class RabbitTransactionTest : public ostrel::testing::RabbitConnectionTest {
protected:
    // Takes every message of the queue; the texts in arrival order.
    std::vector<std::string> Drain(const std::string& queueName) {
        return ostrel::testing::DrainQueueTexts(Started(Url()), queueName);
    }
};

const TDeliveryMode kModes[] = {TDeliveryMode::Persistent, TDeliveryMode::NonPersistent};

const char* ModeName(TDeliveryMode mode) { return mode == TDeliveryMode::Persistent ? "persistent" : "non-persistent"; }

// Counts how asynchronous sends ended.
class TCountingCompletions : public ICompletionListener {
public:
    void OnCompletion(const IMessagePtr&) override { ++completed; }
    void OnException(const IMessagePtr&, const EMQException& error) override {
        ++failed;
        std::lock_guard lock(mutex);
        lastError = error.what();
    }
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::string lastError;
};

// Asynchronous sends in a transaction wait for no receipt either: each one
// completes, also when the transaction stays open longer than the send
// time-out and when it is rolled back; the commit confirms them.
TEST_F(RabbitTransactionTest, AsynchronousSendsInATransactionCompleteAndTheCommitConfirmsThem) {
    const IConnectionPtr sender = Started(Url("?send.receipt.timeout=300"));
    const ISessionPtr transacted = sender->CreateSession(TAcknowledgementMode::SessionTransacted);
    const std::string name = UniqueName("transacted-async");
    const IMessageProducerPtr producer = transacted->CreateProducer(transacted->CreateQueue(name));
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    const auto completions = std::make_shared<TCountingCompletions>();
    for (int i = 0; i < 5; ++i) producer->Send(transacted->CreateTextMessage("rolled back"), completions);
    transacted->Rollback();
    for (int i = 0; i < 5; ++i) producer->Send(transacted->CreateTextMessage("kept " + std::to_string(i)), completions);
    // Open for longer than the send time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    transacted->Commit();
    EXPECT_TRUE(ostrel::testing::WaitUntil([&] { return completions->completed + completions->failed == 10; }));
    EXPECT_EQ(10, completions->completed.load());
    EXPECT_EQ(0, completions->failed.load()) << completions->lastError;
    sender->Close();
    const std::vector<std::string> texts = Drain(name);
    ASSERT_EQ(5u, texts.size());
    for (int i = 0; i < 5; ++i) EXPECT_EQ("kept " + std::to_string(i), texts[static_cast<size_t>(i)]);
}

// Batches of ten committed in a loop through a relay that is cut at a random
// moment: every batch whose Commit returned is in the queue, whole; a batch
// whose Commit raised is there whole or not at all; none after it.
TEST_F(RabbitTransactionTest, EveryCommitThatReturnedIsInTheQueueAfterTheConnectionIsCut) {
    constexpr int kRounds = 5;
    constexpr int kBatch = 10;
    constexpr int kMostBatches = 20000;
    std::mt19937 random(std::random_device{}());
    for (const TDeliveryMode mode : kModes) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", round " + std::to_string(round));
            TTcpRelay relay(static_cast<uint16_t>(Port()));
            const std::string name = UniqueName("cut-commit");
            const IConnectionPtr connection = Started("stomp://127.0.0.1:" + std::to_string(relay.GetPort()));
            const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
            const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(name));
            producer->SetDeliveryMode(mode);
            const int delayMs = std::uniform_int_distribution<int>(50, 400)(random);
            std::thread cutter([&relay, delayMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                relay.Cut();
            });
            int returned = 0;  // batches 0 .. returned-1 were confirmed
            try {
                for (; returned < kMostBatches; ++returned) {
                    for (int i = 0; i < kBatch; ++i)
                        producer->Send(session->CreateTextMessage(std::to_string(returned) + ":" + std::to_string(i)));
                    session->Commit();
                }
            } catch (const std::exception&) {
                // The cut: this batch's outcome is unknown.
            }
            cutter.join();
            EXPECT_LT(returned, kMostBatches) << "the cut never reached the session";
            try {
                connection->Close();
            } catch (const std::exception&) {
                // The connection was cut.
            }
            std::map<int, int> counts;
            for (const std::string& text : Drain(name)) ++counts[std::stoi(text.substr(0, text.find(':')))];
            int missing = 0;
            for (int batch = 0; batch < returned; ++batch)
                if (counts[batch] != kBatch) ++missing;
            EXPECT_EQ(0, missing) << "confirmed batches not whole in the queue, of " << returned;
            for (const auto& [batch, count] : counts) {
                EXPECT_LE(batch, returned) << "a batch after the one cut off";
                if (count != 0) {
                    EXPECT_EQ(kBatch, count) << "batch " << batch << " is not whole";
                }
            }
        }
    }
}

}  // namespace
