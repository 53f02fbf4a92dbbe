// The STOMP client against the scripted fake broker: CONNECT, options,
// heart-beat negotiation, ERROR and receipt handling, DISCONNECT, failover.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQTcpClient.h>
#include "tests/stomp/ClientFixture.h"
#include "tests/support/RecordingLogSink.h"

using namespace ostrel;
using namespace ostrel::testing;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// STOMP 1.1 and 1.2 require a host: "/" (RabbitMQ's default virtual host)
// unless connect.host names one.
TEST_F(ClientFixture, ConnectFrameCarriesCredentialsAndOptionsInOrder) {
    struct TCase {
        const char* Name;
        std::string Url;  // "{url}" is the broker's stomp://127.0.0.1:PORT
        std::string Login, Passcode, ClientID;
        THeaders Expected;
    };
    const TCase cases[] = {
        {"credentials",
         "{url}",
         "guest",
         "secret",
         "",
         {{"login", "guest"}, {"passcode", "secret"}, {"accept-version", "1.2"}, {"host", "/"}}},
        {"client id",
         "{url}",
         "guest",
         "secret",
         "c-1",
         {{"login", "guest"}, {"passcode", "secret"}, {"accept-version", "1.2"}, {"host", "/"}, {"client-id", "c-1"}}},
        {"blank client id",
         "{url}",
         "guest",
         "secret",
         "  ",
         {{"login", "guest"}, {"passcode", "secret"}, {"accept-version", "1.2"}, {"host", "/"}}},
        {"empty passcode is still sent",
         "{url}",
         "guest",
         "",
         "",
         {{"login", "guest"}, {"passcode", ""}, {"accept-version", "1.2"}, {"host", "/"}}},
        {"no login, no credentials", "{url}", "", "secret", "", {{"accept-version", "1.2"}, {"host", "/"}}},
        {"user information replaces the login",
         "stomp://alice:pw@{host}",
         "guest",
         "secret",
         "",
         {{"login", "alice"}, {"passcode", "pw"}, {"accept-version", "1.2"}, {"host", "/"}}},
        {"connect options in order, no second accept-version",
         "{url}?connect.heart-beat=10000,20000&connect.accept-version=1.1",
         "guest",
         "secret",
         "",
         {{"login", "guest"},
          {"passcode", "secret"},
          {"heart-beat", "10000,20000"},
          {"accept-version", "1.1"},
          {"host", "/"}}},
        {"host from an option, no second host",
         "{url}?connect.host=vh1",
         "",
         "",
         "",
         {{"host", "vh1"}, {"accept-version", "1.2"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = Broker.FrameCount();
        Make(Expand(c.Url), c.Login, c.Passcode);
        client->SetClientID(c.ClientID);
        client->Connect();
        ASSERT_TRUE(Broker.WaitForFrames(before + 1));
        const TFakeFrame connect = Broker.Frame(before);
        EXPECT_EQ("CONNECT", connect.Command);
        EXPECT_EQ(c.Expected, connect.Headers);
        client->Disconnect();
        ASSERT_TRUE(Broker.WaitForFrames(before + 2));
    }
}

TEST_F(ClientFixture, ConnectedSetsTheProtocolLevelAndSessionFacts) {
    struct TCase {
        std::optional<std::string> Version;  // "" sends no version header
        TStompVersion Level;
    };
    const TCase cases[] = {{"1.2", STOMP_VERSION_1_2},
                           {"1.1", STOMP_VERSION_1_1},
                           {"1.0", STOMP_VERSION_1_0},
                           {"", STOMP_VERSION_1_0},
                           {"2.0", STOMP_VERSION_1_0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Version.value_or("<none>"));
        Broker.SetVersion(c.Version);
        Make("");
        EXPECT_FALSE(client->GetConnected());
        client->Connect();
        EXPECT_TRUE(client->GetConnected());
        EXPECT_TRUE(client->IsConnected());
        EXPECT_EQ(c.Level, client->GetCommAdapter()->GetStompVersion());
        EXPECT_EQ("RabbitMQ/3.10.8", client->GetServerName());
        EXPECT_THAT(client->GetSessionID(), MatchesRegex("session-[0-9]+"));
        client->Disconnect();
        EXPECT_FALSE(client->GetConnected());
        EXPECT_EQ("", client->GetSessionID());
    }
}

// Without broker rules of its own the client reads STOMP 1.0 headers as they
// are written: colons and backslashes belong to the value.
TEST_F(ClientFixture, MessageHeadersAreLiteralAtStomp10) {
    Broker.SetVersion("1.0");
    Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command != "SUBSCRIBE") return false;
        connection.Send(TFakeFrame(
            "MESSAGE",
            {{"destination", "/queue/a"}, {"message-id", "ID:a:1:1"}, {"subscription", "s1"}, {"k", "a\\cb\\n"}},
            "literal"));
        connection.Send(TFakeFrame("RECEIPT", {{"receipt-id", f.Header("receipt")}}));
        return true;
    });
    Connect("?subscribe.receipt=true");
    ASSERT_EQ(STOMP_VERSION_1_0, client->GetCommAdapter()->GetStompVersion());
    EXPECT_EQ(STOMP_VERSION_1_0, client->GetCommAdapter()->GetHeaderEscapeLevel());
    client->Subscribe("/queue/a", 0, "s1", "", false);
    ASSERT_TRUE(client->WaitForMessages(1));
    const auto& frame = *client->Deliveries()[0].Frame;
    EXPECT_EQ("ID:a:1:1", frame.GetHeader("message-id"));
    EXPECT_EQ("a\\cb\\n", frame.GetHeader("k"));
    EXPECT_EQ("literal", frame.GetBody());
}

