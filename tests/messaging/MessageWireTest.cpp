// Messages on the wire against the scripted fake broker: the exact SEND,
// ACK, NACK and UNSUBSCRIBE frames, receipts, and messages read back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/messaging/KQBytesMessage.h>
#include <ostrel/messaging/KQMapMessage.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/messaging/KQMQTransportRabbitMQ.h>
#include <ostrel/wire/KQURI.h>
#include "tests/support/ErrorText.h"
#include "tests/support/FakeBrokerFixture.h"
#include "tests/support/MessageText.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::ErrorText;
using namespace ostrel::testing;

namespace {

using THeaders = std::vector<std::pair<std::string, std::string>>;

class MessageWire : public FakeStompBrokerTest {
protected:
    void TearDown() override {
        if (transport) {
            try {
                transport->Disconnect();
            } catch (const std::exception&) {
                // the broker may have closed the connection already
            }
            transport.reset();
        }
        FakeStompBrokerTest::TearDown();
    }

    void Connect(const std::string& query = "") {
        transport = std::make_shared<TKQMQTransportRabbitMQ>();
        transport->SetURI(CreateURI(Broker.GetUrl() + query, 61613));
        transport->Connect();
    }

    // The frames of one command, once at least count of them arrived.
    std::vector<TFakeFrame> Sent(std::string_view command, size_t count = 1) {
        EXPECT_TRUE(Broker.WaitForFrame(command, count));
        return Broker.FramesOf(command);
    }

    void Deliver(THeaders headers, std::string body = "payload") {
        Broker.Connection(0)->Send(TFakeFrame("MESSAGE", std::move(headers), std::move(body)));
    }

    static std::shared_ptr<TKQTextMessage> Text(const std::string& text) {
        auto m = std::make_shared<TKQTextMessage>(std::weak_ptr<TKQStompClient>());
        m->SetText(text);
        return m;
    }

