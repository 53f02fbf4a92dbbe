// The messaging-client event broker against the scripted fake STOMP broker:
// the frames it writes, and what its listener makes of the messages played
// back. Also the stream-name check and the failover limit it relies on.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/BrokerAdapter.h"
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/ErrorText.h"
#include "tests/support/FakeBrokerFixture.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/WaitUntil.h"

using namespace tallivar;
using ostrel::testing::ErrorText;
using ostrel::testing::TFakeFrame;
using RecordingSink = ostrel::testing::TRecordingSink;
using ostrel::testing::WaitUntil;

namespace {

TEST(StreamName, NamesTheBrokerCanHoldOnly) {
    for (const char* good : {"account-42", "a.b_c:d", "ärger", "x", "AMQ.upper", "xamq.test"})
        EXPECT_NO_THROW(CheckStreamName(good)) << good;
    const std::string allowed =
        "is not allowed: use 1 to 233 bytes without \"/\", \"?\", \"&\", \"%\" or control characters";
    const std::vector<std::string> bads = {"account-42?x-queue-type=classic",
                                           "a&b",
                                           "a/b",
                                           "a%2Fb",
                                           "100%",
                                           "",
                                           "tab\there",
                                           std::string(234, 'n'),
                                           "\xC3\xA4" + std::string(232, 'n')};
    for (const std::string& bad : bads) {
        SCOPED_TRACE(bad);
        EXPECT_EQ("Stream name \"" + bad + "\" " + allowed, ErrorText<std::exception>([&] { CheckStreamName(bad); }));
    }
    EXPECT_NO_THROW(CheckStreamName(std::string(233, 'n')));
    EXPECT_NO_THROW(CheckStreamName("\xC3\xA4" + std::string(231, 'n')));
    EXPECT_EQ("Stream name \"amq.test\" is not allowed: names beginning with \"amq.\" are reserved by the broker",
              ErrorText<std::exception>([] { CheckStreamName("amq.test"); }));
}

TEST(FailoverLimit, ComesFirstUnlessTheURLSetsFewerRetries) {
    struct Case {
        const char* url;
        const char* limited;
    };
    const Case cases[] = {
        {"stomp://127.0.0.1:61613", "stomp://127.0.0.1:61613"},
        {"failover:(stomp://a,stomp://b)", "failover:(stomp://a,stomp://b)?maxReconnectAttempts=5"},
        {"failover:(stomp://a)?", "failover:(stomp://a)?maxReconnectAttempts=5"},
        {"FAILOVER:(stomp://a)?randomize=false", "FAILOVER:(stomp://a)?maxReconnectAttempts=5&randomize=false"},
        {"failover:(stomp://a)?maxReconnectAttempts=-1",
         "failover:(stomp://a)?maxReconnectAttempts=5&maxReconnectAttempts=-1"},
        {"failover:(stomp://a)?MAXRECONNECTATTEMPTS=9&randomize=false",
         "failover:(stomp://a)?maxReconnectAttempts=5&MAXRECONNECTATTEMPTS=9&randomize=false"},
        {"failover:(stomp://a)?maxReconnectAttempts=x",
         "failover:(stomp://a)?maxReconnectAttempts=5&maxReconnectAttempts=x"},
        {"failover:(stomp://a)?maxReconnectAttempts=2", "failover:(stomp://a)?maxReconnectAttempts=2"},
        {"failover:(stomp://a)?maxReconnectAttempts=0", "failover:(stomp://a)?maxReconnectAttempts=0"},
        {"failover:(stomp://a", "failover:(stomp://a"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.limited, LimitFailoverRetries(c.url, 5)) << c.url;
}

TEST(Recovery, IsAskedForUnlessTheURLNamesIt) {
    struct Case {
        const char* url;
        const char* recovering;
    };
    const Case cases[] = {
        {"stomp://127.0.0.1:61613", "stomp://127.0.0.1:61613?recovery=true"},
        {"stomp://[::1]:61613?send.window=10", "stomp://[::1]:61613?send.window=10&recovery=true"},
        {"stomp://h?", "stomp://h?recovery=true"},
        {"stomp://h?a=1&", "stomp://h?a=1&recovery=true"},
        {"stomp://h?recovery=false", "stomp://h?recovery=false"},
        {"stomp://h?a=1&recovery=true", "stomp://h?a=1&recovery=true"},
        // A plain URL's option names are read as written.
        {"stomp://h?RECOVERY=false", "stomp://h?RECOVERY=false&recovery=true"},
        {"failover:(stomp://a,stomp://b)", "failover:(stomp://a,stomp://b)?recovery=true"},
        {"failover:(stomp://a)?", "failover:(stomp://a)?recovery=true"},
        {"Failover:(stomp://a)?randomize=false", "Failover:(stomp://a)?randomize=false&recovery=true"},
        {"failover:(stomp://a)?Recovery=false", "failover:(stomp://a)?Recovery=false"},
        {"failover:(stomp://a?recovery=false,stomp://b)", "failover:(stomp://a?recovery=false,stomp://b)"},
        {"failover:(stomp://a", "failover:(stomp://a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.recovering, WithRecovery(c.url)) << c.url;
}

class OstrelEventBrokerFakeTest : public ostrel::testing::FakeStompBrokerTest {
protected:
    void SetUp() override {
        FakeStompBrokerTest::SetUp();
        broker = std::make_unique<TOstrelEventBroker>(
            std::make_shared<ostrel::TKQConnectionFactory>("guest", "not-the-password", Broker.GetUrl()));
    }
    void TearDown() override {
        broker.reset();
        FakeStompBrokerTest::TearDown();
    }
    // Subscribes from first and returns the SUBSCRIBE frame it wrote.
    TFakeFrame SubscribeFirst() {
        subscription = broker->Subscribe(FirstStartText, sink);
        EXPECT_TRUE(Broker.WaitForFrame("SUBSCRIBE"));
        return Broker.FramesOf("SUBSCRIBE").back();
    }
    void Play(const TFakeFrame& subscribe, std::vector<std::pair<std::string, std::string>> headers,
              const std::string& body, bool withLength = true) {
        headers.emplace_back("subscription", subscribe.Header("id"));
        headers.emplace_back("destination", subscribe.Header("destination"));
        Broker.Connection(static_cast<size_t>(subscribe.Connection))
            ->Send(TFakeFrame("MESSAGE", std::move(headers), body), withLength);
    }

    std::unique_ptr<TOstrelEventBroker> broker;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<IEventSubscription> subscription;
};

TEST_F(OstrelEventBrokerFakeTest, ConnectOpensBothConnectionsAndSubscribeSendsTheStreamHeaders) {
    broker->Connect("account-42");
    // The consumer connection too: a subscription opens none of its own.
    EXPECT_EQ(2u, Broker.FramesOf("CONNECT").size());

    struct Case {
        std::string start;
        const char* offset;
    };
    for (const Case& c : {Case{FirstStartText, "first"}, Case{OffsetStartText(7), "offset=7"}}) {
        SCOPED_TRACE(c.start);
        auto sub = broker->Subscribe(c.start, sink);
        const TFakeFrame subscribe = Broker.FramesOf("SUBSCRIBE").back();
        EXPECT_EQ("/queue/account-42", subscribe.Header("destination"));
        EXPECT_EQ("stream", subscribe.Header("x-queue-type"));
        EXPECT_EQ(c.offset, subscribe.Header("x-stream-offset"));
        EXPECT_EQ("10", subscribe.Header("prefetch-count"));
        EXPECT_EQ("client-individual", subscribe.Header("ack"));
        sub->Close();
    }
    EXPECT_EQ(2u, Broker.ConnectionCount());
    EXPECT_EQ(2u, Broker.FramesOf("CONNECT").size());
}

TEST_F(OstrelEventBrokerFakeTest, PublishSendsATextMessageWithTheQueueType) {
    broker->Connect("account-42");
    broker->Publish("type=deposit;amount=200");
    ASSERT_TRUE(Broker.WaitForFrame("SEND"));
    const TFakeFrame send = Broker.FramesOf("SEND").back();
    EXPECT_EQ("/queue/account-42", send.Header("destination"));
    EXPECT_EQ("stream", send.Header("x-queue-type"));
    EXPECT_EQ("type=deposit;amount=200", send.Body);
}

TEST_F(OstrelEventBrokerFakeTest, BadStreamNamesAreRefusedBeforeAnythingConnects) {
    for (const char* name : {"account-42?x-queue-type=classic", "a&b"}) {
        EXPECT_NE(std::string::npos, ErrorText<std::exception>([&] { broker->Connect(name); }).find("is not allowed"))
            << name;
        EXPECT_EQ("Not connected", ErrorText<std::exception>([&] { broker->Publish("type=deposit;amount=1"); }));
    }
    EXPECT_EQ(0u, Broker.ConnectionCount());
}

// Every message becomes one sink call and one ACK, whatever is wrong with it.
TEST_F(OstrelEventBrokerFakeTest, EveryMessageReachesTheSinkAndIsAcknowledged) {
    broker->Connect("account-42");
    const TFakeFrame subscribe = SubscribeFirst();
    const std::pair<std::string, std::string> text = {"content-type", "text/plain"};
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool withLength;
        std::string call;
    };
    const std::vector<Case> cases = {
        {{text, {"x-stream-offset", "12"}}, "type=withdraw;amount=80", true, "event 12 type=withdraw;amount=80"},
        // What most other clients send: a length and no type, read as a bytes message.
        {{{"x-stream-offset", "13"}}, "type=deposit;amount=50", true, "event 13 type=deposit;amount=50"},
        {{{"x-stream-offset", "14"}}, "caf\xc3\xa9", true, "event 14 caf\xc3\xa9"},
        {{{"x-stream-offset", "15"}},
         std::string("\xff\xfe\0x", 4),
         true,
         "skipped 15 The message body is not UTF-8 text"},
        {{text}, "type=deposit;amount=1", true, "error '''' is not a valid integer value"},
        {{text, {"x-stream-offset", "x1"}}, "type=deposit;amount=1", true, "error ''x1'' is not a valid integer value"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto headers = cases[i].headers;
        headers.emplace_back("message-id", "m" + std::to_string(i));
        headers.emplace_back("ack", "a" + std::to_string(i));
        Play(subscribe, headers, cases[i].body, cases[i].withLength);
    }
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() >= cases.size(); })) << testing::PrintToString(sink->Calls());
    ASSERT_TRUE(Broker.WaitForFrame("ACK", cases.size()));
    const auto calls = sink->Calls();
    const auto acks = Broker.FramesOf("ACK");
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].call, calls.at(i)) << i;
        EXPECT_EQ("a" + std::to_string(i), acks.at(i).Header("id"));
    }
}

