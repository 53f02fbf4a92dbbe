// A consumer is subscribed once CreateConsumer returns: messages published
// right after it reach it, also on a topic, which keeps nothing for a binding
// that is not there yet.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include "tests/api/RabbitConnectionFixture.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::TRecordingListener;
using ostrel::testing::WaitUntil;

namespace {

class RabbitSubscribedTest : public ostrel::testing::RabbitConnectionTest {};

constexpr int kRounds = 20;
constexpr size_t kMessages = 10;

// Two listeners on one topic, each in a session of its own on one
// connection; ten messages published from another connection as soon as
// both consumers are made: each listener gets all ten, every round.
TEST_F(RabbitSubscribedTest, TwoTopicListenersMadeJustBeforeAPublishGetEveryMessage) {
    const IConnectionPtr publisher = Started(Url());
    const ISessionPtr publishing = publisher->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = publishing->CreateProducer(nullptr);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const IConnectionPtr receiver = Started(Url());
        const auto topic = publishing->CreateTopic(UniqueName("fan-out"));
        std::vector<std::shared_ptr<TRecordingListener>> listeners;
        std::vector<ISessionPtr> sessions;
        for (int i = 0; i < 2; ++i) {
            sessions.push_back(receiver->CreateSession(TAcknowledgementMode::AutoAcknowledge));
            listeners.push_back(std::make_shared<TRecordingListener>());
            sessions.back()->CreateConsumer(topic)->SetMessageListener(listeners.back());
        }
        for (size_t n = 0; n < kMessages; ++n)
            producer->Send(topic, publishing->CreateTextMessage("m" + std::to_string(n)));
        for (const auto& listener : listeners)
            EXPECT_TRUE(WaitUntil([&] { return listener->Count() >= kMessages; }))
                << "a listener got " << listener->Count() << " of " << kMessages;
        receiver->Close();
    }
    publisher->Close();
}

// A durable subscriber is made once the broker has it too; and a refused
// subscription is raised by the call that made it, not by a later one.
TEST_F(RabbitSubscribedTest, DurableSubscriberIsBoundAndARefusedSubscriptionRaisesAtOnce) {
    const IConnectionPtr publisher = Started(Url());
    const ISessionPtr publishing = publisher->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IConnectionPtr receiver = Started(Url());
    const ISessionPtr session = receiver->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto topic = session->CreateTopic(UniqueName("durable-bound"));
    const std::string name = UniqueName("sub");
    const auto subscriber = session->CreateDurableSubscriber(topic, name);
    publishing->CreateProducer(topic)->Send(publishing->CreateTextMessage("first"));
    const IMessagePtr received = subscriber->Receive(5000);
    ASSERT_NE(nullptr, received);
    subscriber->Close();
    session->Unsubscribe(topic->GetTopicName(), name);
    receiver->Close();

    const IConnectionPtr refused = Started(Url());
    const ISessionPtr refusedSession = refused->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    // RabbitMQ refuses a subscription to a queue that does not exist under /amq/queue/.
    EXPECT_THROW(refusedSession->CreateConsumer(refusedSession->CreateQueue("/amq/queue/" + UniqueName("missing"))),
                 EMQException);
    publisher->Close();
}

}  // namespace