    std::shared_ptr<TKQMQTransportRabbitMQ> transport;
};

TEST_F(MessageWire, PersistentTextMessageWaitsForItsReceipt) {
    std::atomic<bool> receiptSent{false};
    Broker.OnFrame([&](TFakeConnection& c, const TFakeFrame& f) {
        if (f.Command != "SEND") return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        receiptSent = true;
        c.Send(TFakeFrame("RECEIPT", {{"receipt-id", f.Header("receipt")}}));
        return true;
    });
    Connect();
    auto m = Text("hello");
    m->SetJMSDeliveryMode(TDeliveryMode::Persistent);
    transport->TransmitMessage(m, "/queue/orders", -1);
    EXPECT_TRUE(receiptSent);

    const TFakeFrame send = Sent("SEND").at(0);
    EXPECT_EQ((std::vector<std::string>{"destination", "content-length", "persistent", "content-type", "receipt"}),
              send.HeaderNames());
    EXPECT_EQ("/queue/orders", send.Header("destination"));
    EXPECT_EQ("true", send.Header("persistent"));
    EXPECT_EQ("text/plain", send.Header("content-type"));
    EXPECT_EQ(0u, send.Header("receipt").rfind("send.receipt.id.0.", 0)) << send.Header("receipt");
    EXPECT_EQ("hello", send.Body);
}

TEST_F(MessageWire, PersistentSendFailsWhenNoReceiptComes) {
    Broker.SetAnswerReceipts(false);
    Connect("?send.receipt.timeout=300");
    auto m = Text("lost?");
    m->SetJMSDeliveryMode(TDeliveryMode::Persistent);
    EXPECT_EQ("ReadOneMessage: received no data.",
              ErrorText<EMQException>([&] { transport->TransmitMessage(m, "/queue/orders", -1); }));
}

// With RabbitMQ's rules every SEND carries its length: the broker finds the
// body's end without scanning it, delivers every MESSAGE with a length and
// tells text from bytes by "content-type". With ActiveMQ's, which makes a
// SEND with a length a bytes message, only bytes and a text holding a NUL do.
TEST_F(MessageWire, SendFramesByKind) {
    const std::string nul("a\0b", 3);
    const std::string binary("\x00\xff\x0a", 3);
    const std::string text = "gr\xc3\xbc\xc3\x9f";
    struct Case {
        IMessagePtr (*make)();
        std::string body;
        THeaders rabbitmq;
        THeaders activemq;
    };
    const std::vector<Case> cases = {
        {[]() -> IMessagePtr {
             auto bytes = std::make_shared<TKQBytesMessage>(std::weak_ptr<TKQStompClient>());
             bytes->SetBytes(std::string("\x00\xff\x0a", 3));
             return bytes;
         },
         binary,
         {{"destination", "/queue/b"}, {"content-length", "3"}, {"content-type", "application/octet-stream"}},
         {{"destination", "/queue/b"}, {"content-length", "3"}, {"content-type", "application/octet-stream"}}},
        {[]() -> IMessagePtr {
             auto map = std::make_shared<TKQMapMessage>(std::weak_ptr<TKQStompClient>());
             map->SetInt("amount", 600);
             return map;
         },
         "",
         {{"destination", "/queue/b"},
          {"content-length", "0"},
          {"content-type", "text/plain"},
          {"transformation", "map-json"}},
         {{"destination", "/queue/b"}, {"content-type", "text/plain"}, {"transformation", "map-json"}}},
        // A text holding a NUL octet carries its length, so the NUL does not end the frame.
        {[]() -> IMessagePtr { return Text(std::string("a\0b", 3)); },
         nul,
         {{"destination", "/queue/b"}, {"content-length", "3"}, {"content-type", "text/plain"}},
         {{"destination", "/queue/b"}, {"content-length", "3"}, {"content-type", "text/plain"}}},
        {[]() -> IMessagePtr { return Text("gr\xc3\xbc\xc3\x9f"); },
         text,
         {{"destination", "/queue/b"}, {"content-length", "6"}, {"content-type", "text/plain"}},
         {{"destination", "/queue/b"}, {"content-type", "text/plain"}}},
    };
    size_t sent = 0;
    for (const bool activemq : {false, true}) {
        Connect(activemq ? "?broker=activemq" : "");
        transport->SetMapTransformationID("map-json");
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(activemq ? "ActiveMQ " : "RabbitMQ ") + std::to_string(i));
            transport->TransmitMessage(cases[i].make(), "/queue/b", -1);
            const TFakeFrame send = Sent("SEND", sent + 1).at(sent);
            ++sent;
            EXPECT_EQ(activemq ? cases[i].activemq : cases[i].rabbitmq, send.Headers);
            EXPECT_EQ(cases[i].body, send.Body);
        }
        transport->Disconnect();
    }
    EXPECT_TRUE(Broker.Errors().empty());
}

TEST_F(MessageWire, RefusedSendsWriteNothing) {
    Connect();
    auto reserved = Text("x");
    reserved->SetStringProperty("priority", "1");
    struct Case {
        IMessagePtr message;
        std::string destination;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Text("x"), "/queue/a?x-queue-type=stream", "Destination must not contain parameters"},
        {reserved, "/queue/a", "priority is a reserved property name"},
        {std::make_shared<TKQMessage>(std::weak_ptr<TKQStompClient>()), "/queue/a", "Unsupported Message Type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(c.error, ErrorText<EMQException>([&] { transport->TransmitMessage(c.message, c.destination, -1); }));
    }
    // A "?" without "=" is no parameter list.
    transport->TransmitMessage(Text("ok"), "/queue/why?", -1);
    EXPECT_EQ("/queue/why?", Sent("SEND").at(0).Header("destination"));
    EXPECT_EQ(1u, Broker.FramesOf("SEND").size());
}

struct AckCase {
    const char* version;  // of the broker's CONNECTED; "" sends none (STOMP 1.0)
    THeaders ack;
    THeaders nack;  // empty: NACK is refused at this level
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << "version \"" << c.version << "\""; }

class MessageAck : public MessageWire, public ::testing::WithParamInterface<AckCase> {};