TEST_F(OstrelEventBrokerFakeTest, AFailingAcknowledgementReachesTheSink) {
    broker->Connect("account-42");
    const TFakeFrame subscribe = SubscribeFirst();
    // No "ack" header: at STOMP 1.2 the message cannot be acknowledged.
    Play(subscribe, {{"content-type", "text/plain"}, {"x-stream-offset", "3"}, {"message-id", "m"}},
         "type=deposit;amount=1");
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() >= 2; }));
    const auto calls = sink->Calls();
    EXPECT_EQ("event 3 type=deposit;amount=1", calls[0]);
    EXPECT_EQ(0u, calls[1].rfind("error ", 0)) << calls[1];
}

// Records the broker's reports, in order.
class RecordingObserver : public IBrokerObserver {
public:
    void OnPublishFailed(const std::string& text) override { Add("send failed: " + text); }
    void OnConnectionLost(const std::string& /*text*/, bool recovering) override {
        Add(recovering ? "lost, recovering" : "lost");
    }
    void OnConnectionRecovered() override { Add("recovered"); }
    std::vector<std::string> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    void Add(std::string report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
};

TEST_F(OstrelEventBrokerFakeTest, ALostConnectionIsReportedOnceAndSoIsItsRecovery) {
    broker = std::make_unique<TOstrelEventBroker>(
        std::make_shared<ostrel::TKQConnectionFactory>("guest", "not-the-password", WithRecovery(Broker.GetUrl())));
    auto observer = std::make_shared<RecordingObserver>();
    broker->SetObserver(observer);
    broker->Connect("account-42");
    SubscribeFirst();
    ASSERT_EQ(2u, Broker.ConnectionCount());

    // Both connections drop; the broker takes no new one until the test says so.
    Broker.SetAnswerConnect(false);
    Broker.Connection(0)->Close();
    Broker.Connection(1)->Close();
    ASSERT_TRUE(WaitUntil([&] { return !observer->Reports().empty(); }));
    // Once each connection knows of its loss, a click neither waits nor sends.
    // (The idle producer's connection learns of it from a send, which fails.)
    const auto refused = [](const std::function<void()>& call) {
        return WaitUntil([&] { return ErrorText<std::exception>(call) == "Connection lost; reconnecting"; });
    };
    EXPECT_TRUE(refused([&] { broker->Publish("type=deposit;amount=2"); }));
    EXPECT_TRUE(refused([&] { broker->Subscribe("first", sink); }));
    const auto states = [&] {
        std::vector<std::string> reports = observer->Reports();
        std::erase_if(reports, [](const std::string& r) { return r.rfind("send failed: ", 0) == 0; });
        return reports;
    };
    EXPECT_EQ(std::vector<std::string>{"lost, recovering"}, states());

    Broker.SetAnswerConnect(true);
    ASSERT_TRUE(WaitUntil([&] { return states().size() >= 2; }, std::chrono::seconds(60)))
        << testing::PrintToString(observer->Reports());
    EXPECT_EQ((std::vector<std::string>{"lost, recovering", "recovered"}), states());
    // The stream subscription is made again, and publishing goes on.
    EXPECT_TRUE(Broker.WaitForFrame("SUBSCRIBE", 2));
    broker->Publish("type=deposit;amount=3");
    ASSERT_TRUE(Broker.WaitForFrame("SEND"));
    EXPECT_EQ("type=deposit;amount=3", Broker.FramesOf("SEND").back().Body);
}

}  // namespace