TEST_F(ClientFixture, HeartbeatRequestAndNegotiation) {
    struct TCase {
        const char* Option;  // connect.heart-beat value, nullptr for none
        std::string Server;  // CONNECTED heart-beat, "" for none
        int32_t RequestedOut, RequestedIn;
        int32_t Out, In;
    };
    const TCase cases[] = {
        {"10000,20000", "0,5000", 10000, 20000, 10000, 0},  // sx is 0: nothing comes in
        {"1000,1000", "2000,3000", 1000, 1000, 3000, 2000},
        {"5000", "3000,0", 0, 5000, 0, 5000},  // no comma: the whole value is the incoming request
        {"0,0", "1000,1000", 0, 0, 0, 0},
        {"1000,1000", "", 1000, 1000, 0, 0},  // no answer: both off
        {"x,y", "1000,1000", 0, 0, 0, 0},     // unreadable parts read as 0
        {nullptr, "1000,1000", 0, 0, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Option ? c.Option : "<none>");
        Broker.SetHeartBeat(c.Server);
        Make(c.Option ? std::string("?connect.heart-beat=") + c.Option : "");
        IStompCommAdapter* adapter = client->GetCommAdapter().get();
        std::atomic<int32_t> seenOut{-1}, seenIn{-1};
        // The request is in place before CONNECT is written.
        Broker.OnFrame([&](TFakeConnection&, const TFakeFrame& f) {
            if (f.Command == "CONNECT") {
                seenOut = adapter->GetOutgoingHeartbeat();
                seenIn = adapter->GetIncomingHeartbeat();
            }
            return false;
        });
        client->Connect();
        EXPECT_EQ(c.RequestedOut, seenOut.load());
        EXPECT_EQ(c.RequestedIn, seenIn.load());
        EXPECT_EQ(c.Out, adapter->GetOutgoingHeartbeat());
        EXPECT_EQ(c.In, adapter->GetIncomingHeartbeat());
        client->Disconnect();
        Broker.OnFrame(nullptr);
    }
}

TEST_F(ClientFixture, NegotiatedHeartbeatsFlowBothWays) {
    Broker.SetHeartBeat("100,100");
    Connect("?connect.heart-beat=100,100");
    Broker.Connection(0)->StartHeartbeats(50);
    EXPECT_TRUE(client->WaitForHeartbeat(2000));
    client->CheckHeartbeat();
    client->SendHeartbeat();
    EXPECT_TRUE(WaitUntil([&] { return Broker.Connection(0)->HeartbeatsReceived() == 1; }));
    Broker.Connection(0)->StopHeartbeats();
}

TEST_F(ClientFixture, HeartbeatChecksNeedTheirLevelAndInterval) {
    Broker.SetVersion("1.0");
    Connect("");
    EXPECT_EQ("STOMP 1.1 support is required for this operation.",
              ErrorText<EKQStompError>([&] { client->CheckHeartbeat(); }));
    EXPECT_EQ("Server does not expect heartbeats.", ErrorText<EKQStompError>([&] { client->SendHeartbeat(); }));
    EXPECT_EQ("Server does not send heartbeats.", ErrorText<EKQStompError>([&] { client->WaitForHeartbeat(100); }));
}

TEST_F(ClientFixture, ConnectionOptionRules) {
    struct TCase {
        std::string Query;
        std::string Error;  // "" when the connect succeeds
        bool SendReceipts;
    };
    const TCase cases[] = {
        {"send.receipt=TRUE", "", false},
        {"send.receipt=True&subscribe.receipt=yes", "", false},
        {"send.receipt=true", "", true},
        {"send.receipt.timeout=100&disconnect.receipt=false&message.subscription_check=false", "", false},
        {"sendreceipt=true", "Connection URL contains unknown option: sendreceipt=true", false},
        {"Send.Receipt=true", "Connection URL contains unknown option: Send.Receipt=true", false},
        {"send.receipt=true&randomize", "Connection URL contains unknown option: randomize", false},
        {"connect.heart-beat=0,0&Connect.host=x", "Connection URL contains unknown option: Connect.host=x", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Query);
        const size_t before = Broker.FrameCount();
        Make("?" + c.Query);
        if (c.Error.empty()) {
            client->Connect();
            EXPECT_EQ(c.SendReceipts, client->GetSendReceipts());
            EXPECT_EQ(c.SendReceipts, client->GetReceiptConfiguration().IsEnabled("SEND"));
            client->Disconnect();
            EXPECT_TRUE(Broker.Connection(Broker.ConnectionCount() - 1)->WaitClosed());
            continue;
        }
        EXPECT_EQ(c.Error, ErrorText<EMQException>([&] { client->Connect(); }));
        EXPECT_FALSE(client->IsConnected());
        EXPECT_FALSE(client->GetConnected());
        // Refused before CONNECT was written; the socket is closed again.
        ASSERT_TRUE(Broker.WaitForConnections(1));
        EXPECT_TRUE(Broker.Connection(Broker.ConnectionCount() - 1)->WaitClosed());
        EXPECT_EQ(before, Broker.FrameCount());
    }
}

