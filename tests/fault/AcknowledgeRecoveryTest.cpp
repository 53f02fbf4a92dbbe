// A client-individual consumer that acknowledges each message as it goes,
// with automatic recovery, while the broker closes its connection or its node
// is killed and started again. Every message arrives at least once, and every
// copy after the first arrives flagged redelivered.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/api/KQConnection.h>
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/MessageText.h"
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/RestartableRabbitMQ.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::TextOf;
using ostrel::testing::WaitUntil;

namespace {

constexpr int kMessages = 400;
constexpr int kLossAfter = 50;  // handed over before the loss is made
constexpr int kStepMs = 10;     // per message, so that the loss finds the read under way

enum class TLoss { ConnectionClosed, NodeKilled };
enum class TReader { QueueConsumer, DurableSubscriber };

struct TCase {
    const char* Name;
    TReader Reader;
    TLoss Loss;
};

void PrintTo(const TCase& c, std::ostream* out) { *out << c.Name; }

class AcknowledgeRecoveryTest : public ostrel::testing::RestartableRabbitMQTest,
                                public ::testing::WithParamInterface<TCase> {
protected:
    void TearDown() override {
        consumer.reset();
        session.reset();
        if (connection) connection->Close();
        connection.reset();
        WaitForDeferredReleases();
        RestartableRabbitMQTest::TearDown();
    }

    // Every copy handed to the listener: its text and redelivered flag.
    struct TCopy {
        std::string Text;
        bool Redelivered;
    };
    std::vector<TCopy> Copies() const {
        std::lock_guard lock(copiesLock);
        return copies;
    }
    size_t Distinct() const {
        std::lock_guard lock(copiesLock);
        std::map<std::string, int> seen;
        for (const TCopy& copy : copies) ++seen[copy.Text];
        return seen.size();
    }

    void Publish(const IDestinationPtr& destination) {
        const auto publisher = std::make_shared<TKQConnectionFactory>(User(), Password(), Url())->CreateConnection();
        publisher->Start();
        const ISessionPtr publishing = publisher->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageProducerPtr producer = publishing->CreateProducer(destination);
        for (int i = 0; i < kMessages; ++i)
            producer->Send(publishing->CreateTextMessage("n" + std::to_string(i)), TDeliveryMode::Persistent, 0, 0);
        publisher->Close();
    }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
    IMessageConsumerPtr consumer;
    mutable std::mutex copiesLock;
    std::vector<TCopy> copies;
};

TEST_P(AcknowledgeRecoveryTest, NothingIsLostAndEveryRepeatedMessageIsFlaggedRedelivered) {
    const TCase& c = GetParam();
    // Reconnects at least twice a second; subscriptions exist once made.
    const auto factory = std::make_shared<TKQConnectionFactory>(
        User(), Password(), "failover:(" + Url("?subscribe.receipt=true") + ")?recovery=true&maxReconnectDelay=500");
    factory->SetConnectTimeout(5000);
    connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
    connection->SetEnableFailoverProtocol(true);
    const auto errors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    connection->Start();
    session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    const std::string name = UniqueName("ack-recovery");
    IDestinationPtr destination;
    if (c.Reader == TReader::QueueConsumer) {
        destination = session->CreateQueue(name);
        consumer = session->CreateConsumer(destination);
    } else {
        const auto topic = session->CreateTopic(name);
        destination = topic;
        consumer = session->CreateDurableSubscriber(topic, name);
    }
    Publish(destination);
    // A queue declared just before a kill -9 may not be on the node's disk
    // yet, and then goes with its messages: what is measured here is the
    // client's, so the node gets time to store the queue.
    if (c.Loss == TLoss::NodeKilled) SleepMs(3000);

    std::atomic<size_t> handedAtLoss{0};
    consumer->SetMessageListener(std::make_shared<ostrel::testing::TRecordingListener>([&](const IMessagePtr& m) {
        {
            std::lock_guard lock(copiesLock);
            copies.push_back({TextOf(m), m->GetJMSRedelivered()});
        }
        SleepMs(kStepMs);
        try {
            m->Acknowledge();
        } catch (const std::exception&) {
            // A message of the lost connection: the broker delivers it again.
        }
    }));
    ASSERT_TRUE(WaitUntil([&] { return Copies().size() >= static_cast<size_t>(kLossAfter); },
                          std::chrono::seconds(30)));
    if (c.Loss == TLoss::ConnectionClosed) {
        CloseConnections();
        if (HasFatalFailure()) return;
    } else {
        KillBroker();
        if (HasFatalFailure()) return;
        handedAtLoss = Copies().size();
        StartBroker();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(WaitUntil([&] { return errors->Count() > 0; }, std::chrono::seconds(30)));
    if (c.Loss == TLoss::ConnectionClosed) handedAtLoss = Copies().size();
    EXPECT_LT(handedAtLoss.load(), static_cast<size_t>(kMessages)) << "the loss came after the read";

    const auto told = [&] {
        std::string texts;
        for (size_t i = 0; i < errors->Count(); ++i) texts += "\n  told: " + errors->Text(i);
        return texts;
    };
    ASSERT_TRUE(WaitUntil([&] { return Distinct() == static_cast<size_t>(kMessages); }, std::chrono::seconds(120)))
        << Distinct() << " of " << kMessages << " arrived" << told();
    // Late copies still on their way come in within a quiet second.
    for (size_t count = 0; count != Copies().size();) {
        count = Copies().size();
        SleepMs(1000);
    }
    const std::vector<std::string> kinds = errors->Kinds();
    EXPECT_EQ("interrupted", kinds.front());
    EXPECT_EQ("recovered", kinds.back());

    std::map<std::string, int> times;
    size_t repeated = 0;
    for (const TCopy& copy : Copies()) {
        if (++times[copy.Text] == 1) continue;
        ++repeated;
        EXPECT_TRUE(copy.Redelivered) << copy.Text << " came again unflagged";
    }
    RecordProperty("repeated", static_cast<int>(repeated));
    RecordProperty("handed_at_loss", static_cast<int>(handedAtLoss.load()));

    consumer->Close();
    if (c.Reader == TReader::DurableSubscriber) session->Unsubscribe(name, name);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, AcknowledgeRecoveryTest,
    ::testing::Values(TCase{"QueueConnectionClosed", TReader::QueueConsumer, TLoss::ConnectionClosed},
                      TCase{"DurableConnectionClosed", TReader::DurableSubscriber, TLoss::ConnectionClosed},
                      TCase{"QueueNodeKilled", TReader::QueueConsumer, TLoss::NodeKilled},
                      TCase{"DurableNodeKilled", TReader::DurableSubscriber, TLoss::NodeKilled}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

}  // namespace
