// The client commands against the fake broker: the exact frame of each
// command at each protocol level, and failures that must write nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include "tests/stomp/ClientFixture.h"

using namespace ostrel;
using namespace ostrel::testing;
using ::testing::MatchesRegex;

namespace {

using TCommand = std::function<void(TKQStompClient&)>;

// Which levels a case applies to.
constexpr unsigned kL10 = 1, kL11 = 2, kL12 = 4, kAll = kL10 | kL11 | kL12;

struct TFrameCase {
    const char* Name;
    unsigned Levels;
    TCommand Run;
    std::string Command;
    THeaders Headers;
    std::string Body = {};
};

class CommandFixture : public ClientFixture {
protected:
    // Connects at the level, runs the command and returns the frame it wrote.
    TFakeFrame FrameOf(const char* version, const TCommand& run) {
        Broker.SetVersion(version);
        Connect("");
        const size_t before = Broker.FrameCount();
        run(*client);
        EXPECT_TRUE(Broker.WaitForFrames(before + 1));
        return Broker.Frame(before);
    }

    // Runs a command that must fail, then proves nothing was written: the next
    // frame the broker sees is a marker.
    std::string FailureOf(const TCommand& run) {
        const size_t before = Broker.FrameCount();
        std::string message = ErrorText<Exception>([&] { run(*client); });
        client->BeginTransaction("marker");
        EXPECT_TRUE(Broker.WaitForFrames(before + 1));
        const TFakeFrame next = Broker.Frame(before);
        EXPECT_EQ("BEGIN", next.Command);
        EXPECT_EQ("marker", next.Header("transaction"));
        return message;
    }
};

}  // namespace

