#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ostrel/messaging/KQBytesMessage.h>
#include <ostrel/messaging/KQDestination.h>
#include <ostrel/messaging/KQMapMessage.h>
#include <ostrel/messaging/KQObjectMessage.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/messaging/KQMQTransportRabbitMQ.h>
#include <ostrel/wire/KQStompFrame.h>
#include "tests/support/ErrorText.h"

using namespace ostrel;
using ostrel::testing::ErrorText;

namespace {

const char* const kNoError = "<no exception>";

class TransportMapping : public ::testing::Test {
protected:
    std::shared_ptr<TKQMQTransportRabbitMQ> transport = std::make_shared<TKQMQTransportRabbitMQ>();
};

IDestinationPtr Queue(const std::string& name) { return std::make_shared<TKQQueue>(name); }
IDestinationPtr Topic(const std::string& name) { return std::make_shared<TKQTopic>(name); }
IDestinationPtr TempQueue(const std::string& name) { return std::make_shared<TKQTemporaryQueue>(name); }

std::string NameOf(const IDestinationPtr& d) {
    if (auto q = std::dynamic_pointer_cast<IQueue>(d)) return q->GetQueueName();
    if (auto t = std::dynamic_pointer_cast<ITopic>(d)) return t->GetTopicName();
    return "<none>";
}

TEST_F(TransportMapping, DestinationToStompName) {
    IDestinationPtr temporaryTopic = Queue("t");
    temporaryTopic->SetDestinationType(TDestinationType::TemporaryTopic);
    IDestinationPtr topicTaggedAsQueue = Topic("t");
    topicTaggedAsQueue->SetDestinationType(TDestinationType::Queue);
    struct Case {
        IDestinationPtr destination;
        std::string expected;  // the name, or the error text
    };
    const std::vector<Case> cases = {
        {Queue("orders"), "/queue/orders"},
        {Queue("/amq/queue/orders"), "/amq/queue/orders"},
        {Queue("/AMQ/Queue/orders"), "/AMQ/Queue/orders"},
        {Queue("/Exchange/x"), "/Exchange/x"},
        {Queue("amq.gen-abc"), "/reply-queue/amq.gen-abc"},
        {Queue("AMQ.gen-abc"), "/queue/AMQ.gen-abc"},
        {Queue("stream?x-queue-type=stream"), "/queue/stream?x-queue-type=stream"},
        {Topic("prices"), "/topic/prices"},
        {Topic("/exchange/amq.topic/x"), "/exchange/amq.topic/x"},
        {Topic("/amq/queue/x"), "/topic//amq/queue/x"},
        {TempQueue("q1"), "/temp-queue/q1"},
        {TempQueue("amq.gen-XYZ"), "/reply-queue/amq.gen-XYZ"},
        {temporaryTopic, "GetDestinationName"},
        {nullptr, "Destination is unassigned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string actual;
        try {
            actual = transport->GetDestinationName(c.destination);
        } catch (const EMQException& e) {
            actual = e.what();
        }
        EXPECT_EQ(c.expected, actual);
    }
    EXPECT_EQ("Interface not supported",
              ErrorText<EIntfCastError>([&] { transport->GetDestinationName(topicTaggedAsQueue); }));
    EXPECT_EQ("/queue/stream", transport->DestinationNameWithoutOptions(Queue("stream?x-queue-type=stream")));
}

TEST_F(TransportMapping, StompNameToDestination) {
    struct Case {
        std::string text;
        TDestinationType type;
        std::string name;  // empty with an error expected
    };
    const std::vector<Case> cases = {
        {"/queue/orders", TDestinationType::Queue, "orders"},
        {"/queue/", TDestinationType::Queue, ""},
        {"/topic/prices", TDestinationType::Topic, "prices"},
        {"/exchange/amq.topic/x", TDestinationType::Topic, "/exchange/amq.topic/x"},
        {"/reply-queue/amq.gen-abc", TDestinationType::TemporaryQueue, "amq.gen-abc"},
        // What the library writes for a queue of that name, and temporary
        // queues of this library's own naming.
        {"/amq/queue/orders", TDestinationType::Queue, "orders"},
        {"/temp-queue/q1", TDestinationType::TemporaryQueue, "q1"},
        // Any other name is kept whole as a queue, so that a reply can still go there.
        {"/Queue/orders", TDestinationType::Queue, "/Queue/orders"},
        {"queue", TDestinationType::Queue, "queue"},
        {"/reply-queue", TDestinationType::Queue, "/reply-queue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IDestinationPtr d = transport->CreateDestinationFromStompName(c.text);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.type, d->GetDestinationType());
        EXPECT_EQ(c.name, NameOf(d));
    }
    EXPECT_TRUE(
        std::dynamic_pointer_cast<ITemporaryQueue>(transport->CreateDestinationFromStompName("/reply-queue/q")));
    EXPECT_EQ("CreateDestinationFromStompName for \"\" failed",
              ErrorText<EMQException>([&] { transport->CreateDestinationFromStompName(""); }));
}

TEST_F(TransportMapping, ReplyDestinationsRoundTrip) {
    const std::string sent = transport->GetDestinationName(Queue("amq.gen-X1"));
    IDestinationPtr back = transport->CreateDestinationFromStompName(sent);
    EXPECT_EQ(TDestinationType::TemporaryQueue, back->GetDestinationType());
    EXPECT_EQ("amq.gen-X1", NameOf(back));
    // Answering to it addresses the same reply queue again.
    EXPECT_EQ(sent, transport->GetDestinationName(back));
    EXPECT_EQ("/temp-queue/tmp-3",
              transport->GetDestinationName(transport->CreateDestinationFromStompName("/temp-queue/tmp-3")));
    EXPECT_EQ("/queue/replies",
              transport->GetDestinationName(transport->CreateDestinationFromStompName("/amq/queue/replies")));
}

std::vector<TStompHeaderItem> HeadersOf(const IStompFrame& frame) { return frame.GetHeaders(); }

TEST_F(TransportMapping, MessageFieldsBecomeHeadersInOrder) {
    auto m = std::make_shared<TKQTextMessage>(std::weak_ptr<TKQStompClient>());
    m->SetJMSCorrelationID("c-1");
    m->SetTimeToLive(61499);
    m->SetJMSDeliveryMode(TDeliveryMode::Persistent);
    m->SetJMSPriority(9);
    m->SetJMSReplyTo(Queue("replies?x-queue-type=quorum"));
    m->SetJMSType("t");
    m->SetTransactionID("tx-1");
    m->SetStringProperty("p1", "v1");
    m->SetStringProperty("x-queue-type", "stream");
    m->SetJMSMessageID("not sent");
    m->SetJMSTimestamp(1700000000000);
    m->SetJMSRedelivered(true);
    m->SetText("h\xc3\xa9llo");

    TKQStompFrame frame;
    transport->MessageToFrame(*m, frame, STOMP_VERSION_1_2);
    const std::vector<TStompHeaderItem> expected = {{"correlation-id", "c-1"},      {"expiration", "61499"},
                                                    {"persistent", "true"},         {"priority", "9"},
                                                    {"reply-to", "/queue/replies"}, {"type", "t"},
                                                    {"transaction", "tx-1"},        {"p1", "v1"},
                                                    {"x-queue-type", "stream"},     {"content-type", "text/plain"}};
    EXPECT_EQ(expected, HeadersOf(frame));
    EXPECT_EQ("h\xc3\xa9llo", frame.GetBody());

    TKQStompFrame plain;
    transport->MessageToFrame(TKQTextMessage(std::weak_ptr<TKQStompClient>()), plain, STOMP_VERSION_1_2);
    EXPECT_EQ((std::vector<TStompHeaderItem>{{"content-type", "text/plain"}}), HeadersOf(plain));
}

TEST_F(TransportMapping, ExpirationTravelsAsTimeToLiveInMilliseconds) {
    // A time to live the session set goes as given, to the millisecond.
    for (uint32_t ttl : {1u, 300u, 499u, 1500u, 60000u}) {
        SCOPED_TRACE(ttl);
        TKQTextMessage m{std::weak_ptr<TKQStompClient>()};
        m.SetJMSExpiration(NowUtcMs() + ttl);
        m.SetTimeToLive(ttl);
        TKQStompFrame frame;
        transport->MessageToFrame(m, frame, STOMP_VERSION_1_2);
        EXPECT_EQ(std::to_string(ttl), frame.GetHeader("expiration"));
    }
    // An absolute expiry (a received message sent on) goes as the time left;
    // one already past as the shortest time to live, never as none.
    struct Case {
        int64_t fromNow;
        int64_t lowest;
        int64_t highest;
    };
    for (const Case& c : std::vector<Case>{{60000, 59000, 60000}, {250, 1, 250}, {-5000, 1, 1}, {-1, 1, 1}}) {
        SCOPED_TRACE(c.fromNow);
        TKQTextMessage m{std::weak_ptr<TKQStompClient>()};
        m.SetJMSExpiration(NowUtcMs() + c.fromNow);
        TKQStompFrame frame;
        transport->MessageToFrame(m, frame, STOMP_VERSION_1_2);
        const int64_t header = std::stoll(frame.GetHeader("expiration"));
        EXPECT_GE(header, c.lowest);
        EXPECT_LE(header, c.highest);
    }
    TKQTextMessage none{std::weak_ptr<TKQStompClient>()};
    TKQStompFrame frame;
    transport->MessageToFrame(none, frame, STOMP_VERSION_1_2);
    EXPECT_EQ("", frame.GetHeader("expiration"));
}

TEST_F(TransportMapping, ReservedPropertyNamesAreRefusedAtSend) {
    std::vector<std::string> reservedNames(StompHeaderNames.begin(), StompHeaderNames.end());
    // Headers the library writes itself, and one of a single delivery.
    for (const char* own : {"content-type", "transformation", "receipt", "expiration", "subscription"})
        reservedNames.emplace_back(own);
    for (const std::string& name : reservedNames) {
        SCOPED_TRACE(name);
        TKQTextMessage m{std::weak_ptr<TKQStompClient>()};
        m.SetStringProperty(name, "v");  // setting is not checked
        TKQStompFrame frame;
        EXPECT_EQ(name + " is a reserved property name",
                  ErrorText<EKQReservedProperty>([&] { transport->MessageToFrame(m, frame, STOMP_VERSION_1_2); }));
    }
    for (const char* allowed : {"Priority", "Reply-To", "x-queue-type", "Content-Type", "x-stream-offset"}) {
        SCOPED_TRACE(allowed);
        TKQTextMessage m{std::weak_ptr<TKQStompClient>()};
        m.SetStringProperty(allowed, "v");
        TKQStompFrame frame;
        transport->MessageToFrame(m, frame, STOMP_VERSION_1_2);
        EXPECT_EQ("v", frame.GetHeader(allowed));
    }
}

TEST_F(TransportMapping, BodyAndContentHeadersByKind) {
    transport->SetMapTransformationID("map-v1");
    transport->SetObjectTransformationID("obj-v1");
    const std::weak_ptr<TKQStompClient> none;
    auto text = std::make_shared<TKQTextMessage>(none);
    text->SetText("hi");
    auto bytes = std::make_shared<TKQBytesMessage>(none);
    bytes->SetBytes(std::string("\x00\xff\x0a", 3));
    auto map = std::make_shared<TKQMapMessage>(none);
    map->SetString("entry", "stays local");
    auto object = std::make_shared<TKQObjectMessage>(none);
    object->SetObject(std::make_shared<int>(5));
    object->SetBodyBytes("{\"n\":5}");
    struct Case {
        IMessagePtr message;
        std::string body;
        std::string contentType;
        std::string transformation;
    };
    const std::vector<Case> cases = {
        {text, "hi", "text/plain", ""},
        {bytes, std::string("\x00\xff\x0a", 3), "application/octet-stream", ""},
        {map, "", "text/plain", "map-v1"},
        {object, "{\"n\":5}", "text/plain", "obj-v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType + " " + c.transformation);
        TKQStompFrame frame;
        transport->MessageToFrame(*c.message, frame, STOMP_VERSION_1_2);
        EXPECT_EQ(c.body, frame.GetBody());
        EXPECT_EQ(c.contentType, frame.GetHeader("content-type"));
        EXPECT_EQ(c.transformation, frame.GetHeader("transformation"));
        EXPECT_EQ("", frame.GetHeader("content-length"));
    }
    TKQMessage plain(none);
    TKQStompFrame frame;
    EXPECT_EQ("Unsupported Message Type",
              ErrorText<EMQException>([&] { transport->MessageToFrame(plain, frame, STOMP_VERSION_1_2); }));
}

TEST_F(TransportMapping, MapAndObjectMessagesNeedTheirTransformationIds) {
    const std::weak_ptr<TKQStompClient> none;
    auto map = std::make_shared<TKQMapMessage>(none);
    auto object = std::make_shared<TKQObjectMessage>(none);
    object->SetBodyBytes("5");
    TKQStompFrame frame;
    // Without an id the receiver would take either for a text message.
    EXPECT_EQ("A map message needs a transformation id (ITransformationSupport::SetMapTransformationID) to be sent: "
              "without one it would arrive as a text message",
              ErrorText<EIllegalStateException>([&] { transport->MessageToFrame(*map, frame, STOMP_VERSION_1_2); }));
    EXPECT_EQ(
        "An object message needs a transformation id (ITransformationSupport::SetObjectTransformationID) to be sent: "
        "without one it would arrive as a text message",
        ErrorText<EIllegalStateException>([&] { transport->MessageToFrame(*object, frame, STOMP_VERSION_1_2); }));
    transport->SetMapTransformationID("m");
    TKQStompFrame mapFrame;
    transport->MessageToFrame(*map, mapFrame, STOMP_VERSION_1_2);
    EXPECT_EQ("m", mapFrame.GetHeader("transformation"));
    EXPECT_EQ("An object message needs a transformation id (ITransformationSupport::SetObjectTransformationID) to be "
              "sent: without one it would arrive as a text message",
              ErrorText<EIllegalStateException>([&] { transport->MessageToFrame(*object, frame, STOMP_VERSION_1_2); }));
}

TEST_F(TransportMapping, TransformationIdsMustDiffer) {
    transport->SetMapTransformationID("m");
    transport->SetObjectTransformationID("o");
    const char* const same = "The transformation IDs for map and object messages must be different";
    EXPECT_EQ(same, ErrorText<EIllegalArgumentException>([&] { transport->SetObjectTransformationID("m"); }));
    EXPECT_EQ(same, ErrorText<EIllegalArgumentException>([&] { transport->SetMapTransformationID("o"); }));
    EXPECT_EQ(kNoError, ErrorText<EIllegalArgumentException>([&] { transport->SetMapTransformationID("m"); }));
    EXPECT_EQ(kNoError, ErrorText<EIllegalArgumentException>([&] { transport->SetObjectTransformationID("o"); }));
    EXPECT_EQ("m", transport->GetMapTransformationID());
    EXPECT_EQ("o", transport->GetObjectTransformationID());
    transport->SetMapTransformationID("m2");
    EXPECT_EQ("m2", transport->GetMapTransformationID());
}

std::shared_ptr<IStompFrame> MessageFrame(std::vector<TStompHeaderItem> headers, TBytes body = "body") {
    auto frame = std::make_shared<TKQStompFrame>("MESSAGE");
    for (auto& h : headers) frame->AddHeader(h.Name, h.Value);
    frame->SetBody(std::move(body));
    return frame;
}

class TransportReceive : public TransportMapping {
protected:
    void SetUp() override {
        transport->SetMapTransformationID("m");
        transport->SetObjectTransformationID("o");
        transport->SetMessageHandler([this](const IMessagePtr& m) { delivered.push_back(m); });
    }
    std::vector<IMessagePtr> delivered;
};

TEST_F(TransportReceive, KindFollowsContentTypeAndTransformation) {
    enum Kind { Text, Bytes, Map, Object };
    struct Case {
        std::vector<TStompHeaderItem> headers;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {{{"content-type", "text/plain"}}, Text},
        {{{"content-type", "text/plain;charset=UTF-8"}}, Text},
        {{{"content-type", "text/xml"}, {"transformation", ""}}, Text},
        {{{"content-type", "text/plain"}, {"transformation", "o"}}, Object},
        {{{"content-type", "text/plain"}, {"transformation", "m"}}, Map},
        {{{"content-type", "application/json"}}, Bytes},
        {{{"content-type", "Text/plain"}}, Bytes},
        {{{"content-type", "application/json"}, {"transformation", "x"}}, Bytes},
        {{{"content-type", "text/plain; charset=\"utf-8\""}}, Text},
        {{{"content-type", "text/plain;charset=windows-1252"}}, Bytes},
        {{}, Bytes},
    };
    for (const Case& c : cases) {
        std::vector<TStompHeaderItem> headers = {{"destination", "/queue/q"}, {"subscription", "s-1"}};
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        SCOPED_TRACE(c.headers.empty() ? "no content-type" : c.headers[0].Value);
        transport->HandleMessageFrame(MessageFrame(headers, std::string("b\0dy", 4)));
        IMessagePtr m = transport->GetLastMessage();
        ASSERT_NE(nullptr, m);
        ASSERT_EQ(m, delivered.back());
        EXPECT_EQ("s-1", std::dynamic_pointer_cast<IMessageSubscription>(m)->GetSubscriptionID());
        switch (c.kind) {
            case Text:
                ASSERT_TRUE(std::dynamic_pointer_cast<ITextMessage>(m));
                EXPECT_EQ(std::string("b\0dy", 4), std::dynamic_pointer_cast<ITextMessage>(m)->GetText());
                break;
            case Bytes:
                ASSERT_TRUE(std::dynamic_pointer_cast<IBytesMessage>(m));
                EXPECT_EQ(std::string("b\0dy", 4), std::dynamic_pointer_cast<IBytesMessage>(m)->GetBytes());
                break;
            case Map: {
                auto map = std::dynamic_pointer_cast<IMapMessage>(m);
                ASSERT_TRUE(map);
                EXPECT_TRUE(map->GetMapNames().empty());
                EXPECT_EQ(std::string("b\0dy", 4), std::dynamic_pointer_cast<IMessageBodyBytes>(m)->GetBodyBytes());
                break;
            }
            case Object: {
                auto object = std::dynamic_pointer_cast<IObjectMessage>(m);
                ASSERT_TRUE(object);
                EXPECT_EQ(nullptr, object->GetObject());
                EXPECT_EQ(std::string("b\0dy", 4), std::dynamic_pointer_cast<IMessageBodyBytes>(m)->GetBodyBytes());
                break;
            }
        }
    }
}

TEST_F(TransportReceive, HeadersFillFieldsAndTheRestBecomeProperties) {
    const int64_t before = NowUtcMs();
    transport->HandleMessageFrame(MessageFrame({{"subscription", "sub-9"},
                                                {"destination", "/topic/prices"},
                                                {"message-id", "T_sub-9@@session@@1"},
                                                {"ack", "ack-1"},
                                                {"correlation-id", "corr"},
                                                {"expiration", "60000"},
                                                {"persistent", "true"},
                                                {"priority", "4"},
                                                {"reply-to", "/reply-queue/amq.gen-r"},
                                                {"timestamp", "1700000000123"},
                                                {"type", "kind"},
                                                {"redelivered", "true"},
                                                {"content-type", "text/plain"},
                                                {"content-length", "2"},
                                                {"x-custom", "one"},
                                                {"expires", "9"}},
                                               "hi"));
    const int64_t after = NowUtcMs();
    auto m = std::dynamic_pointer_cast<ITextMessage>(transport->GetLastMessage());
    ASSERT_TRUE(m);
    EXPECT_EQ("hi", m->GetText());
    EXPECT_EQ("T_sub-9@@session@@1", m->GetJMSMessageID());
    EXPECT_EQ("corr", m->GetJMSCorrelationID());
    EXPECT_EQ(TDestinationType::Topic, m->GetJMSDestination()->GetDestinationType());
    EXPECT_EQ("prices", NameOf(m->GetJMSDestination()));
    EXPECT_GE(m->GetJMSExpiration(), before + 60000);
    EXPECT_LE(m->GetJMSExpiration(), after + 60000);
    EXPECT_EQ(TDeliveryMode::Persistent, m->GetJMSDeliveryMode());
    EXPECT_EQ(4, m->GetJMSPriority());
    EXPECT_EQ(TDestinationType::TemporaryQueue, m->GetJMSReplyTo()->GetDestinationType());
    EXPECT_EQ("amq.gen-r", NameOf(m->GetJMSReplyTo()));
    EXPECT_EQ(1700000000123, m->GetJMSTimestamp());
    EXPECT_EQ("kind", m->GetJMSType());
    EXPECT_TRUE(m->GetJMSRedelivered());
    EXPECT_EQ((PMStrings{"subscription", "ack", "expiration", "content-type", "x-custom"}), m->GetPropertyNames());
    EXPECT_EQ("ack-1", m->GetStringProperty("ack"));
    EXPECT_EQ("60000", m->GetStringProperty("expiration"));
    EXPECT_EQ("one", m->GetStringProperty("x-custom"));

    // A repeated header becomes one property with the value the frame's
    // GetHeader reads, so fields and properties agree.
    auto repeated = MessageFrame({{"destination", "/queue/q"}, {"x-r", "one"}, {"x-r", "two"}});
    transport->HandleMessageFrame(repeated);
    EXPECT_EQ((PMStrings{"x-r"}), transport->GetLastMessage()->GetPropertyNames());
    EXPECT_EQ(repeated->GetHeader("x-r"), transport->GetLastMessage()->GetStringProperty("x-r"));
}

TEST_F(TransportReceive, LenientFieldValues) {
    struct Case {
        std::vector<TStompHeaderItem> headers;
        TDeliveryMode mode;
        int32_t priority;
        TDateTime timestamp;
        bool expires;
        bool redelivered;
    };
    const std::vector<Case> cases = {
        {{}, TDeliveryMode::NonPersistent, 0, 0, false, false},
        {{{"persistent", "True"}, {"redelivered", "TRUE"}}, TDeliveryMode::NonPersistent, 0, 0, false, false},
        {{{"priority", "abc"}, {"timestamp", "soon"}, {"expiration", "x"}},
         TDeliveryMode::NonPersistent,
         0,
         0,
         false,
         false},
        {{{"priority", "255"}, {"timestamp", "-5"}, {"expiration", "0"}},
         TDeliveryMode::NonPersistent,
         9,
         0,
         false,
         false},
        // Seconds, as AMQP publishers write them, and milliseconds, as clients do.
        {{{"expiration", "-5"}, {"timestamp", "1700000000"}},
         TDeliveryMode::NonPersistent,
         0,
         1700000000000,
         false,
         false},
        {{{"timestamp", "1700000000999"}}, TDeliveryMode::NonPersistent, 0, 1700000000999, false, false},
        {{{"timestamp", "99999999999"}}, TDeliveryMode::NonPersistent, 0, 99999999999000, false, false},
        {{{"timestamp", "100000000000"}}, TDeliveryMode::NonPersistent, 0, 100000000000, false, false},
        {{{"expiration", "1"}, {"redelivered", "true"}}, TDeliveryMode::NonPersistent, 0, 0, true, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<TStompHeaderItem> headers = {{"destination", "/queue/q"}};
        headers.insert(headers.end(), cases[i].headers.begin(), cases[i].headers.end());
        transport->HandleMessageFrame(MessageFrame(headers));
        IMessagePtr m = transport->GetLastMessage();
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(cases[i].mode, m->GetJMSDeliveryMode());
        EXPECT_EQ(cases[i].priority, m->GetJMSPriority());
        EXPECT_EQ(cases[i].timestamp, m->GetJMSTimestamp());
        EXPECT_EQ(cases[i].expires, m->GetJMSExpiration() != 0);
        EXPECT_EQ(cases[i].redelivered, m->GetJMSRedelivered());
        EXPECT_EQ(nullptr, m->GetJMSReplyTo());
    }
}

// A message the library cannot make is still delivered, to its consumer,
// marked with the reason, with what acknowledging it needs.
TEST_F(TransportReceive, BadInputFromTheBrokerIsDeliveredMarkedUndeliverable) {
    struct Case {
        std::vector<TStompHeaderItem> headers;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"destination", "/queue/q"}, {"content-type", "text/plain"}, {"transformation", "x"}},
         "Transformation error: unknown transformation x"},
        {{{"destination", "/queue/q"}, {"expiration", "9223372036854775807"}}, "Integer overflow"},
        // A text body is taken from the frame only once nothing can fail: still there for the bytes.
        {{{"destination", "/queue/q"}, {"content-type", "text/plain"}, {"expiration", "9223372036854775807"}},
         "Integer overflow"},
    };
    transport->HandleMessageFrame(MessageFrame({{"destination", "/queue/q"}}));
    ASSERT_EQ(1u, delivered.size());
    EXPECT_EQ("", std::dynamic_pointer_cast<TKQMessage>(delivered[0])->GetUndeliverableReason());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<TStompHeaderItem> headers = c.headers;
        headers.insert(headers.end(), {{"subscription", "s-1"}, {"message-id", "m-1"}, {"ack", "a-1"}, {"redelivered", "true"}});
        EXPECT_EQ(kNoError, ErrorText<Exception>([&] { transport->HandleMessageFrame(MessageFrame(headers, "body")); }));
        const auto m = std::dynamic_pointer_cast<TKQMessage>(transport->GetLastMessage());
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(m, delivered.back());
        EXPECT_EQ(c.error, m->GetUndeliverableReason());
        EXPECT_EQ("body", std::dynamic_pointer_cast<IBytesMessage>(m)->GetBytes());
        EXPECT_EQ("s-1", m->GetSubscriptionID());
        EXPECT_EQ("m-1", m->GetJMSMessageID());
        EXPECT_EQ("a-1", m->GetStringProperty("ack"));
        EXPECT_TRUE(m->GetJMSRedelivered());
        EXPECT_TRUE(m->IsReceived());
    }
    EXPECT_EQ(4u, delivered.size());
}

TEST_F(TransportReceive, OddReplyToAndPriorityAreStillDelivered) {
    struct Case {
        std::vector<TStompHeaderItem> headers;
        TDestinationType replyType;
        std::string replyName;
        int32_t priority;
    };
    const std::vector<Case> cases = {
        {{{"reply-to", "/amq/queue/replies"}}, TDestinationType::Queue, "replies", 0},
        {{{"reply-to", "replies"}}, TDestinationType::Queue, "replies", 0},
        {{{"reply-to", "/temp-queue/r"}}, TDestinationType::TemporaryQueue, "r", 0},
        {{{"reply-to", "/queue/r"}, {"priority", "256"}}, TDestinationType::Queue, "r", 9},
        {{{"reply-to", "/queue/r"}, {"priority", "10"}}, TDestinationType::Queue, "r", 9},
        {{{"reply-to", "/queue/r"}, {"priority", "-1"}}, TDestinationType::Queue, "r", 0},
        {{{"reply-to", "/queue/r"}, {"priority", "7"}}, TDestinationType::Queue, "r", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers[0].Value);
        std::vector<TStompHeaderItem> headers = {{"destination", "/amq/queue/q"}};
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        transport->HandleMessageFrame(MessageFrame(headers));
        IMessagePtr m = transport->GetLastMessage();
        ASSERT_NE(nullptr, m);
        ASSERT_EQ(m, delivered.back());
        EXPECT_EQ("q", NameOf(m->GetJMSDestination()));
        ASSERT_NE(nullptr, m->GetJMSReplyTo());
        EXPECT_EQ(c.replyType, m->GetJMSReplyTo()->GetDestinationType());
        EXPECT_EQ(c.replyName, NameOf(m->GetJMSReplyTo()));
        EXPECT_EQ(c.priority, m->GetJMSPriority());
    }
    // Without a destination header the message still arrives, without one.
    transport->HandleMessageFrame(MessageFrame({{"subscription", "s"}}));
    ASSERT_NE(nullptr, transport->GetLastMessage());
    EXPECT_EQ(nullptr, transport->GetLastMessage()->GetJMSDestination());
}

TEST_F(TransportReceive, OwnTemporaryQueuesAreSentToOnceTheBrokerHasNamedThem) {
    EXPECT_EQ(
        "The temporary queue tmp-0 can be sent to once a message has arrived on it: RabbitMQ makes it for the "
        "first message that names it as its reply-to",
        ErrorText<EIllegalStateException>([&] { transport->GetSendDestinationName(TempQueue("tmp-0")); }));
    transport->HandleMessageFrame(
        MessageFrame({{"subscription", "/temp-queue/tmp-0"}, {"destination", "/reply-queue/amq.gen-Made"}}));
    EXPECT_EQ("/reply-queue/amq.gen-Made", transport->GetSendDestinationName(TempQueue("tmp-0")));
    // Everything else is sent to where it is named.
    EXPECT_EQ("/queue/q", transport->GetSendDestinationName(Queue("q")));
    EXPECT_EQ("/reply-queue/amq.gen-Other", transport->GetSendDestinationName(TempQueue("amq.gen-Other")));
    EXPECT_EQ("/temp-queue/tmp-0", transport->GetDestinationName(TempQueue("tmp-0")));
}

TEST(TransportOwnership, MessagesNeedASharedTransport) {
    // Only a shared transport can give messages a link that outlives it safely.
    TKQMQTransportRabbitMQ unshared;
    EXPECT_EQ("Assertion failure", ErrorText<EAssertionFailed>([&] {
                  unshared.HandleMessageFrame(MessageFrame({{"destination", "/queue/q"}}));
              }));
}

TEST_F(TransportReceive, TextBodyIsDecodedFromUtf8) {
    struct Case {
        TBytes body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x90\x87", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x90\x87"},
        {"", ""},
    };
    for (const Case& c : cases) {
        transport->HandleMessageFrame(
            MessageFrame({{"destination", "/queue/q"}, {"content-type", "text/plain"}}, c.body));
        auto m = std::dynamic_pointer_cast<ITextMessage>(transport->GetLastMessage());
        ASSERT_TRUE(m);
        EXPECT_EQ(c.text, m->GetText());
    }
    // A body labelled UTF-8 text that is not UTF-8 comes as its octets, none lost.
    for (const std::string contentType : {"text/plain", "text/plain; charset=UTF-8"}) {
        const TBytes binary("a\xff\0\xc3(b", 6);
        transport->HandleMessageFrame(MessageFrame({{"destination", "/queue/q"}, {"content-type", contentType}}, binary));
        auto bytes = std::dynamic_pointer_cast<IBytesMessage>(transport->GetLastMessage());
        ASSERT_TRUE(bytes) << contentType;
        EXPECT_EQ(binary, bytes->GetBytes());
        EXPECT_EQ(contentType, bytes->GetStringProperty("content-type"));
    }
    // ISO-8859-1 and US-ASCII texts are converted; another charset comes as
    // its octets, with the content type that names it.
    transport->HandleMessageFrame(
        MessageFrame({{"destination", "/queue/q"}, {"content-type", "text/plain;charset=ISO-8859-1"}}, "caf\xe9"));
    auto latin1 = std::dynamic_pointer_cast<ITextMessage>(transport->GetLastMessage());
    ASSERT_TRUE(latin1);
    EXPECT_EQ("caf\xc3\xa9", latin1->GetText());
    transport->HandleMessageFrame(MessageFrame(
        {{"destination", "/queue/q"}, {"content-type", "text/plain;charset=utf-16"}}, std::string("\xff\xfeh\0", 4)));
    auto other = std::dynamic_pointer_cast<IBytesMessage>(transport->GetLastMessage());
    ASSERT_TRUE(other);
    EXPECT_EQ(std::string("\xff\xfeh\0", 4), other->GetBytes());
    EXPECT_EQ("text/plain;charset=utf-16", other->GetStringProperty("content-type"));
}

}  // namespace
