#include <functional>
#include <gmock/gmock.h>

#include <ostrel/api/KQClientLibraryInfo.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/api/KQSession.h>
#include <ostrel/core/Settings.h>
#include "tests/support/ApiFakeFixture.h"

using namespace ostrel;
using namespace ostrel::apitest;

namespace {

class FactoryTest : public ApiFakeTest {};

TEST_F(FactoryTest, DefaultsAndBrokerUrl) {
    TKQConnectionFactory factory;
    EXPECT_EQ("stomp://127.0.0.1", factory.GetBrokerURL());
    EXPECT_EQ("61613", factory.GetBrokerURI()->GetPort());
    EXPECT_EQ("guest", factory.GetUserName());
    EXPECT_EQ(DefaultPassword(), factory.GetPassword());
    EXPECT_EQ(-1, factory.GetSendTimeout());
    EXPECT_EQ("", factory.GetClientID());
    factory.SetBrokerURL("stomp://broker:61614");
    EXPECT_EQ("61614", factory.GetBrokerURI()->GetPort());
    EXPECT_EQ("stomp://broker:61614", factory.GetBrokerURL());
}

TEST_F(FactoryTest, ConfigurationErrorsComeBeforeAnyConnection) {
    const std::pair<const char*, std::string> cases[] = {
        {"", "BrokerURL not set."},
        {"amqp://127.0.0.1:5672", "Unsupported Protocol \"amqp\" !"},
        {"amqp://user:secret@127.0.0.1", "Unsupported Protocol \"amqp\" !"},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        TKQConnectionFactory factory("guest", "x", url);
        const std::function<void()> operations[] = {
            [&] { factory.CreateConnection(); },
            [&] { factory.CreateConnection("u", "p"); },
            [&] { factory.CreateContext(); },
            [&] { factory.CreateContext(TAcknowledgementMode::ClientAcknowledge); },
            [&] { factory.CreateContext("u", "p"); },
            [&] { factory.CreateContext("u", "p", TAcknowledgementMode::SessionTransacted); },
        };
        for (const auto& operation : operations) EXPECT_EQ(expected, ErrorText<EConfigurationException>(operation));
    }
}

TEST_F(FactoryTest, CredentialsOfTheCallWinOverTheFactoryAndTheUrlOverBoth) {
    struct TCase {
        const char* Name;
        std::function<IConnectionPtr(TKQConnectionFactory&)> Create;
        std::string UrlUserInfo;
        const char* Login;
        const char* Passcode;
    };
    const TCase cases[] = {
        {"factory", [](TKQConnectionFactory& f) { return f.CreateConnection(); }, "", "factory-user", "factory-pw"},
        {"call", [](TKQConnectionFactory& f) { return f.CreateConnection("call-user", "call-pw"); }, "", "call-user",
         "call-pw"},
        {"url", [](TKQConnectionFactory& f) { return f.CreateConnection("call-user", "call-pw"); }, "url-user:url-pw@",
         "url-user", "url-pw"},
    };
    size_t connects = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TKQConnectionFactory factory("factory-user", "factory-pw",
                                     "stomp://" + c.UrlUserInfo + "127.0.0.1:" + std::to_string(Broker.GetPort()));
        const IConnectionPtr connection = c.Create(factory);
        connection->Start();
        const TFakeFrame connect = WaitFrames("CONNECT", ++connects).back();
        EXPECT_EQ(c.Login, connect.Header("login"));
        EXPECT_EQ(c.Passcode, connect.Header("passcode"));
        connection->Close();
    }
}

TEST_F(FactoryTest, TimeoutsAndClientIdReachEveryNewConnection) {
    auto factory = Factory();
    factory->SetSendTimeout(2500);
    factory->SetConnectTimeout(4000);
    factory->SetClientID("client-7");
    const auto connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
    EXPECT_EQ(2500, connection->GetSendTimeout());
    EXPECT_EQ(4000, connection->GetConnectTimeout());
    EXPECT_TRUE(connection->GetUseConnectTimeout());
    EXPECT_EQ(4000, connection->GetCommAdapter().GetConnectTimeout());
    EXPECT_EQ("client-7", connection->GetClientID());
    // The factory's default of 0 leaves a connection's time-out unused.
    const auto plain = std::dynamic_pointer_cast<TKQConnection>(Factory()->CreateConnection());
    EXPECT_FALSE(plain->GetUseConnectTimeout());
}

TEST_F(FactoryTest, LibraryInfoIsNewEachTime) {
    TKQConnectionFactory factory;
    const auto first = factory.GetClientLibraryInfo();
    const auto second = factory.GetClientLibraryInfo();
    EXPECT_NE(first, second);
    EXPECT_EQ("Ostrel STOMP Client for RabbitMQ", first->GetName());
    EXPECT_EQ(OSTREL_VERSION_TEXT, first->GetVersion());
    EXPECT_THAT(first->GetLegalNotice(), ::testing::HasSubstr("Apache License, Version 2.0"));
    EXPECT_EQ(first->GetName(), second->GetName());
    EXPECT_EQ(first->GetLegalNotice(), second->GetLegalNotice());
    EXPECT_TRUE(first->GetProperties()->GetNames().empty());
    EXPECT_NE(first->GetProperties(), second->GetProperties());
}

