#include <functional>

#include <ostrel/api/KQSession.h>
#include "tests/support/ApiFakeFixture.h"

using namespace ostrel;
using namespace ostrel::apitest;

namespace {

class ProducerTest : public ApiFakeTest {
protected:
    void SetUp() override {
        ApiFakeTest::SetUp();
        connection = StartedConnection();
        session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    }
    void TearDown() override {
        session.reset();
        connection.reset();
        ApiFakeTest::TearDown();
    }
    // A SEND that marks the end of what a test wrote.
    void SendMarker() { session->CreateProducer(nullptr)->Send(session->CreateQueue("marker"), Text("end")); }
    std::shared_ptr<ITextMessage> Text(const std::string& text) { return session->CreateTextMessage(text); }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
};

TEST_F(ProducerTest, DefaultsAndTheirChecks) {
    const IMessageProducerPtr producer = session->CreateProducer(nullptr);
    EXPECT_EQ(TDeliveryMode::NonPersistent, producer->GetDeliveryMode());
    EXPECT_EQ(0, producer->GetPriority());
    EXPECT_EQ(0, producer->GetTimeToLive());
    producer->SetPriority(255);
    EXPECT_EQ(255, producer->GetPriority());
    for (const int32_t bad : {256, -1}) {
        EXPECT_EQ("Priority must be a value between 0 and 255",
                  ErrorText<EIllegalArgumentException>([&] { producer->SetPriority(bad); }));
        EXPECT_EQ(255, producer->GetPriority());
    }
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    producer->SetTimeToLive(1000);
    EXPECT_EQ(TDeliveryMode::Persistent, producer->GetDeliveryMode());
    EXPECT_EQ(1000, producer->GetTimeToLive());
}

TEST_F(ProducerTest, DestinationRules) {
    const IMessageProducerPtr anonymous = session->CreateProducer(nullptr);
    EXPECT_EQ("A destination must be specified.",
              ErrorText<EUnsupportedOperationException>([&] { anonymous->Send(Text("x")); }));
    const IMessageProducerPtr toTopic = session->CreateProducer(session->CreateTopic("t"));
    EXPECT_EQ("Don't understand null destinations.",
              ErrorText<EUnsupportedOperationException>([&] { toTopic->Send(nullptr, Text("x")); }));
    toTopic->Send(session->CreateQueue("q"), Text("to the queue"));
    toTopic->Send(Text("to the topic"));
    const auto sends = WaitFrames("SEND", 2);
    EXPECT_EQ("/queue/q", sends[0].Header("destination"));
    EXPECT_EQ("/topic/t", sends[1].Header("destination"));
}

TEST_F(ProducerTest, OutOfRangeSendsFailBeforeAnythingIsSent) {
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("q"));
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"explicit priority 300", [&] { producer->Send(Text("x"), TDeliveryMode::Persistent, 300, 0); }},
        {"explicit priority -1", [&] { producer->Send(Text("x"), TDeliveryMode::NonPersistent, -1, 0); }},
        {"explicit negative time to live", [&] { producer->Send(Text("x"), TDeliveryMode::NonPersistent, 0, -1); }},
        {"stored negative time to live",
         [&] {
             producer->SetTimeToLive(-5);
             producer->Send(Text("x"));
         }},
        {"stored negative time to live, explicit destination",
         [&] { producer->Send(session->CreateQueue("other"), Text("x")); }},
    };
    for (const auto& [name, send] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(send(), ERangeError);
    }
    SendMarker();
    WaitFrames("SEND", 1);
    EXPECT_EQ((std::vector<std::string>{"SEND"}), Commands());
}

TEST_F(ProducerTest, ClosedProducerRefusesEverythingButClose) {
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("q"));
    const auto tracked = std::dynamic_pointer_cast<TKQSession>(session);
    EXPECT_EQ(1, tracked->GetProducerCount());
    producer->Close();
    EXPECT_EQ(0, tracked->GetProducerCount());
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"GetPriority", [&] { producer->GetPriority(); }},
        {"SetPriority", [&] { producer->SetPriority(1); }},
        {"GetDeliveryMode", [&] { producer->GetDeliveryMode(); }},
        {"SetTimeToLive", [&] { producer->SetTimeToLive(1); }},
        {"Send", [&] { producer->Send(Text("x")); }},
        {"Send to", [&] { producer->Send(session->CreateQueue("q"), Text("x"), TDeliveryMode::NonPersistent, 0, 0); }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ("The producer is closed", ErrorText<EIllegalStateException>(call));
    }
    EXPECT_NO_THROW(producer->Close());
}

TEST_F(ProducerTest, ProducerOfAClosedSessionCannotSend) {
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("q"));
    const auto message = Text("x");
    session->Close();
    EXPECT_EQ("The producer is closed", ErrorText<EIllegalStateException>([&] { producer->Send(message); }));
}

// Replaces every outgoing message by a text message of its own.
class TReplacingTransformer : public IMessageTransformer {
public:
    IMessagePtr TransformIncoming(const ISessionPtr&, const IMessageConsumerPtr&, const IMessagePtr&) override {
        return nullptr;
    }
    IMessagePtr TransformOutgoing(const ISessionPtr& session, const IMessageProducerPtr& producer,
                                  const IMessagePtr&) override {
        EXPECT_NE(nullptr, session);
        EXPECT_NE(nullptr, producer);
        Replacement = session->CreateTextMessage("replacement");
        return Replacement;
    }
    IMessagePtr Replacement;
};

TEST_F(ProducerTest, TransformerReplacementIsWhatIsSent) {
    const auto stopped = NewConnection();
    const auto transformer = std::make_shared<TReplacingTransformer>();
    stopped->SetMessageTransformer(transformer);
    stopped->Start();
    const ISessionPtr own = stopped->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = own->CreateProducer(own->CreateQueue("q"));
    producer->SetTimeToLive(5000);
    const auto original = own->CreateTextMessage("original");
    producer->Send(original);
    const TFakeFrame send = WaitFrames("SEND", 1)[0];
    EXPECT_EQ("replacement", send.Body);
    EXPECT_EQ("5000", send.Header("expiration"));
    EXPECT_NE(0, transformer->Replacement->GetJMSExpiration());
    EXPECT_EQ(0, original->GetJMSExpiration());

    // Producers made before a change keep the transformer they were made with.
    stopped->Stop();
    stopped->SetMessageTransformer(nullptr);
    producer->Send(own->CreateTextMessage("still replaced"));
    EXPECT_EQ("replacement", WaitFrames("SEND", 2)[1].Body);
}

}  // namespace
