// Messages through the RabbitMQ transport against the private RabbitMQ node:
// every field and property intact, persistent sends confirmed, bodies exact,
// reply queues usable, and bad input refused without harm.
#include <gtest/gtest.h>

#include <chrono>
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
#include "tests/support/ErrorText.h"
#include "tests/support/RabbitMQ.h"

using namespace ostrel;
using ostrel::testing::ErrorText;
using namespace ostrel::testing;

namespace {

class RabbitMessages : public RabbitMQTest {
protected:
    void TearDown() override {
        for (auto& transport : transports_) {
            try {
                if (transport->GetConnected()) transport->Disconnect();
            } catch (const std::exception&) {
                // a test may have left the connection broken on purpose
            }
        }
        transports_.clear();
    }

    std::shared_ptr<TKQMQTransportRabbitMQ> Transport(const std::string& query = "") {
        auto transport = std::make_shared<TKQMQTransportRabbitMQ>();
        transport->SetLogin(User());
        transport->SetPasscode(Password());
        transport->SetURI(CreateURI(Url(query), DefaultStompPort));
        transport->Connect();
        transports_.push_back(transport);
        return transport;
    }

    // A connection subscribed (auto ack, confirmed by a receipt) to a destination.
    std::shared_ptr<TKQMQTransportRabbitMQ> Subscriber(const std::string& destination,
                                                       const std::string& id = "sub-1") {
        auto transport = Transport("?subscribe.receipt=true");
        transport->Subscribe(destination, 0, id, "", false);
        return transport;
    }

    // Reads on this thread until a message comes, for up to ten seconds.
    static IMessagePtr Receive(TKQMQTransportRabbitMQ& transport) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
            if (IMessagePtr m = transport.ReceiveMessageWithin(200)) return m;
        return nullptr;
    }

    static std::shared_ptr<TKQTextMessage> Text(const std::string& text) {
        auto m = std::make_shared<TKQTextMessage>(std::weak_ptr<TKQStompClient>());
        m->SetText(text);
        return m;
    }

    static std::string QueueNameOf(const IDestinationPtr& d) {
        auto queue = std::dynamic_pointer_cast<IQueue>(d);
        return queue ? queue->GetQueueName() : "<no queue>";
    }

private:
    std::vector<std::shared_ptr<TKQMQTransportRabbitMQ>> transports_;
};

TEST_F(RabbitMessages, TextMessageKeepsEveryFieldAndProperty) {
    const std::string queue = UniqueName("msg-fields");
    auto receiver = Subscriber("/queue/" + queue);
    auto sender = Transport();

    auto m = Text("withdraw 600");
    m->SetJMSCorrelationID("corr-42");
    m->SetJMSType("account-event");
    m->SetJMSReplyTo(std::make_shared<TKQQueue>("replies"));
    m->SetJMSPriority(7);
    m->SetTimeToLive(60000);  // as the session stamps a time to live of a minute
    m->SetStringProperty("x-stream", "account-42");
    m->SetIntProperty("x-amount", -600);
    m->SetBooleanProperty("x-fraud", true);
    m->SetStringProperty("x-empty", "");
    m->SetStringProperty("x-text", "a:b\\c d");
    const int64_t sentAt = NowUtcMs();
    sender->TransmitMessage(m, "/queue/" + queue, -1);

    auto got = std::dynamic_pointer_cast<ITextMessage>(Receive(*receiver));
    ASSERT_TRUE(got);
    EXPECT_EQ("withdraw 600", got->GetText());
    EXPECT_FALSE(got->GetJMSMessageID().empty());
    EXPECT_EQ(TDestinationType::Queue, got->GetJMSDestination()->GetDestinationType());
    EXPECT_EQ(queue, QueueNameOf(got->GetJMSDestination()));
    EXPECT_EQ("corr-42", got->GetJMSCorrelationID());
    EXPECT_EQ("account-event", got->GetJMSType());
    EXPECT_EQ(TDestinationType::Queue, got->GetJMSReplyTo()->GetDestinationType());
    EXPECT_EQ("replies", QueueNameOf(got->GetJMSReplyTo()));
    EXPECT_EQ(7, got->GetJMSPriority());
    EXPECT_EQ(TDeliveryMode::NonPersistent, got->GetJMSDeliveryMode());
    EXPECT_FALSE(got->GetJMSRedelivered());
    EXPECT_GE(got->GetJMSExpiration(), sentAt + 60000);
    EXPECT_LE(got->GetJMSExpiration(), NowUtcMs() + 60000);
    EXPECT_EQ("account-42", got->GetStringProperty("x-stream"));
    EXPECT_EQ(-600, got->GetIntProperty("x-amount"));
    EXPECT_TRUE(got->GetBooleanProperty("x-fraud"));
    EXPECT_EQ("", got->GetStringProperty("x-empty"));
    EXPECT_EQ("a:b\\c d", got->GetStringProperty("x-text"));
    EXPECT_EQ("sub-1", std::dynamic_pointer_cast<IMessageSubscription>(got)->GetSubscriptionID());
    EXPECT_EQ("sub-1", got->GetStringProperty("subscription"));
}