TEST_F(ClientFixture, ReceiptConfigurationFollowsTheOptions) {
    Connect("?subscribe.receipt=true&unsubscribe.receipt=TRUE&send.receipt=true&disconnect.receipt=true");
    EXPECT_EQ((std::vector<std::string>{"SUBSCRIBE=true", "SEND=true", "DISCONNECT=true"}),
              client->GetReceiptConfiguration().GetCommands());
    EXPECT_FALSE(client->GetReceiptConfiguration().IsEnabled("UNSUBSCRIBE"));
    EXPECT_THAT(client->NextReceiptId(), MatchesRegex("id\\.[0-9]+\\.[0-9]+"));
}

TEST_F(ClientFixture, ReconnectingKeepsTheConnectOptions) {
    Broker.SetHeartBeat("1000,1000");
    Connect("?connect.heart-beat=1000,1000&subscribe.transformation=jms-map-json");
    client->Disconnect();
    client->Connect();
    ASSERT_TRUE(Broker.WaitForFrame("CONNECT", 2));
    for (const TFakeFrame& connect : Broker.FramesOf("CONNECT")) EXPECT_EQ("1000,1000", connect.Header("heart-beat"));
    EXPECT_EQ(1000, client->GetCommAdapter()->GetIncomingHeartbeat());
    // Every SUBSCRIBE carries the transformation, not only the first.
    client->Subscribe("/queue/a", 0, "s1", "", false);
    client->Subscribe("/queue/b", 0, "s2", "", false);
    ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE", 2));
    for (const TFakeFrame& subscribe : Broker.FramesOf("SUBSCRIBE"))
        EXPECT_EQ("jms-map-json", subscribe.Header("transformation"));
}

TEST_F(ClientFixture, ErrorAnswerRaisesTheComposedText) {
    struct TCase {
        THeaders Headers;
        std::string Body;
        std::string Expected;
    };
    const TCase cases[] = {
        {{{"message", "bad login"}}, "check your credentials", "bad login check your credentials"},
        {{{"message", "bad login"}}, "", "bad login"},
        // Brokers name the receipt an ERROR answers in "receipt-id".
        {{{"message", "m"}, {"receipt-id", "r-1"}}, "body", "m bodyreceipt:r-1"},
        {{{"receipt-id", "r-2"}}, "", "receipt:r-2"},
        {{{"message", "m"}, {"receipt", "r-3"}}, "", "m"},
        {{}, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Expected);
        Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
            if (f.Command != "CONNECT") return false;
            connection.Send(TFakeFrame("ERROR", c.Headers, c.Body));
            return true;
        });
        Make("");
        EXPECT_EQ(c.Expected, ErrorText<EKQStompServerErrorMessage>([&] { client->Connect(); }));
        EXPECT_FALSE(client->IsConnected());
        EXPECT_FALSE(client->GetConnected());
        EXPECT_TRUE(Broker.Connection(Broker.ConnectionCount() - 1)->WaitClosed());
    }
}

// A large ERROR body is quoted, not copied into the text: its first octets
// up to the limit, cut at a character boundary, then its size; the "message"
// header stays whole. The log record quotes it the same way.
TEST_F(ClientFixture, ErrorAnswerQuotesALargeBodyShort) {
    const std::string message(2000, 'm');
    const std::string limit(ErrorBodyQuoteLimit, 'b');
    // "a" and then two-octet characters: the limit falls inside one.
    std::string accented = "a";
    while (accented.size() < 3 * ErrorBodyQuoteLimit) accented += "\xC3\xA9";
    struct TCase {
        std::string Body;
        std::string Expected;
    };
    const TCase cases[] = {
        {limit, message + " " + limit},
        {limit + "x", message + " " + limit + "... (1025 octets)"},
        {accented, message + " " + accented.substr(0, ErrorBodyQuoteLimit - 1) + "... (3073 octets)"},
        {std::string(16 << 20, 'z'), message + " " + std::string(ErrorBodyQuoteLimit, 'z') + "... (16777216 octets)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Body.size());
        Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
            if (f.Command != "CONNECT") return false;
            connection.Send(TFakeFrame("ERROR", {{"message", message}}, c.Body));
            return true;
        });
        Make("");
        const TRecordingLogSink log(TLogLevel::Error);
        const std::string text = ErrorText<EKQStompServerErrorMessage>([&] { client->Connect(); });
        // Compared by a head and the size: a failure does not print 16 MiB.
        EXPECT_EQ(c.Expected, text.substr(0, c.Expected.size() + 64));
        EXPECT_EQ(c.Expected.size(), text.size());
        ASSERT_EQ(1u, log.Count("ERROR from "));
        for (const std::string& record : log.Records())
            if (record.find("ERROR from ") != std::string::npos) {
                EXPECT_LT(record.size(), c.Expected.size() + 100);
                EXPECT_TRUE(record.ends_with(": " + c.Expected)) << record.substr(0, 200);
            }
        EXPECT_FALSE(client->IsConnected());
    }
}

TEST_F(ClientFixture, SilentBrokerFailsTheConnect) {
    Broker.SetAnswerConnect(false);
    Make("");
    client->GetCommAdapter()->SetConnectTimeout(300);
    client->GetCommAdapter()->SetUseConnectTimeout(true);
    EXPECT_EQ("ReadOneMessage: received no data.", ErrorText<EMQException>([&] { client->Connect(); }));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->GetConnected());
}