TEST_F(CommandFixture, EachCommandWritesItsExactFrame) {
    const TFrameCase cases[] = {
        {"stream subscription",
         kAll,
         [](TKQStompClient& c) { c.Subscribe("/amq/queue/events?x-stream-offset=first", 2, "sub-1", "", false); },
         "SUBSCRIBE",
         {{"destination", "/amq/queue/events"},
          {"ack", "client-individual"},
          {"id", "sub-1"},
          {"x-stream-offset", "first"}}},
        {"subscription options in order",
         kAll,
         [](TKQStompClient& c) {
             c.Subscribe("/queue/s?prefetch-count=10&x-queue-type=quorum x-stream-offset=offset=5", 3, "s", "", false);
         },
         "SUBSCRIBE",
         {{"destination", "/queue/s"},
          {"ack", "client"},
          {"id", "s"},
          {"prefetch-count", "10"},
          {"x-queue-type", "quorum"},
          {"x-stream-offset", "offset=5"}}},
        {"client ack, blank selector, no-local",
         kAll,
         [](TKQStompClient& c) { c.Subscribe("/topic/t", 1, "s", "  ", true); },
         "SUBSCRIBE",
         {{"destination", "/topic/t"}, {"ack", "client"}, {"id", "s"}, {"no-local", "true"}}},
        {"auto ack with a selector, no id",
         kAll,
         [](TKQStompClient& c) { c.Subscribe("/queue/a", 0, "", "a = 1", false); },
         "SUBSCRIBE",
         {{"destination", "/queue/a"}, {"ack", "auto"}, {"selector", "a = 1"}}},
        {"unsubscribe", kAll, [](TKQStompClient& c) { c.Unsubscribe("sub-1"); }, "UNSUBSCRIBE", {{"id", "sub-1"}}},
        {"unsubscribe blank id", kAll, [](TKQStompClient& c) { c.Unsubscribe(""); }, "UNSUBSCRIBE", {{"id", ""}}},
        {"send with content-length",
         kAll,
         [](TKQStompClient& c) { c.Send("/queue/a", "hello", {}, false, false, -1); },
         "SEND",
         {{"destination", "/queue/a"}, {"content-length", "5"}},
         "hello"},
        {"send without content-length",
         kAll,
         [](TKQStompClient& c) { c.Send("/queue/a", "hello", {}, true, false, -1); },
         "SEND",
         {{"destination", "/queue/a"}},
         "hello"},
        {"send with another frame's headers",
         kAll,
         [](TKQStompClient& c) {
             c.Send("/queue/a", "", {{"persistent", "true"}, {"x-queue-type", "stream"}}, false, false, 3000);
         },
         "SEND",
         {{"destination", "/queue/a"}, {"content-length", "0"}, {"persistent", "true"}, {"x-queue-type", "stream"}}},
        {"ack 1.2", kL12, [](TKQStompClient& c) { c.Ack("a-1", "sub", ""); }, "ACK", {{"id", "a-1"}}},
        {"ack 1.2 in a transaction",
         kL12,
         [](TKQStompClient& c) { c.Ack("a-1", "sub", "tx"); },
         "ACK",
         {{"id", "a-1"}, {"transaction", "tx"}}},
        {"ack 1.1",
         kL11,
         [](TKQStompClient& c) { c.Ack("m-1", "sub", " "); },
         "ACK",
         {{"message-id", "m-1"}, {"subscription", "sub"}}},
        {"ack 1.0",
         kL10,
         [](TKQStompClient& c) { c.Ack("m-1", "sub", "tx"); },
         "ACK",
         {{"message-id", "m-1"}, {"transaction", "tx"}}},
        {"nack 1.2", kL12, [](TKQStompClient& c) { c.Nack("a-1", "sub", "", {}); }, "NACK", {{"id", "a-1"}}},
        {"nack 1.2 with extra headers",
         kL12,
         [](TKQStompClient& c) {
             c.Nack("a-1", "sub", "tx", {"requeue=false", "x=a=b"});
         },
         "NACK",
         {{"id", "a-1"}, {"requeue", "false"}, {"x", "a=b"}, {"transaction", "tx"}}},
        {"nack 1.1",
         kL11,
         [](TKQStompClient& c) { c.Nack("m-1", "", "", {}); },
         "NACK",
         {{"message-id", "m-1"}, {"subscription", ""}}},
        {"begin", kAll, [](TKQStompClient& c) { c.BeginTransaction("{T-1}"); }, "BEGIN", {{"transaction", "{T-1}"}}},
        {"non-persistent send in a transaction asks for no receipt",
         kAll,
         [](TKQStompClient& c) {
             c.Send("/queue/a", "", {{"transaction", "{T-1}"}}, true, false, -1);
         },
         "SEND",
         {{"destination", "/queue/a"}, {"transaction", "{T-1}"}}},
    };
    const std::pair<const char*, unsigned> levels[] = {{"1.0", kL10}, {"1.1", kL11}, {"1.2", kL12}};
    for (const auto& [version, level] : levels) {
        for (const TFrameCase& c : cases) {
            if ((c.Levels & level) == 0) continue;
            SCOPED_TRACE(std::string(c.Name) + " at " + version);
            const TFakeFrame frame = FrameOf(version, c.Run);
            EXPECT_EQ(c.Command, frame.Command);
            EXPECT_EQ(c.Headers, frame.Headers);
            EXPECT_EQ(c.Body, frame.Body);
        }
    }
}

TEST_F(CommandFixture, HeaderTextIsEscapedForTheLevel) {
    // A colon in a value travels escaped from 1.1 on; at 1.0 it cannot be escaped and needs none.
    EXPECT_EQ("a\\cb", FrameOf("1.2", [](TKQStompClient& c) { c.Ack("a:b", "", ""); }).Header("id"));
    EXPECT_EQ("a:b", FrameOf("1.0", [](TKQStompClient& c) { c.Ack("a:b", "", ""); }).Header("message-id"));
}