// Header text arrives as it was sent at every level: at 1.0 RabbitMQ escapes
// and unescapes too, and CR goes as "\r" where the level has that escape.
TEST_F(RabbitMessages, HeaderTextIsIntactAtEveryLevel) {
    struct TCase {
        const char* SenderQuery;
        const char* ReceiverQuery;
        std::string Value;
    };
    const TCase cases[] = {
        {"?connect.accept-version=1.0", "?connect.accept-version=1.0", "k:v:w a\\b \\n\\c\\ \r end\r"},
        {"?connect.accept-version=1.1", "?connect.accept-version=1.1", "k:v:w a\\b \\n\\c\\"},
        {"", "?connect.accept-version=1.1", "k:v:w \r a\\b"},
        {"", "?connect.accept-version=1.0", "k:v:w \r a\\b"},
        {"?connect.accept-version=1.0", "", "k:v:w \r a\\b"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.SenderQuery) + " to " + c.ReceiverQuery);
        const std::string queue = "/queue/" + UniqueName("msg-escape");
        auto receiver =
            Transport(std::string(c.ReceiverQuery) + (*c.ReceiverQuery ? "&" : "?") + "subscribe.receipt=true");
        receiver->Subscribe(queue, 0, "sub-1", "", false);
        auto sender = Transport(c.SenderQuery);
        auto m = Text("escaped");
        m->SetStringProperty("x-text", c.Value);
        sender->TransmitMessage(m, queue, -1);
        auto got = Receive(*receiver);
        ASSERT_TRUE(got);
        EXPECT_EQ(c.Value, got->GetStringProperty("x-text"));
        EXPECT_TRUE(sender->IsConnected());
    }
}