TEST_F(ClientFixture, SubscribeReceiptIsAwaited) {
    Connect("?subscribe.receipt=true");
    client->Subscribe("/queue/a", 2, "s1", "", false);
    ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE"));
    const std::string receipt = Broker.FramesOf("SUBSCRIBE")[0].Header("receipt");
    EXPECT_THAT(receipt, MatchesRegex("subscribe\\.receipt\\.id\\.[0-9]+\\.[0-9]+"));
    EXPECT_TRUE(client->GetReceiptReceived());
    EXPECT_EQ(receipt, client->GetReceivedReceiptID());
    // Commands without a receipt option ask for none.
    client->BeginTransaction("t1");
    ASSERT_TRUE(Broker.WaitForFrame("BEGIN"));
    EXPECT_FALSE(Broker.FramesOf("BEGIN")[0].HasHeader("receipt"));
}

TEST_F(ClientFixture, SubscriptionsTheReceiptRulePicksWaitForTheirReceiptAndRaiseTheBrokersRefusal) {
    Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command != "SUBSCRIBE" || f.Header("destination") != "/queue/missing") return false;
        connection.Send(TFakeFrame("ERROR", {{"message", "Stream not found"}}));
        return true;
    });
    // Without a rule, no subscription asks for a receipt the options do not ask for.
    Connect("");
    client->Subscribe("/queue/s?x-queue-type=stream", 2, "s0", "", false);
    client->Unsubscribe("s0");
    ASSERT_TRUE(Broker.WaitForFrame("UNSUBSCRIBE"));
    EXPECT_FALSE(Broker.FramesOf("SUBSCRIBE")[0].HasHeader("receipt"));
    EXPECT_FALSE(Broker.FramesOf("UNSUBSCRIBE")[0].HasHeader("receipt"));

    auto picked = [](const IStompFrame& f) {
        using TForced = TKQStompClient::TForcedReceipt;
        if (f.GetHeader("x-pick") == "yes") return TForced::SubscribeAndUnsubscribe;
        return f.GetHeader("x-pick") == "sub" ? TForced::Subscribe : TForced::AsOptions;
    };
    Make("");
    client->SetForcedSubscriptionReceipts(picked);
    client->Connect();
    client->Subscribe("/queue/s?x-pick=yes&x-stream-offset=first", 2, "s1", "", false);
    ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE", 2));
    const std::string receipt = Broker.FramesOf("SUBSCRIBE")[1].Header("receipt");
    EXPECT_THAT(receipt, MatchesRegex("subscribe\\.receipt\\.id\\.[0-9]+\\.[0-9]+"));
    EXPECT_EQ(receipt, client->GetReceivedReceiptID());
    EXPECT_EQ("Stream not found",
              ErrorText<EMQException>([&] { client->Subscribe("/queue/missing?x-pick=yes", 2, "s2", "", false); }));
    // Other subscriptions ask for a receipt only when the options say so;
    // ending a picked subscription waits for its receipt too.
    Make("");
    client->SetForcedSubscriptionReceipts(picked);
    client->Connect();
    client->Subscribe("/queue/s?x-pick=yes", 2, "s3", "", false);
    client->Subscribe("/queue/a?x-pick=no", 2, "s4", "", false);
    ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE", 5));
    EXPECT_FALSE(Broker.FramesOf("SUBSCRIBE")[4].HasHeader("receipt"));
    client->Unsubscribe("s4");
    client->Unsubscribe("s3");
    ASSERT_TRUE(Broker.WaitForFrame("UNSUBSCRIBE", 3));
    EXPECT_FALSE(Broker.FramesOf("UNSUBSCRIBE")[1].HasHeader("receipt"));
    const std::string unsubscribed = Broker.FramesOf("UNSUBSCRIBE")[2].Header("receipt");
    EXPECT_THAT(unsubscribed, MatchesRegex("unsubscribe\\.receipt\\.id\\.[0-9]+\\.[0-9]+"));
    EXPECT_EQ(unsubscribed, client->GetReceivedReceiptID());
    // A subscription picked for its own receipt only ends without waiting.
    client->Subscribe("/topic/t?x-pick=sub", 2, "s5", "", false);
    ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE", 6));
    EXPECT_THAT(Broker.FramesOf("SUBSCRIBE")[5].Header("receipt"), MatchesRegex("subscribe\\.receipt\\.id\\..*"));
    client->Unsubscribe("s5");
    ASSERT_TRUE(Broker.WaitForFrame("UNSUBSCRIBE", 4));
    EXPECT_FALSE(Broker.FramesOf("UNSUBSCRIBE")[3].HasHeader("receipt"));
}

TEST_F(ClientFixture, SendReceiptOptionMakesEverySendWait) {
    Connect("?send.receipt=true");
    Broker.SetAnswerReceipts(false);
    std::atomic<bool> answer{false};
    Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command == "SEND" && answer)
            connection.Send(TFakeFrame("RECEIPT", {{"receipt-id", f.Header("receipt")}}));
        return false;
    });
    answer = true;
    client->Send("/queue/a", "one", {}, false, false, -1);
    ASSERT_TRUE(Broker.WaitForFrame("SEND"));
    EXPECT_THAT(Broker.FramesOf("SEND")[0].Header("receipt"), MatchesRegex("send\\.receipt\\.id\\.[0-9]+\\.[0-9]+"));
    // The next one is waited for too: without an answer it fails.
    answer = false;
    EXPECT_EQ("ReadOneMessage: received no data.",
              ErrorText<EMQException>([&] { client->Send("/queue/a", "two", {}, false, false, -1); }));
}