TEST_F(CommandFixture, FailuresWhileBuildingWriteNothing) {
    struct TCase {
        const char* Name;
        const char* Version;
        TCommand Run;
        std::string ExpectedRegex;
    };
    const TCase cases[] = {
        {"nack at 1.0", "1.0", [](TKQStompClient& c) { c.Nack("m-1", "sub", "", {}); },
         "STOMP 1\\.1 support is required for this operation\\."},
        {"blank commit id", "1.2", [](TKQStompClient& c) { c.CommitTransaction(" "); },
         "Empty \"transaction\" header in COMMIT frame"},
        {"empty begin id", "1.2", [](TKQStompClient& c) { c.BeginTransaction(""); },
         "Empty \"transaction\" header in BEGIN frame"},
        {"empty abort id", "1.2", [](TKQStompClient& c) { c.AbortTransaction("\t"); },
         "Empty \"transaction\" header in ABORT frame"},
        {"receipt header already given", "1.2",
         [](TKQStompClient& c) {
             c.Send("/queue/a", "x", {{"receipt", "mine"}}, false, true, -1);
         },
         "Changing STOMP header \"receipt\" from \"mine\" to \"send\\.receipt\\.id\\.[0-9]+\\.[0-9]+\" is not "
         "supported"},
        {"destination option without a name", "1.2",
         [](TKQStompClient& c) { c.Subscribe("/queue/a?prefetch-count=1&broken", 0, "s", "", false); },
         "Header name must not be empty: the destination option \"broken\" has no \"=\".*%20.*"},
        {"empty ack id", "1.2", [](TKQStompClient& c) { c.Ack("", "sub", ""); }, "MessageID header must not be empty"},
        {"empty nack id", "1.2", [](TKQStompClient& c) { c.Nack("", "sub", "", {}); }, "NACK header must not be empty"},
        {"ack at 1.1 without a subscription", "1.1", [](TKQStompClient& c) { c.Ack("m-1", "", ""); },
         "Assertion failure"},
        {"line feed in a 1.0 header", "1.0",
         [](TKQStompClient& c) {
             c.Send("/queue/a", "x", {{"h", "a\nb"}}, false, false, -1);
         },
         ".*line feed.*"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Broker.SetVersion(c.Version);
        Connect("");
        EXPECT_THAT(FailureOf(c.Run), MatchesRegex(c.ExpectedRegex));
    }
}

TEST_F(CommandFixture, ExceptionTypesOfCommandFailures) {
    Broker.SetVersion("1.0");
    Connect("");
    EXPECT_THROW(client->Nack("m", "s", "", {}), EKQStompError);
    EXPECT_THROW(client->CommitTransaction(""), EKQStompInvalidTransactionIdError);
    EXPECT_THROW(client->Subscribe("/queue/a?x", 0, "s", "", false), EIllegalArgumentException);
    EXPECT_THROW(client->Send("/queue/a", "", {{"receipt", "r"}}, false, true, -1), EKQStompError);
    EXPECT_THROW(client->Ack("", "", ""), EAssertionFailed);
}

TEST_F(CommandFixture, ReceiptRequiredSendWaitsForItsReceipt) {
    Connect("");
    client->Send("/queue/a", "x", {}, true, true, -1);
    ASSERT_TRUE(Broker.WaitForFrame("SEND"));
    const std::string receipt = Broker.FramesOf("SEND")[0].Header("receipt");
    EXPECT_THAT(receipt, MatchesRegex("send\\.receipt\\.id\\.[0-9]+\\.[0-9]+"));
    EXPECT_EQ(receipt, client->GetReceivedReceiptID());
    // A receipt header of the caller's own is kept when none is asked for.
    client->Send("/queue/a", "x", {{"receipt", "mine"}}, true, false, -1);
    ASSERT_TRUE(Broker.WaitForFrame("SEND", 2));
    EXPECT_EQ("mine", Broker.FramesOf("SEND")[1].Header("receipt"));
}

// COMMIT and ABORT wait for the broker's receipt unless their option says
// "false"; BEGIN only when "begin.receipt" asks. A persistent send in a
// transaction asks for one, which the COMMIT waits for, unless the COMMIT
// itself is unconfirmed.
TEST_F(CommandFixture, CommitAndAbortWaitForTheirReceipts) {
    struct TCase {
        const char* Query;
        bool BeginWaits, CommitWaits, AbortWaits;
    };
    const TCase cases[] = {
        {"", false, true, true},
        {"?send.receipt=true&commit.receipt=true&abort.receipt=true", false, true, true},
        {"?begin.receipt=true&commit.receipt=false", true, false, true},
        {"?abort.receipt=false&commit.receipt.timeout=200&abort.receipt.timeout=200", false, true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Query);
        Connect(c.Query);
        const size_t before = Broker.FrameCount();
        client->BeginTransaction("t1");
        client->Send("/queue/a", "x", {{"transaction", "t1"}}, true, true, -1);
        client->CommitTransaction("t1");
        client->AbortTransaction("t1");
        ASSERT_TRUE(Broker.WaitForFrames(before + 4));
        const bool waits[] = {c.BeginWaits, c.CommitWaits, c.CommitWaits, c.AbortWaits};
        const char* const commands[] = {"BEGIN", "SEND", "COMMIT", "ABORT"};
        for (size_t i = 0; i < 4; ++i) {
            const TFakeFrame frame = Broker.Frame(before + i);
            EXPECT_EQ(commands[i], frame.Command);
            EXPECT_EQ(waits[i], frame.HasHeader("receipt")) << frame.Command;
            if (waits[i]) {
                EXPECT_THAT(frame.Header("receipt"),
                            MatchesRegex(LowerCase(commands[i]) + "\\.receipt\\.id\\.[0-9]+\\.[0-9]+"));
            }
        }
        if (c.AbortWaits) {
            EXPECT_EQ(Broker.Frame(before + 3).Header("receipt"), client->GetReceivedReceiptID());
        }
    }
}

// A COMMIT whose receipt never comes does not return: it raises once the
// time-out has passed, and so does one whose connection ends first.
TEST_F(CommandFixture, ACommitTheBrokerDoesNotConfirmRaises) {
    Broker.OnFrame([](TFakeConnection& connection, const TFakeFrame& frame) {
        if (frame.Command != "COMMIT") return false;
        if (frame.Header("transaction") == "closed") connection.Close();
        return true;
    });
    Connect("?commit.receipt.timeout=300");
    EXPECT_THROW(client->CommitTransaction("silent"), EMQException);
    Connect("");
    EXPECT_ANY_THROW(client->CommitTransaction("closed"));
    EXPECT_FALSE(client->GetConnected());
}

TEST(SubscribeOptionsBuilder, SplitsTheDestinationText) {
    struct TCase {
        std::string Text, Name, Options;
    };
    const TCase cases[] = {
        {"/queue/a", "/queue/a", ""},
        {"/queue/a?x=1&y=2", "/queue/a", "x=1&y=2"},
        {"/queue/a?x=1?y", "/queue/a", "x=1?y"},
        {"?x=1", "", "x=1"},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(c.Name, TSubscribeOptionsBuilder::DestinationName(c.Text)) << c.Text;
        EXPECT_EQ(c.Options, TSubscribeOptionsBuilder::DestinationOptions(c.Text)) << c.Text;
    }
}

TEST(ParamNameValidator, KnowsExactlyTheOptionNames) {
    for (const char* name :
         {"connect.", "connect.heart-beat", "subscribe.receipt", "subscribe.receipt.timeout", "unsubscribe.receipt",
          "unsubscribe.receipt.timeout", "send.receipt", "send.receipt.timeout", "disconnect.receipt",
          "disconnect.receipt.timeout", "begin.receipt", "begin.receipt.timeout", "commit.receipt",
          "commit.receipt.timeout", "abort.receipt", "abort.receipt.timeout", "subscribe.transformation",
          "message.subscription_check"})
        EXPECT_TRUE(TKQParamNameValidator::IsValid(name)) << name;
    for (const char* name :
         {"", "connect", "Connect.host", "SEND.RECEIPT", "send.receipt.", "transformation", "ack.receipt"})
        EXPECT_FALSE(TKQParamNameValidator::IsValid(name)) << name;
}