// Another client's "subscription" header comes after RabbitMQ's own: the
// message goes to the subscription RabbitMQ named and keeps that as its property.
TEST_F(RabbitMessages, APublishersSubscriptionHeaderDoesNotRedirectTheMessage) {
    const std::string queue = UniqueName("msg-forged");
    auto receiver = Subscriber("/queue/" + queue);
    auto sender = Transport();
    sender->Send("/queue/" + queue, "forged", {{"content-type", "text/plain"}, {"subscription", "forged"}}, false,
                 false, -1);
    auto got = Receive(*receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ("sub-1", std::dynamic_pointer_cast<IMessageSubscription>(got)->GetSubscriptionID());
    EXPECT_EQ("sub-1", got->GetStringProperty("subscription"));
}

TEST_F(RabbitMessages, PersistentSendReturnsOnlyAfterItsReceipt) {
    const std::string queue = UniqueName("msg-persistent");
    auto sender = Transport();
    auto m = Text("kept");
    m->SetJMSDeliveryMode(TDeliveryMode::Persistent);
    sender->TransmitMessage(m, "/queue/" + queue, -1);
    // The last frame the send handled was the broker's RECEIPT for it.
    EXPECT_TRUE(sender->GetReceiptReceived());
    EXPECT_EQ(0u, sender->GetReceivedReceiptID().rfind("send.receipt.id.", 0)) << sender->GetReceivedReceiptID();

    auto receiver = Subscriber("/queue/" + queue);
    IMessagePtr got = Receive(*receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ(TDeliveryMode::Persistent, got->GetJMSDeliveryMode());
    EXPECT_EQ("kept", std::dynamic_pointer_cast<ITextMessage>(got)->GetText());
}

TEST_F(RabbitMessages, BodiesRoundTripExactly) {
    const std::string queue = UniqueName("msg-bodies");
    auto receiver = Subscriber("/queue/" + queue);
    auto sender = Transport();

    std::string octets;
    for (int i = 0; i < 256; ++i) octets += static_cast<char>(i);
    octets += std::string("\x00\xff\x00", 3);
    auto bytes = std::make_shared<TKQBytesMessage>(std::weak_ptr<TKQStompClient>());
    bytes->SetBytes(octets);
    sender->TransmitMessage(bytes, "/queue/" + queue, -1);
    auto gotBytes = std::dynamic_pointer_cast<IBytesMessage>(Receive(*receiver));
    ASSERT_TRUE(gotBytes);
    EXPECT_EQ(octets, gotBytes->GetBytes());

    // A large text too: it goes with its length and still arrives as text.
    std::string large;
    while (large.size() < 64 * 1024) large += "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac plain ASCII, ";
    const std::vector<std::string> texts = {
        "Gr\xc3\xbc\xc3\x9f"
        "e, \xe2\x82\xac 5, \xf0\x9f\x90\x87, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
        std::string("before\0after", 12),
        "",
        large,
    };
    for (const std::string& text : texts) {
        sender->TransmitMessage(Text(text), "/queue/" + queue, -1);
        auto got = std::dynamic_pointer_cast<ITextMessage>(Receive(*receiver));
        ASSERT_TRUE(got);
        EXPECT_EQ(text, got->GetText());
    }
}

TEST_F(RabbitMessages, MapAndObjectBodiesTravelWithTheirTransformation) {
    const std::string queue = UniqueName("msg-transform");
    auto receiver = Subscriber("/queue/" + queue);
    receiver->SetMapTransformationID("map-json");
    receiver->SetObjectTransformationID("obj-json");
    auto sender = Transport();
    sender->SetMapTransformationID("map-json");
    sender->SetObjectTransformationID("obj-json");

    auto map = std::make_shared<TKQMapMessage>(std::weak_ptr<TKQStompClient>());
    map->SetInt("amount", 600);
    map->SetBodyBytes("{\"amount\":600}");
    sender->TransmitMessage(map, "/queue/" + queue, -1);
    IMessagePtr got = Receive(*receiver);
    ASSERT_TRUE(std::dynamic_pointer_cast<IMapMessage>(got));
    EXPECT_TRUE(std::dynamic_pointer_cast<IMapMessage>(got)->GetMapNames().empty());
    EXPECT_EQ("{\"amount\":600}", std::dynamic_pointer_cast<IMessageBodyBytes>(got)->GetBodyBytes());

    auto object = std::make_shared<TKQObjectMessage>(std::weak_ptr<TKQStompClient>());
    object->SetObject(std::make_shared<int>(600));
    object->SetBodyBytes("600");
    sender->TransmitMessage(object, "/queue/" + queue, -1);
    got = Receive(*receiver);
    ASSERT_TRUE(std::dynamic_pointer_cast<IObjectMessage>(got));
    EXPECT_EQ(nullptr, std::dynamic_pointer_cast<IObjectMessage>(got)->GetObject());
    EXPECT_EQ("600", std::dynamic_pointer_cast<IMessageBodyBytes>(got)->GetBodyBytes());
}

// Another client's "timestamp" in milliseconds, as RabbitMQ passes it on, is
// read to the millisecond; one in seconds, as AMQP publishers write it, too.
TEST_F(RabbitMessages, TimestampsOfOtherClientsReadInTheirUnit) {
    const std::string queue = UniqueName("msg-timestamp");
    auto receiver = Subscriber("/queue/" + queue);
    auto sender = Transport();
    const std::pair<const char*, TDateTime> cases[] = {{"1700000000123", 1700000000123},
                                                       {"1700000000", 1700000000000}};
    for (const auto& [header, expected] : cases) {
        SCOPED_TRACE(header);
        sender->Send("/queue/" + queue, "t", {{"timestamp", header}}, false, true, -1);
        IMessagePtr got = Receive(*receiver);
        ASSERT_TRUE(got);
        EXPECT_EQ(expected, got->GetJMSTimestamp());
    }
}

TEST_F(RabbitMessages, ReplyQueueRoundTripsAsTemporaryQueue) {
    const std::string requests = UniqueName("msg-requests");
    auto server = Subscriber("/queue/" + requests);
    auto requester = Transport();

    auto request = Text("ping");
    request->SetJMSReplyTo(std::make_shared<TKQTemporaryQueue>("tmp-0"));
    request->SetJMSCorrelationID("c-1");
    requester->TransmitMessage(request, "/queue/" + requests, -1);

    IMessagePtr got = Receive(*server);
    ASSERT_TRUE(got);
    IDestinationPtr replyTo = got->GetJMSReplyTo();
    ASSERT_TRUE(std::dynamic_pointer_cast<ITemporaryQueue>(replyTo));
    EXPECT_EQ(0u, QueueNameOf(replyTo).rfind("amq.gen", 0)) << QueueNameOf(replyTo);

    auto reply = Text("pong");
    reply->SetJMSCorrelationID(got->GetJMSCorrelationID());
    server->TransmitMessage(reply, server->GetDestinationName(replyTo), -1);

    IMessagePtr answer = Receive(*requester);
    ASSERT_TRUE(std::dynamic_pointer_cast<ITextMessage>(answer));
    EXPECT_EQ("pong", std::dynamic_pointer_cast<ITextMessage>(answer)->GetText());
    EXPECT_EQ("c-1", answer->GetJMSCorrelationID());
    EXPECT_EQ("/temp-queue/tmp-0", std::dynamic_pointer_cast<IMessageSubscription>(answer)->GetSubscriptionID());
    // The reply arrives from the same server-named queue the request named.
    EXPECT_EQ(QueueNameOf(replyTo), QueueNameOf(answer->GetJMSDestination()));
    EXPECT_EQ(server->GetDestinationName(replyTo), requester->GetDestinationName(answer->GetJMSDestination()));
}

TEST_F(RabbitMessages, BadInputFromTheBrokerRaisesAndTheConnectionCarriesOn) {
    const std::string queue = UniqueName("msg-bad");
    auto receiver = Subscriber("/queue/" + queue);
    receiver->SetMapTransformationID("m");
    auto sender = Transport();
    struct Case {
        TStompHeaderList headers;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"content-type", "text/plain"}, {"transformation", "x"}}, "Transformation error: unknown transformation x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        sender->Send("/queue/" + queue, "bad", c.headers, false, false, -1);
        std::string error = "<nothing received>";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (error == "<nothing received>" && std::chrono::steady_clock::now() < deadline) {
            try {
                if (const auto m = std::dynamic_pointer_cast<TKQMessage>(receiver->ReceiveMessageWithin(200)))
                    error = m->GetUndeliverableReason().empty() ? "<a message>" : m->GetUndeliverableReason();
            } catch (const EMQException& e) {
                error = std::string("<raised: ") + e.what() + ">";
            }
        }
        EXPECT_EQ(c.error, error);
    }
    sender->TransmitMessage(Text("fine"), "/queue/" + queue, -1);
    auto got = std::dynamic_pointer_cast<ITextMessage>(Receive(*receiver));
    ASSERT_TRUE(got);
    EXPECT_EQ("fine", got->GetText());

    // A text in another charset arrives too: converted from ISO-8859-1.
    sender->Send("/queue/" + queue, "caf\xe9", {{"content-type", "text/plain;charset=ISO-8859-1"}}, false, false, -1);
    auto latin1 = std::dynamic_pointer_cast<ITextMessage>(Receive(*receiver));
    ASSERT_TRUE(latin1);
    EXPECT_EQ("caf\xc3\xa9", latin1->GetText());

    // A reply-to or priority the library cannot take as it is still arrives.
    sender->Send("/queue/" + queue, "odd", {{"reply-to", "/amq/queue/r"}, {"priority", "200"}}, false, false, -1);
    IMessagePtr odd = Receive(*receiver);
    ASSERT_TRUE(odd);
    EXPECT_EQ("r", QueueNameOf(odd->GetJMSReplyTo()));
    EXPECT_EQ(9, odd->GetJMSPriority());
}