TEST_F(ClientFixture, ReceiptFailures) {
    struct TCase {
        const char* Name;
        std::function<void(TFakeConnection&, const TFakeFrame&)> Answer;
        std::string ExpectedRegex;
    };
    const TCase cases[] = {
        {"wrong id",
         [](TFakeConnection& c, const TFakeFrame&) {
             c.Send(TFakeFrame("RECEIPT", {{"receipt-id", "other"}}));
         },
         "Wrong RECEIPT received - expected subscribe\\.receipt\\.id\\.[0-9.]+, received other"},
        {"nothing within the time-out", [](TFakeConnection&, const TFakeFrame&) {},
         "ReadOneMessage: received no data\\."},
        {"error instead",
         [](TFakeConnection& c, const TFakeFrame&) {
             c.Send(TFakeFrame("ERROR", {{"message", "no queue"}}));
         },
         "no queue"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The broker's thread keeps the handler after the loop: it holds its own answer.
        Broker.OnFrame([answer = c.Answer](TFakeConnection& connection, const TFakeFrame& f) {
            if (f.Command != "SUBSCRIBE") return false;
            answer(connection, f);
            return true;
        });
        Connect("?subscribe.receipt=true&subscribe.receipt.timeout=300");
        try {
            client->Subscribe("/queue/a", 0, "s1", "", false);
            ADD_FAILURE() << "no exception";
        } catch (const EMQException& e) {
            EXPECT_THAT(e.what(), MatchesRegex(c.ExpectedRegex));
        }
    }
}

TEST_F(ClientFixture, MessageBeforeTheReceiptIsDeliveredAndTheWaitGoesOn) {
    Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command != "SUBSCRIBE") return false;
        connection.Send(TFakeFrame(
            "MESSAGE", {{"destination", "/queue/a"}, {"message-id", "m1"}, {"subscription", "s1"}}, "early"));
        connection.Send(TFakeFrame("RECEIPT", {{"receipt-id", f.Header("receipt")}}));
        return true;
    });
    Connect("?subscribe.receipt=true");
    client->Subscribe("/queue/a", 0, "s1", "", false);
    ASSERT_EQ(1u, client->MessageCount());
    EXPECT_EQ("early", client->Deliveries()[0].Frame->GetBody());
    EXPECT_EQ(std::this_thread::get_id(), client->Deliveries()[0].Thread);
    EXPECT_TRUE(client->GetReceiptReceived());
}

TEST_F(ClientFixture, MessagesWithoutAReceiptFailTheWaitAtItsTimeOut) {
    // Messages keep coming, the receipt never does.
    Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command != "SUBSCRIBE") return false;
        for (int i = 0; i < 400; ++i) {
            if (!connection.Send(TFakeFrame("MESSAGE", {{"destination", "/queue/a"}, {"message-id", "m"}}, "x"))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    });
    Connect("?subscribe.receipt=true&subscribe.receipt.timeout=300");
    const std::string message = ErrorText<EKQStompError>([&] { client->Subscribe("/queue/a", 0, "s1", "", false); });
    EXPECT_THAT(message,
                MatchesRegex("No RECEIPT received\\. Timeout: 300 msec Expected: subscribe\\.receipt\\.id\\.[0-9.]+"));
    EXPECT_GT(client->MessageCount(), 10u);
    Broker.Connection(0)->Close();
}

TEST_F(ClientFixture, ReceiveThreadDeliversTheReceipt) {
    struct TCase {
        const char* Name;
        bool Answer;
        std::string ExpectedRegex;  // "" when the wait succeeds
    };
    const TCase cases[] = {
        {"receipt", true, ""},
        {"none", false, "No RECEIPT received\\. Timeout: 300 msec Expected: subscribe\\.receipt\\.id\\.[0-9.]+"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Broker.SetAnswerReceipts(c.Answer);
        Connect("?subscribe.receipt=true&subscribe.receipt.timeout=300");
        client->GetCommAdapter()->SetDispatchOnReceiveThread(true);
        client->GetCommAdapter()->StartReceiveThread();
        const std::string message =
            ErrorText<EKQStompError>([&] { client->Subscribe("/queue/a", 0, "s1", "", false); });
        if (c.ExpectedRegex.empty())
            EXPECT_EQ("<no exception>", message);
        else
            EXPECT_THAT(message, MatchesRegex(c.ExpectedRegex));
        // The thread keeps delivering messages on its own thread.
        const size_t before = client->MessageCount();
        Broker.Connection(Broker.ConnectionCount() - 1)
            ->Send(TFakeFrame("MESSAGE", {{"destination", "/queue/a"}, {"message-id", "m"}}, "later"));
        ASSERT_TRUE(client->WaitForMessages(before + 1));
        EXPECT_NE(std::this_thread::get_id(), client->Deliveries().back().Thread);
    }
}

TEST_F(ClientFixture, ErrorWhileTheReceiveThreadWaitsForAReceipt) {
    Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command != "SUBSCRIBE") return false;
        connection.Send(TFakeFrame("ERROR", {{"message", "access refused"}}));
        return true;
    });
    Connect("?subscribe.receipt=true&subscribe.receipt.timeout=5000");
    client->GetCommAdapter()->SetDispatchOnReceiveThread(true);
    client->GetCommAdapter()->StartReceiveThread();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("access refused",
              ErrorText<EKQStompServerErrorMessage>([&] { client->Subscribe("/queue/a", 0, "s1", "", false); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientFixture, MainThreadServesHandOversWhileWaitingForAReceipt) {
    ASSERT_TRUE(IsMainThread());
    Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command != "SUBSCRIBE") return false;
        connection.Send(TFakeFrame("MESSAGE", {{"destination", "/queue/a"}, {"message-id", "m1"}}, "first"));
        connection.Send(TFakeFrame("RECEIPT", {{"receipt-id", f.Header("receipt")}}));
        return true;
    });
    Connect("?subscribe.receipt=true");
    client->GetCommAdapter()->SetDispatchOnReceiveThread(false);
    client->GetCommAdapter()->StartReceiveThread();
    client->Subscribe("/queue/a", 0, "s1", "", false);
    ASSERT_EQ(1u, client->MessageCount());
    EXPECT_EQ(std::this_thread::get_id(), client->Deliveries()[0].Thread);
}

