// Automatic recovery across a restart of the broker, on RabbitMQ (its node
// killed) and on ActiveMQ (stopped): a listener that acknowledges each
// message and a producer of the same connection go on once the broker is
// back, and no message is lost.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/Broker.h"
#include "tests/support/MessageText.h"
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::TextOf;
using ostrel::testing::WaitUntil;

namespace {

class BrokerRestartTest : public ostrel::testing::RestartableBrokerTest {};

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerRestartTest, ::testing::ValuesIn(ostrel::testing::AllBrokers()),
                         ostrel::testing::BrokerParamName);

// Persistent messages sent before the restart and after it on one recovering
// connection all reach its individually acknowledging listener, at least
// once; the exception listener hears the loss and then the recovery.
TEST_P(BrokerRestartTest, RecoveryCarriesConsumerAndProducerAcrossARestart) {
    constexpr int kEach = 50;
    const auto factory = std::make_shared<TKQConnectionFactory>(
        User(), Password(), "failover:(" + Url() + ")?recovery=true&maxReconnectDelay=500");
    factory->SetConnectTimeout(5000);
    const IConnectionPtr connection = factory->CreateConnection();
    std::dynamic_pointer_cast<IFailoverOption>(connection)->SetEnableFailoverProtocol(true);
    const auto errors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    dynamic_cast<IExceptionListenerSupport&>(*connection).SetExceptionListener(errors);
    connection->Start();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    const auto queue = session->CreateQueue(UniqueName("restart"));
    std::mutex lock;
    std::map<std::string, int> copies;
    const auto listener = std::make_shared<ostrel::testing::TRecordingListener>([&](const IMessagePtr& message) {
        {
            std::lock_guard guard(lock);
            ++copies[TextOf(message)];
        }
        try {
            message->Acknowledge();
        } catch (const std::exception&) {
            // A message of the lost connection: the broker delivers it again.
        }
    });
    const auto distinct = [&] {
        std::lock_guard guard(lock);
        return copies.size();
    };
    session->CreateConsumer(queue)->SetMessageListener(listener);
    const IMessageProducerPtr producer = session->CreateProducer(queue);
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    for (int i = 0; i < kEach; ++i) producer->Send(session->CreateTextMessage("before " + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return distinct() == static_cast<size_t>(kEach); }, std::chrono::seconds(30)));
    // A queue declared just before a RabbitMQ node is killed may not be on
    // its disk yet, and then goes with its messages.
    if (!IsActiveMQ()) SleepMs(3000);

    StopBroker();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return errors->Count() > 0; }, std::chrono::seconds(30)));
    StartBroker();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return errors->Kinds().back() == "recovered"; }, std::chrono::seconds(60)))
        << errors->Text(errors->Count() - 1);
    EXPECT_EQ("interrupted", errors->Kinds().front());

    for (int i = 0; i < kEach; ++i) producer->Send(session->CreateTextMessage("after " + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return distinct() == static_cast<size_t>(2 * kEach); }, std::chrono::seconds(60)))
        << distinct() << " of " << 2 * kEach << " arrived";
    {
        // Sent and acknowledged on the recovered connection: each once.
        std::lock_guard guard(lock);
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(1, copies["after " + std::to_string(i)]) << i;
    }
    connection->Close();
}

}  // namespace