TEST_F(RabbitMessages, ClientIndividualAcknowledgeAndNack) {
    const std::string queue = UniqueName("msg-ack");
    auto sender = Transport();
    for (const char* text : {"one", "two"}) sender->TransmitMessage(Text(text), "/queue/" + queue, -1);

    auto receiver = Transport("?subscribe.receipt=true");
    receiver->Subscribe("/queue/" + queue + "?prefetch-count=1", 2, "sub-ack", "", false);
    IMessagePtr first = Receive(*receiver);
    ASSERT_TRUE(first);
    EXPECT_EQ("one", std::dynamic_pointer_cast<ITextMessage>(first)->GetText());
    first->Nack();  // back to the queue, and delivered again
    IMessagePtr again = Receive(*receiver);
    ASSERT_TRUE(again);
    EXPECT_EQ("one", std::dynamic_pointer_cast<ITextMessage>(again)->GetText());
    EXPECT_TRUE(again->GetJMSRedelivered());
    again->Acknowledge();
    IMessagePtr second = Receive(*receiver);
    ASSERT_TRUE(second);
    EXPECT_EQ("two", std::dynamic_pointer_cast<ITextMessage>(second)->GetText());
    second->Acknowledge();
    EXPECT_EQ(nullptr, receiver->ReceiveMessageWithin(500));
}

}  // namespace