// After a lost connection adapter and client agree that it is over, and the
// same client connects again: settings may change, and a listener's receive
// thread delivers on the new connection.
TEST_F(ClientFixture, AfterALossTheSameClientConnectsAgain) {
    Connect("");
    client->GetCommAdapter()->SetDispatchOnReceiveThread(true);
    client->GetCommAdapter()->StartReceiveThread();
    Broker.Connection(0)->Close();
    ASSERT_TRUE(WaitUntil([&] { return !client->GetConnected(); }));
    ASSERT_TRUE(WaitUntil([&] { return !client->GetCommAdapter()->IsReceiveThreadRunning(); }));
    EXPECT_FALSE(client->IsConnected());
    client->Disconnect();
    EXPECT_NO_THROW(client->SetEnableFailoverProtocol(false));
    EXPECT_NO_THROW(client->SetURI(CreateURI(Broker.GetUrl(), DefaultStompPort)));
    ASSERT_NO_THROW(client->Connect());
    EXPECT_TRUE(client->GetConnected());
    EXPECT_TRUE(client->IsConnected());
    client->GetCommAdapter()->StartReceiveThread();
    ASSERT_TRUE(Broker.WaitForConnections(2));
    Broker.Connection(1)->Send(TFakeFrame("MESSAGE", {{"destination", "/queue/a"}, {"message-id", "m"}}, "again"));
    ASSERT_TRUE(client->WaitForMessages(1));
    EXPECT_NE(std::this_thread::get_id(), client->Deliveries().back().Thread);
}

// A first frame that is neither CONNECTED nor ERROR is no session: Connect
// fails, the socket is closed, both say not connected, and a later Connect works.
TEST_F(ClientFixture, AFirstFrameThatIsNotCONNECTEDFailsTheConnect) {
    for (const char* command : {"RECEIPT", "MESSAGE"}) {
        SCOPED_TRACE(command);
        Broker.SetAnswerConnect(false);
        Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
            if (frame.Command == "CONNECT")
                target.Send(
                    TFakeFrame(command, {{"receipt-id", "r"}, {"destination", "/queue/a"}, {"message-id", "m"}}));
            return false;
        });
        Make("");
        const size_t connection = Broker.ConnectionCount();
        EXPECT_EQ(std::string("Expected CONNECTED or ERROR as the first frame, received ") + command,
                  ErrorText<EKQStompClientConnectError>([&] { client->Connect(); }));
        EXPECT_FALSE(client->GetConnected());
        EXPECT_FALSE(client->IsConnected());
        EXPECT_EQ(0u, client->MessageCount());
        ASSERT_TRUE(Broker.WaitForConnections(connection + 1));
        EXPECT_TRUE(Broker.Connection(connection)->WaitClosed());
        Broker.OnFrame(nullptr);
        Broker.SetAnswerConnect(true);
        ASSERT_NO_THROW(client->Connect());
        EXPECT_TRUE(client->IsConnected());
        client->Disconnect();
    }
}

TEST_F(ClientFixture, DisconnectSendsDisconnectAndClosesTheSocket) {
    Connect("");
    client->SetClientID("c-9");
    client->Disconnect();
    ASSERT_TRUE(Broker.WaitForFrame("DISCONNECT"));
    EXPECT_EQ((THeaders{{"client-id", "c-9"}}), Broker.FramesOf("DISCONNECT")[0].Headers);
    EXPECT_FALSE(client->GetConnected());
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ("", client->GetSessionID());
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
    client->Disconnect();  // not connected: nothing happens
    EXPECT_EQ(1u, Broker.FramesOf("DISCONNECT").size());
}