TEST_P(MessageAck, AcknowledgeAndNackNameTheMessageAsTheLevelWants) {
    Broker.SetVersion(std::string(GetParam().version));
    Connect();
    Deliver({{"destination", "/queue/q"}, {"subscription", "sub-1"}, {"message-id", "mid-1"}, {"ack", "ack-1"}});
    IMessagePtr m = transport->ReceiveMessageWithin(5000);
    ASSERT_NE(nullptr, m);
    std::dynamic_pointer_cast<IMessageNackHeaders>(m)->SetNackHeaders({"x-reason=test"});

    m->Acknowledge();
    EXPECT_EQ(GetParam().ack, Sent("ACK").at(0).Headers);
    if (GetParam().nack.empty()) {
        EXPECT_EQ("STOMP 1.1 support is required for this operation.", ErrorText<EKQStompError>([&] { m->Nack(); }));
    } else {
        m->Nack();
        EXPECT_EQ(GetParam().nack, Sent("NACK").at(0).Headers);
    }

    // Inside a transaction both name it last.
    std::dynamic_pointer_cast<IMessageTransaction>(m)->SetTransactionID("tx-1");
    m->Acknowledge();
    THeaders ackInTransaction = GetParam().ack;
    ackInTransaction.emplace_back("transaction", "tx-1");
    EXPECT_EQ(ackInTransaction, Sent("ACK", 2).at(1).Headers);
    if (GetParam().nack.empty()) {
        transport->Disconnect();
        ASSERT_TRUE(Broker.WaitForFrame("DISCONNECT"));
        EXPECT_TRUE(Broker.FramesOf("NACK").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, MessageAck,
    ::testing::Values(AckCase{"", {{"message-id", "mid-1"}}, {}},
                      AckCase{"1.1",
                              {{"message-id", "mid-1"}, {"subscription", "sub-1"}},
                              {{"message-id", "mid-1"}, {"subscription", "sub-1"}, {"x-reason", "test"}}},
                      AckCase{"1.2", {{"id", "ack-1"}}, {{"id", "ack-1"}, {"x-reason", "test"}}}),
    [](const auto& info) {
        const std::string version = info.param.version;
        return version.empty() ? std::string("Stomp10") : "Stomp1" + version.substr(2);
    });

TEST_F(MessageWire, AcknowledgeAfterTheConnectionIsGone) {
    Connect();
    Deliver({{"destination", "/queue/q"}, {"subscription", "s"}, {"message-id", "m"}, {"ack", "a"}});
    IMessagePtr m = transport->ReceiveMessageWithin(5000);
    ASSERT_NE(nullptr, m);
    transport->Disconnect();
    EXPECT_EQ("The message arrived on a connection to the broker that is closed: it cannot be acknowledged",
              ErrorText<EIllegalStateException>([&] { m->Acknowledge(); }));
    transport.reset();
    EXPECT_EQ("The connection of this message no longer exists",
              ErrorText<EIllegalStateException>([&] { m->Acknowledge(); }));
}

// A session that the broker ended: after its ERROR, acknowledging raises that
// ERROR; after a lost socket, the closed-state error that says the broker
// delivers the message again.
TEST_F(MessageWire, AcknowledgeAfterTheBrokerEndedTheSession) {
    const char* const lost =
        "The message arrived on a connection to the broker that was lost since: it cannot be acknowledged, and the "
        "broker delivers it again";
    for (const bool withError : {true, false}) {
        SCOPED_TRACE(withError ? "ERROR" : "socket closed");
        const size_t index = Broker.ConnectionCount();
        Connect();
        Broker.Connection(index)->Send(TFakeFrame(
            "MESSAGE", {{"destination", "/queue/q"}, {"subscription", "s"}, {"message-id", "m"}, {"ack", "a"}}, "x"));
        IMessagePtr m = transport->ReceiveMessageWithin(5000);
        ASSERT_NE(nullptr, m);
        if (withError) Broker.Connection(index)->Send(TFakeFrame("ERROR", {{"message", "refused"}}));
        Broker.Connection(index)->Close();
        EXPECT_THROW(transport->ReceiveMessageWithin(5000), EMQException);
        if (withError) {
            EXPECT_EQ("refused", ErrorText<EKQStompServerErrorMessage>([&] { m->Acknowledge(); }));
            EXPECT_EQ("refused", ErrorText<EKQStompServerErrorMessage>([&] { m->Nack(); }));
        } else {
            EXPECT_EQ(lost, ErrorText<EIllegalStateException>([&] { m->Acknowledge(); }));
            EXPECT_EQ(lost, ErrorText<EIllegalStateException>([&] { m->Nack(); }));
        }
        EXPECT_EQ(0u, Broker.FramesOf("ACK").size() + Broker.FramesOf("NACK").size());
    }
}

TEST_F(MessageWire, SynchronousReceives) {
    Connect();
    std::vector<IMessagePtr> handled;
    transport->SetMessageHandler([&](const IMessagePtr& m) { handled.push_back(m); });

    EXPECT_EQ(nullptr, transport->PollMessage());
    EXPECT_EQ(nullptr, transport->ReceiveMessageWithin(100));

    Deliver({{"destination", "/queue/q"}, {"message-id", "1"}, {"content-type", "text/plain"}}, "first");
    IMessagePtr first = transport->ReceiveMessage();
    ASSERT_TRUE(std::dynamic_pointer_cast<ITextMessage>(first));
    EXPECT_EQ("first", std::dynamic_pointer_cast<ITextMessage>(first)->GetText());

    // A frame that is no MESSAGE yields none.
    Broker.Connection(0)->Send(TFakeFrame("RECEIPT", {{"receipt-id", "r-1"}}));
    EXPECT_EQ(nullptr, transport->ReceiveMessageWithin(5000));

    Deliver({{"destination", "/queue/q"}, {"message-id", "2"}}, std::string("\x00\x01", 2));
    IMessagePtr second;
    for (int i = 0; i < 500 && !second; ++i) {
        second = transport->PollMessage();
        if (!second) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::dynamic_pointer_cast<IBytesMessage>(second));
    EXPECT_EQ(std::string("\x00\x01", 2), std::dynamic_pointer_cast<IBytesMessage>(second)->GetBytes());
    EXPECT_EQ((std::vector<IMessagePtr>{first, second}), handled);
}

// The broker's rules, from the CONNECTED "server" or forced by the "broker"
// option, at STOMP 1.0: ActiveMQ's headers go and come literally and a time
// to live goes as the absolute "expires"; RabbitMQ's are escaped and the time
// to live goes as "expiration".
TEST_F(MessageWire, BrokerRulesFromTheServerOrTheOption) {
    const struct {
        const char* Server;
        const char* Option;
        bool ActiveMQ;
    } cases[] = {{"ActiveMQ/5.17.2", "", true},
                 {"RabbitMQ/3.10.8", "&broker=activemq", true},
                 {"ActiveMQ/5.17.2", "&broker=rabbitmq", false},
                 {"RabbitMQ/3.10.8", "&broker=auto", false},
                 {"", "", false}};
    Broker.SetVersion("");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Server) + c.Option);
        Broker.SetServer(c.Server);
        Connect(std::string("?connect.accept-version=1.0") + c.Option);
        EXPECT_EQ(c.ActiveMQ ? "ActiveMQ" : "RabbitMQ", std::string(transport->GetBrokerRules().Name()));

        auto m = Text("body");
        m->SetStringProperty("k", "v:w\\x");
        m->SetTimeToLive(300);
        const size_t sends = Broker.FramesOf("SEND").size();
        const int64_t before = NowUtcMs();
        transport->TransmitMessage(m, "/queue/a", -1);
        const TFakeFrame send = Sent("SEND", sends + 1).back();
        const int64_t after = NowUtcMs();
        if (c.ActiveMQ) {
            EXPECT_NE(std::string::npos, send.Raw.find("\nk:v:w\\x\n")) << send.Raw;
            EXPECT_FALSE(send.HasHeader("expiration"));
            const int64_t expires = StrToInt64Def(send.Header("expires"), 0);
            EXPECT_GE(expires, before + 300);
            EXPECT_LE(expires, after + 300);
        } else {
            EXPECT_NE(std::string::npos, send.Raw.find("\nk:v\\cw\\\\x\n")) << send.Raw;
            EXPECT_EQ("300", send.Header("expiration"));
            EXPECT_FALSE(send.HasHeader("expires"));
        }

        // What the broker writes, as it writes it.
        const std::string raw = c.ActiveMQ ? "MESSAGE\nsubscription:s\nmessage-id:ID:vm-1:2:3\ndestination:/queue/a\n"
                                             "expires:4102444800000\nk:a\\b:c\n\nbody"
                                           : "MESSAGE\nsubscription:s\nmessage-id:ID\\cvm-1\\c2\ndestination:/queue/a\n"
                                             "expiration:60000\nk:a\\\\b\\cc\n\nbody";
        Broker.Connection(Broker.ConnectionCount() - 1)->SendRaw(raw + std::string(1, '\0'));
        const IMessagePtr received = transport->ReceiveMessageWithin(5000);
        ASSERT_NE(nullptr, received);
        EXPECT_EQ(c.ActiveMQ ? "ID:vm-1:2:3" : "ID:vm-1:2", received->GetJMSMessageID());
        EXPECT_EQ("a\\b:c", received->GetStringProperty("k"));
        if (c.ActiveMQ) {
            EXPECT_EQ(4102444800000, received->GetJMSExpiration());
        } else {
            EXPECT_GE(received->GetJMSExpiration(), before + 60000);
        }
        // Without content-type: ActiveMQ's text message when it has no
        // content-length, octets otherwise (and always with RabbitMQ's rules).
        if (c.ActiveMQ) {
            EXPECT_EQ("body", TextOf(received));
        } else {
            ASSERT_TRUE(std::dynamic_pointer_cast<IBytesMessage>(received));
        }
        Broker.Connection(Broker.ConnectionCount() - 1)
            ->SendRaw("MESSAGE\nsubscription:s\nmessage-id:m2\ndestination:/queue/a\ncontent-length:4\n\nbody" +
                      std::string(1, '\0'));
        const auto bytes = std::dynamic_pointer_cast<IBytesMessage>(transport->ReceiveMessageWithin(5000));
        ASSERT_NE(nullptr, bytes);
        EXPECT_EQ("body", bytes->GetBytes());
        transport->Disconnect();
        transport.reset();
    }
    EXPECT_TRUE(Broker.Errors().empty());
}