class ContextTest : public ApiFakeTest {};

TEST_F(ContextTest, SessionModeOfTheContext) {
    auto factory = Factory();
    const IMQContextPtr automatic = factory->CreateContext();
    EXPECT_EQ(TAcknowledgementMode::AutoAcknowledge, automatic->GetAcknowledgeMode());
    EXPECT_FALSE(automatic->GetTransacted());

    const IMQContextPtr transacted = factory->CreateContext(TAcknowledgementMode::SessionTransacted);
    EXPECT_TRUE(transacted->GetTransacted());
    transacted->Start();
    const std::string first = WaitFrames("BEGIN", 1)[0].Header("transaction");
    transacted->Commit();
    EXPECT_EQ(first, WaitFrames("COMMIT", 1)[0].Header("transaction"));
    transacted->Rollback();
    EXPECT_EQ((std::vector<std::string>{"BEGIN", "COMMIT", "BEGIN", "ABORT", "BEGIN"}), CommandsAfter(6));
}

TEST_F(ContextTest, OnlyProducersAndConsumersConnect) {
    const IMQContextPtr context = Factory()->CreateContext();
    const auto queue = context->CreateQueue("q");
    context->CreateTopic("t");
    context->CreateTextMessage("x");
    context->CreateBytesMessage();
    context->CreateTemporaryQueue();
    EXPECT_EQ(0u, Broker.ConnectionCount());
    const auto info = std::dynamic_pointer_cast<IConnectionInfo>(context);
    ASSERT_NE(nullptr, info);
    EXPECT_FALSE(info->IsConnected());

    context->CreateProducer();
    EXPECT_TRUE(info->IsConnected());
    EXPECT_EQ("RabbitMQ/3.10.8", info->GetServer());
    EXPECT_EQ(1u, Broker.ConnectionCount());
    context->CreateConsumer(queue);
    EXPECT_EQ("/queue/q", WaitFrames("SUBSCRIBE", 1)[0].Header("destination"));
    EXPECT_EQ(1u, Broker.ConnectionCount());
}

TEST_F(ContextTest, DurableSubscriptionsConnectFirstAndAFailedOneLeavesNothingBehind) {
    // A subscription that fails leaves no subscriber to block its name.
    const auto stopped = NewConnection();
    const ISessionPtr session = stopped->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    EXPECT_EQ("Not connected! Command: SUBSCRIBE", ErrorText<EKQStompClientNotConnectedError>([&] {
                  session->CreateDurableSubscriber(session->CreateTopic("t"), "d");
              }));
    const auto consumers = std::dynamic_pointer_cast<TKQSession>(session)->GetConsumerList();
    EXPECT_EQ(0, consumers->GetCount());
    EXPECT_EQ("Destination is unassigned",
              ErrorText<EMQException>([&] { session->CreateDurableSubscriber(nullptr, "d"); }));
    EXPECT_EQ(0, consumers->GetCount());
    stopped->Close();

    // A context connects first.
    const IMQContextPtr context = Factory()->CreateContext();
    const auto subscriber = context->CreateDurableSubscriber(context->CreateTopic("t"), "d");
    const auto subscribes = WaitFrames("SUBSCRIBE", 1);
    EXPECT_EQ("/topic/t", subscribes[0].Header("destination"));
    EXPECT_EQ("d", subscribes[0].Header("id"));
    EXPECT_EQ("true", subscribes[0].Header("persistent"));

    // The open subscriber is removed at once, with the broker's answer awaited.
    context->Unsubscribe("t", "d");
    const TFakeFrame unsubscribe = WaitFrames("UNSUBSCRIBE", 1)[0];
    EXPECT_EQ("d", unsubscribe.Header("id"));
    EXPECT_TRUE(unsubscribe.HasHeader("receipt"));
    EXPECT_EQ("The consumer is closed", ErrorText<EIllegalStateException>([&] { subscriber->ReceiveNoWait(); }));
    subscriber->Close();  // nothing left to unsubscribe
    EXPECT_EQ(1u, Broker.FramesOf("UNSUBSCRIBE").size());

    // On a fresh context, with no subscriber open: resumed, then removed.
    const IMQContextPtr fresh = Factory()->CreateContext();
    fresh->Unsubscribe("t", "gone");
    const auto frames = Broker.FramesOf("SUBSCRIBE");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("gone", frames[1].Header("id"));
    EXPECT_EQ("true", frames[1].Header("persistent"));
    EXPECT_EQ("1", frames[1].Header("prefetch-count"));
    EXPECT_EQ("client", frames[1].Header("ack"));
    EXPECT_EQ("gone", WaitFrames("UNSUBSCRIBE", 2)[1].Header("id"));
}