TEST_F(ClientFixture, DisconnectReceipt) {
    struct TCase {
        const char* Name;
        bool WrongId;
        bool ReceiveThread;
    };
    const TCase cases[] = {{"right id", false, false},
                           {"wrong id", true, false},
                           {"right id, receive thread", false, true},
                           {"wrong id, receive thread", true, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Broker.OnFrame([&](TFakeConnection& connection, const TFakeFrame& f) {
            if (f.Command != "DISCONNECT" || !c.WrongId) return false;
            connection.Send(TFakeFrame("RECEIPT", {{"receipt-id", "not-yours"}}));
            return true;
        });
        Connect("?disconnect.receipt=true&disconnect.receipt.timeout=500");
        if (c.ReceiveThread) {
            client->GetCommAdapter()->SetDispatchOnReceiveThread(true);
            client->GetCommAdapter()->StartReceiveThread();
        }
        const std::string session = client->GetSessionID();
        const std::string message = ErrorText<EKQStompError>([&] { client->Disconnect(); });
        ASSERT_TRUE(Broker.WaitForFrame("DISCONNECT", Broker.FramesOf("CONNECT").size()));
        EXPECT_THAT(Broker.FramesOf("DISCONNECT").back().Header("receipt"),
                    MatchesRegex("disconnect\\.receipt\\.id\\.[0-9]+\\.[0-9]+"));
        if (c.WrongId) {
            EXPECT_THAT(message, MatchesRegex("Wrong RECEIPT received - expected disconnect\\.receipt\\.id\\.[0-9.]+, "
                                              "received not-yours"));
            EXPECT_TRUE(client->IsConnected());
            EXPECT_TRUE(client->GetConnected());
            EXPECT_EQ(session, client->GetSessionID());
        } else {
            EXPECT_EQ("<no exception>", message);
            EXPECT_FALSE(client->IsConnected());
            EXPECT_FALSE(client->GetConnected());
        }
    }
}

TEST_F(ClientFixture, CommandsRefusedWhileNotConnected) {
    struct TCase {
        const char* Command;
        std::function<void(TKQStompClient&)> Run;
    };
    const TCase cases[] = {
        {"SEND", [](TKQStompClient& c) { c.Send("/queue/a", "x", {}, false, false, -1); }},
        {"SUBSCRIBE", [](TKQStompClient& c) { c.Subscribe("/queue/a", 0, "s", "", false); }},
        {"UNSUBSCRIBE", [](TKQStompClient& c) { c.Unsubscribe("s"); }},
        {"ACK", [](TKQStompClient& c) { c.Ack("m", "s", ""); }},
        {"BEGIN", [](TKQStompClient& c) { c.BeginTransaction("t"); }},
        {"COMMIT", [](TKQStompClient& c) { c.CommitTransaction("t"); }},
        {"ABORT", [](TKQStompClient& c) { c.AbortTransaction("t"); }},
    };
    Make("");
    for (int round = 0; round < 2; ++round) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Command);
            EXPECT_EQ(std::string("Not connected! Command: ") + c.Command,
                      ErrorText<EKQStompClientNotConnectedError>([&] { c.Run(*client); }));
        }
        // The same after a session has ended.
        client->Connect();
        client->Disconnect();
    }
    EXPECT_EQ(0u, Broker.FramesOf("SEND").size());
}

TEST_F(ClientFixture, AdapterCannotBeReplacedWhileConnected) {
    Connect("");
    const std::shared_ptr<IStompCommAdapter> current = client->GetCommAdapter();
    EXPECT_EQ("Changing the CommAdapter is not supported when the connection is active",
              ErrorText<EMQException>([&] { client->SetCommAdapter(CreateDefaultAdapter()); }));
    EXPECT_EQ(current, client->GetCommAdapter());
    client->Disconnect();
    client->SetCommAdapter(CreateDefaultAdapter());
    EXPECT_NE(current, client->GetCommAdapter());
    client->SetCommAdapter(nullptr);
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientFixture, FailoverFindsTheLiveBrokerBehindADeadPort) {
    const uint16_t dead = DeadPort();
    const std::string url =
        fmt::format("failover:(stomp://127.0.0.1:{},stomp://127.0.0.1:{})?randomize=false&initialReconnectDelay=10",
                    dead, Broker.GetPort());
    Make(url);
    EXPECT_EQ("Unsupported Protocol \"failover:(stomp\" ! (set EnableFailoverProtocol to enable it)",
              ErrorText<EMQException>([&] { client->Connect(); }));
    client->SetEnableFailoverProtocol(true);
    client->Connect();
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(std::to_string(Broker.GetPort()), client->GetURI()->GetPort());
    ASSERT_TRUE(Broker.WaitForFrame("CONNECT"));
    EXPECT_EQ("EnableFailoverProtocol cannot be changed after connecting",
              ErrorText<EMQException>([&] { client->SetEnableFailoverProtocol(false); }));
    EXPECT_TRUE(client->GetEnableFailoverProtocol());
}

TEST_F(ClientFixture, FailoverTakesEachMembersCredentialsAndOptions) {
    // The live member's own user information and options apply to its CONNECT.
    const std::string url = fmt::format(
        "failover:(stomp://bob:pw@127.0.0.1:{},stomp://carol:pw2@127.0.0.1:{}?connect.host=vh1)?randomize=false",
        DeadPort(), Broker.GetPort());
    Make(url, "guest", "secret");
    client->SetEnableFailoverProtocol(true);
    client->Connect();
    ASSERT_TRUE(Broker.WaitForFrame("CONNECT"));
    EXPECT_EQ((THeaders{{"login", "carol"}, {"passcode", "pw2"}, {"host", "vh1"}, {"accept-version", "1.2"}}),
              Broker.FramesOf("CONNECT")[0].Headers);
}