TEST_F(MessageWire, UnknownBrokerOptionIsRefused) {
    const std::string error = ErrorText<EMQException>([&] { Connect("?broker=kafka"); });
    EXPECT_NE(std::string::npos, error.find("kafka")) << error;
    EXPECT_NE(std::string::npos, error.find("rabbitmq, activemq or auto")) << error;
}

TEST_F(MessageWire, ReceiveThreadDeliversMessagesThatAcknowledgeThemselves) {
    Connect();
    std::atomic<int> handled{0};
    transport->SetMessageHandler([&](const IMessagePtr& m) {
        m->Acknowledge();
        ++handled;
    });
    transport->GetCommAdapter()->SetDispatchOnReceiveThread(true);
    transport->GetCommAdapter()->StartReceiveThread();
    for (const char* id : {"a-1", "a-2", "a-3"})
        Deliver({{"destination", "/queue/q"}, {"subscription", "s"}, {"message-id", id}, {"ack", id}});
    const std::vector<TFakeFrame> acks = Sent("ACK", 3);
    ASSERT_EQ(3u, acks.size());
    for (size_t i = 0; i < acks.size(); ++i) EXPECT_EQ("a-" + std::to_string(i + 1), acks[i].Header("id"));
    // The ACK is on the wire before Acknowledge lets go of the transport it
    // locked; a reset before that would leave the last reference, and the
    // transport's destruction, to the receive thread itself.
    EXPECT_TRUE(WaitUntil([&] { return handled.load() == 3; }));
    EXPECT_EQ(3, handled.load());
    // Destroying the transport ends its receive thread first.
    transport.reset();
}