TEST_F(ContextTest, ProducerChainsAndAppliesItsValuesToEverySend) {
    const IMQContextPtr context = Factory()->CreateContext();
    const auto producer = context->CreateProducer();
    EXPECT_EQ(producer, producer->SetDeliveryMode(TDeliveryMode::NonPersistent)->SetPriority(4)->SetTimeToLive(0));
    EXPECT_EQ(4, producer->GetPriority());
    producer->SetIntProperty("n", 5);
    producer->SetBooleanProperty("flag", true);
    producer->SetJMSType("kind");
    producer->SetJMSCorrelationID("corr");
    const auto replyTo = context->CreateQueue("replies");
    producer->SetJMSReplyTo(replyTo);
    EXPECT_TRUE(producer->PropertyExists("n"));
    EXPECT_EQ(5, producer->GetIntProperty("n"));

    const auto queue = context->CreateQueue("q");
    EXPECT_EQ(producer, producer->Send(queue, "one")->Send(queue, "two"));
    producer->SetJMSType("");
    producer->ClearProperties();
    const auto own = context->CreateTextMessage("three");
    own->SetJMSType("own");
    producer->Send(context->CreateTopic("t"), own);

    const auto sends = WaitFrames("SEND", 3);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("/queue/q", sends[i].Header("destination"));
        EXPECT_EQ("5", sends[i].Header("n"));
        EXPECT_EQ("true", sends[i].Header("flag"));
        EXPECT_EQ("kind", sends[i].Header("type"));
        EXPECT_EQ("corr", sends[i].Header("correlation-id"));
        EXPECT_EQ("/queue/replies", sends[i].Header("reply-to"));
        EXPECT_EQ("4", sends[i].Header("priority"));
    }
    EXPECT_EQ("one", sends[0].Body);
    EXPECT_EQ("two", sends[1].Body);
    EXPECT_EQ("/topic/t", sends[2].Header("destination"));
    EXPECT_EQ("own", sends[2].Header("type"));
    EXPECT_FALSE(sends[2].HasHeader("n"));
    EXPECT_EQ("corr", sends[2].Header("correlation-id"));
}

TEST_F(ContextTest, FacetsForwardToTheConnection) {
    const IMQContextPtr context = Factory()->CreateContext();
    const auto lines = std::dynamic_pointer_cast<IMaxLineLength>(context);
    const auto failover = std::dynamic_pointer_cast<IFailoverOption>(context);
    const auto transformation = std::dynamic_pointer_cast<ITransformationSupport>(context);
    ASSERT_TRUE(lines && failover && transformation);
    lines->SetMaxLineLength(4096);
    EXPECT_EQ(4096, lines->GetMaxLineLength());
    EXPECT_FALSE(failover->GetEnableFailoverProtocol());
    transformation->SetMapTransformationID("m");
    EXPECT_EQ("The transformation IDs for map and object messages must be different",
              ErrorText<EIllegalArgumentException>([&] { transformation->SetObjectTransformationID("m"); }));
    context->Start();
    EXPECT_EQ("Connection started already!", ErrorText<EMQException>([&] { lines->SetMaxLineLength(1); }));
    context->Stop();
    context->Close();
    EXPECT_TRUE(Broker.WaitForFrame("DISCONNECT"));
}

TEST_F(ContextTest, ConsumerForwardsToTheSessionsConsumer) {
    const IMQContextPtr context = Factory()->CreateContext();
    const auto queue = context->CreateQueue("q");
    EXPECT_EQ("Message selectors are not supported by RabbitMQ",
              ErrorText<EIllegalArgumentException>([&] { context->CreateConsumer(queue, "x = 1"); }));
    const auto consumer = context->CreateConsumer(queue);
    const std::string id = WaitFrames("SUBSCRIBE", 1)[0].Header("id");
    SendMessage(id, "sync");
    const auto received = std::dynamic_pointer_cast<ITextMessage>(consumer->Receive(5000));
    ASSERT_NE(nullptr, received);
    EXPECT_EQ("sync", received->GetText());
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    EXPECT_EQ(listener, consumer->GetMessageListener());
    SendMessage(id, "async");
    EXPECT_TRUE(WaitUntil([&] { return listener->Count() == 1; }));
    consumer->Close();
    EXPECT_EQ(id, WaitFrames("UNSUBSCRIBE", 1)[0].Header("id"));
    // The durable subscriber of a context is the session's, not wrapped.
    const auto subscriber = context->CreateDurableSubscriber(context->CreateTopic("t"), "d");
    EXPECT_EQ("t", subscriber->GetTopic()->GetTopicName());
}

}  // namespace