// A member is connected only as its scheme says: stomp+ssl is TLS, and a
// listener that does not speak it never gets the login in clear text; a
// scheme the adapter cannot connect fails before any member is tried.
TEST_F(ClientFixture, FailoverMembersAreConnectedOnlyAsTheirSchemeSays) {
    Make(fmt::format("failover:(stomp+ssl://guest:hunter2@127.0.0.1:{})?maxReconnectAttempts=0", Broker.GetPort()));
    client->SetEnableFailoverProtocol(true);
    const std::string refused = ErrorText<EMQException>([&] { client->Connect(); });
    EXPECT_THAT(refused, HasSubstr("TLS handshake"));
    EXPECT_THAT(refused, Not(HasSubstr("hunter2")));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(Broker.FramesOf("CONNECT").empty());
    const size_t tried = Broker.ConnectionCount();
    for (const char* members :
         {"stomp+ws://guest:hunter2@127.0.0.1:{}", "stomp://127.0.0.1:{},stomp+ws://127.0.0.1:{}"}) {
        SCOPED_TRACE(members);
        Make(fmt::format(fmt::runtime(std::string("failover:(") + members + ")?randomize=false&maxReconnectAttempts=3"),
                         Broker.GetPort(), Broker.GetPort()));
        client->SetEnableFailoverProtocol(true);
        const std::string message = ErrorText<EConfigurationException>([&] { client->Connect(); });
        EXPECT_THAT(message, StartsWith("Unsupported Protocol \"stomp+ws\" ! (failover member "));
        EXPECT_THAT(message, Not(HasSubstr("hunter2")));
        EXPECT_FALSE(client->IsConnected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(tried, Broker.ConnectionCount());
    EXPECT_TRUE(Broker.FramesOf("CONNECT").empty());
}

// A failover connect that gives up says why its last attempt failed.
TEST_F(ClientFixture, FailoverThatGivesUpNamesTheLastFailure) {
    Make(fmt::format("failover:(stomp://127.0.0.1:{})?maxReconnectAttempts=2&initialReconnectDelay=1", DeadPort()));
    client->SetEnableFailoverProtocol(true);
    EXPECT_THAT(ErrorText<EMQException>([&] { client->Connect(); }),
                MatchesRegex("Reached 2 reconnect attempts; last failure: Cannot connect to 127\\.0\\.0\\.1:[0-9]+: "
                             "Connection refused"));
    Broker.SetAnswerConnect(false);
    Make(Broker.GetUrl().replace(0, 5, "failover:(stomp") + ")?maxReconnectAttempts=1&initialReconnectDelay=1");
    client->GetCommAdapter()->SetConnectTimeout(200);
    client->GetCommAdapter()->SetUseConnectTimeout(true);
    client->SetEnableFailoverProtocol(true);
    EXPECT_EQ("Reached 1 reconnect attempts; last failure: ReadOneMessage: received no data.",
              ErrorText<EMQException>([&] { client->Connect(); }));
}

TEST_F(ClientFixture, ConnectErrorsNeverShowThePassword) {
    const uint16_t dead = DeadPort();
    const std::string cases[] = {
        fmt::format("stomp://guest:hunter2@127.0.0.1:{}", dead),
        fmt::format("failover:(stomp://guest:hunter2@127.0.0.1:{})?maxReconnectAttempts=0", dead),
        fmt::format("failover:(stomp://guest:hunter2@127.0.0.1:{})?maxReconnectAttempts=1&initialReconnectDelay=1",
                    dead),
        fmt::format("stomp://guest:hunter2@127.0.0.1:{}?bad.option=1", Broker.GetPort()),
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        Make(url);
        client->SetEnableFailoverProtocol(true);
        const std::string message = ErrorText<Exception>([&] { client->Connect(); });
        EXPECT_NE("<no exception>", message);
        EXPECT_THAT(message, Not(HasSubstr("hunter2")));
    }
}

TEST_F(ClientFixture, DestroyingTheClientWhileAFrameWaitsForTheMainThread) {
    ASSERT_TRUE(IsMainThread());
    Connect("");
    client->GetCommAdapter()->SetDispatchOnReceiveThread(false);
    client->GetCommAdapter()->StartReceiveThread();
    Broker.Connection(0)->Send(TFakeFrame("MESSAGE", {{"destination", "/queue/a"}, {"message-id", "m"}}, "pending"));
    // The receive thread now blocks in the hand-over until the main thread serves it.
    ASSERT_TRUE(WaitUntil([&] { return client->GetCommAdapter()->IsReceiveThreadRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<int> delivered{0};
    client->OnMessage([&](const IStompFrame&) { ++delivered; });
    client.reset();
    // Destroying ended the hand-over without dispatching into the client
    // being destroyed: the frame was dropped, and nothing is left queued.
    EXPECT_EQ(0, delivered.load());
    EXPECT_FALSE(CheckSynchronize());
}

TEST_F(ClientFixture, ListenerWritesAndApplicationWritesDoNotInterleave) {
    // Acknowledgements written by the receive thread and SEND frames written
    // by this thread share one socket; every frame must arrive whole.
    constexpr int kCount = 200;
    Broker.SetHeartBeat("1000,1000");
    Connect("?connect.heart-beat=1000,1000");
    client->GetCommAdapter()->SetDispatchOnReceiveThread(true);
    client->OnMessage([&](const IStompFrame& frame) { client->Ack(frame.GetHeader("ack"), "s1", ""); });
    client->GetCommAdapter()->StartReceiveThread();
    std::thread deliveries([&] {
        for (int i = 0; i < kCount; ++i)
            Broker.Connection(0)->Send(TFakeFrame(
                "MESSAGE", {{"destination", "/queue/a"}, {"subscription", "s1"}, {"ack", "a" + std::to_string(i)}},
                "m"));
    });
    const std::string body(32 * 1024, 'b');
    for (int i = 0; i < kCount; ++i) {
        client->Send("/queue/a", body, {}, false, false, -1);
        if (i % 50 == 0) client->SendHeartbeat();
    }
    deliveries.join();
    ASSERT_TRUE(Broker.WaitForFrame("ACK", kCount));
    ASSERT_TRUE(Broker.WaitForFrame("SEND", kCount));
    EXPECT_TRUE(Broker.Errors().empty());
    for (const TFakeFrame& send : Broker.FramesOf("SEND")) EXPECT_EQ(body, send.Body);
    const std::vector<TFakeFrame> acks = Broker.FramesOf("ACK");
    for (int i = 0; i < kCount; ++i) EXPECT_EQ("a" + std::to_string(i), acks[i].Header("id"));
}