TEST_F(MessageWire, BadMessageFromTheBrokerIsMarkedAndTheConnectionCarriesOn) {
    Connect();
    transport->SetObjectTransformationID("o");
    const std::vector<std::pair<THeaders, std::string>> bad = {
        {{{"destination", "/queue/q"}, {"content-type", "text/plain"}, {"transformation", "x"}},
         "Transformation error: unknown transformation x"},
    };
    for (const auto& [headers, error] : bad) {
        SCOPED_TRACE(error);
        Deliver(headers);
        const auto m = std::dynamic_pointer_cast<TKQMessage>(transport->ReceiveMessageWithin(5000));
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(error, m->GetUndeliverableReason());
    }
    Deliver({{"destination", "/queue/q"}, {"content-type", "text/plain"}, {"transformation", "o"}}, "{}");
    EXPECT_TRUE(std::dynamic_pointer_cast<IObjectMessage>(transport->ReceiveMessageWithin(5000)));
}

TEST_F(MessageWire, UnsubscribeFrames) {
    Connect("?unsubscribe.receipt=true");
    transport->Unsubscribe("/temp-queue/q1");
    transport->Unsubscribe("sub-2");
    transport->UnsubscribeDurable("/topic/prices", "durable-1");
    const std::vector<TFakeFrame> frames = Sent("UNSUBSCRIBE", 2);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ((std::vector<std::string>{"id", "receipt"}), frames[0].HeaderNames());
    EXPECT_EQ("sub-2", frames[0].Header("id"));
    EXPECT_EQ((std::vector<std::string>{"id", "persistent", "auto-delete", "receipt"}), frames[1].HeaderNames());
    EXPECT_EQ("durable-1", frames[1].Header("id"));
    EXPECT_EQ("true", frames[1].Header("persistent"));
    EXPECT_EQ("false", frames[1].Header("auto-delete"));
    EXPECT_EQ(0u, frames[1].Header("receipt").rfind("unsubscribe.receipt.id.", 0));
}

// RabbitMQ closes the connection when a stream consumer cannot start: stream
// subscriptions and their ends wait for receipts. Every other subscription
// waits for its own receipt (a topic keeps nothing for a binding not yet
// made), unless subscribe.receipt=false; its end waits only when asked to.
TEST_F(MessageWire, SubscriptionsWaitForTheirReceiptsAndStreamsTheirEndsToo) {
    for (const char* query : {"", "?subscribe.receipt=false"}) {
        SCOPED_TRACE(query);
        const bool waits = *query == '\0';
        Connect(query);
        const size_t before = Broker.FramesOf("SUBSCRIBE").size();
        const size_t unsubscribedBefore = Broker.FramesOf("UNSUBSCRIBE").size();
        transport->Subscribe("/queue/events?x-queue-type=stream&x-stream-offset=first", 2, "s1", "", false);
        transport->Subscribe("/queue/work?x-queue-type=quorum", 2, "s2", "", false);
        transport->Subscribe("/topic/news", 0, "s3", "", false);
        transport->Unsubscribe("s3");
        transport->Unsubscribe("s2");
        transport->Unsubscribe("s1");
        const std::vector<TFakeFrame> subscribes = Sent("SUBSCRIBE", before + 3);
        const std::vector<TFakeFrame> unsubscribes = Sent("UNSUBSCRIBE", unsubscribedBefore + 3);
        ASSERT_EQ(before + 3, subscribes.size());
        ASSERT_EQ(unsubscribedBefore + 3, unsubscribes.size());
        EXPECT_EQ(0u, subscribes[before].Header("receipt").rfind("subscribe.receipt.id.", 0));
        for (size_t i : {before + 1, before + 2}) {
            EXPECT_EQ(waits, subscribes[i].HasHeader("receipt")) << subscribes[i].Header("destination");
            if (waits) {
                EXPECT_EQ(0u, subscribes[i].Header("receipt").rfind("subscribe.receipt.id.", 0));
            }
        }
        EXPECT_FALSE(unsubscribes[unsubscribedBefore].HasHeader("receipt"));
        EXPECT_FALSE(unsubscribes[unsubscribedBefore + 1].HasHeader("receipt"));
        EXPECT_EQ(0u, unsubscribes[unsubscribedBefore + 2].Header("receipt").rfind("unsubscribe.receipt.id.", 0));
        EXPECT_EQ(unsubscribes[unsubscribedBefore + 2].Header("receipt"), transport->GetReceivedReceiptID());
    }
}

}  // namespace
