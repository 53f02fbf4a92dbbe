// The fake broker itself, seen from plain sockets.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/DeadPort.h"
#include "tests/support/FakeBrokerFixture.h"

using namespace ostrel::testing;

namespace {

// A minimal blocking client for looking at the broker's bytes.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = LoopbackAddress(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    // Reads until the received bytes contain marker; false when 10 s pass first.
    bool ReadUntil(const std::string& marker) {
        return ReadWhile([&] { return received_.find(marker) == std::string::npos; });
    }
    // Reads until the broker closes the connection.
    bool ReadToEnd() {
        return ReadWhile([&] { return !closed_; });
    }
    const std::string& Received() const { return received_; }
    bool Closed() const { return closed_; }

private:
    template <typename Pred>
    bool ReadWhile(Pred more) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (more()) {
            if (closed_ || std::chrono::steady_clock::now() >= end) return !more();
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                closed_ = true;
                continue;
            }
            received_.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

const std::string kNul(1, '\0');

}  // namespace

TEST_F(FakeStompBrokerTest, ConnectedAnswerFollowsSettingsAndNegotiation) {
    struct Case {
        std::string acceptVersion;  // "" sends no accept-version header
        std::optional<std::string> version;
        std::string expectedVersionLine;  // "" when no version header is expected
    };
    const Case cases[] = {
        {"1.0,1.1,1.2", std::nullopt, "version:1.2\n"},
        {"1.1,1.0", std::nullopt, "version:1.1\n"},
        {"", std::nullopt, ""},
        {"1.2", std::string("1.1"), "version:1.1\n"},
        {"1.2", std::string(""), ""},
    };
    Broker.SetServer("Fake/9");
    Broker.SetHeartBeat("100,200");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acceptVersion);
        Broker.SetVersion(c.version);
        RawClient client(Broker.GetPort());
        ASSERT_TRUE(client.Connected());
        const std::string header = c.acceptVersion.empty() ? "" : "accept-version:" + c.acceptVersion + "\n";
        client.Send("CONNECT\n" + header + "host:/\n\n" + kNul);
        ASSERT_TRUE(client.ReadUntil(kNul + "\n"));
        const std::string& answer = client.Received();
        EXPECT_EQ(0u, answer.find("CONNECTED\nserver:Fake/9\nsession:session-"));
        EXPECT_NE(std::string::npos, answer.find("\nheart-beat:100,200\n"));
        if (c.expectedVersionLine.empty())
            EXPECT_EQ(std::string::npos, answer.find("version:"));
        else
            EXPECT_NE(std::string::npos, answer.find("\n" + c.expectedVersionLine + "\n"));
    }
    // One connection per case, in sequence, each recorded with its index.
    ASSERT_TRUE(Broker.WaitForFrames(std::size(cases)));
    const auto frames = Broker.Frames();
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(static_cast<int>(i), frames[i].Connection);
}

TEST_F(FakeStompBrokerTest, RecordsFramesAsWrittenAndAnswersReceipts) {
    RawClient client(Broker.GetPort());
    const std::string send = "SEND\ndestination:/queue/a\nx:a\\cb\ncontent-length:3\n\na" + kNul + "b" + kNul;
    // Heart-beats before and between frames, a frame without content-length, CR LF lines.
    client.Send("\n\n" + send + "\nACK\r\nid:7\r\nreceipt:r-1\r\n\r\n" + kNul);
    ASSERT_TRUE(Broker.WaitForFrames(2));
    ASSERT_TRUE(client.ReadUntil("receipt-id:r-1\n\n" + kNul + "\n"));

    const TFakeFrame first = Broker.Frame(0);
    EXPECT_EQ("SEND", first.Command);
    EXPECT_EQ((std::vector<std::string>{"destination", "x", "content-length"}), first.HeaderNames());
    EXPECT_EQ("a\\cb", first.Header("x"));  // no unescaping
    EXPECT_EQ(std::string("a\0b", 3), first.Body);
    EXPECT_EQ(send, first.Raw);

    const TFakeFrame second = Broker.Frame(1);
    EXPECT_EQ("ACK", second.Command);
    EXPECT_EQ("7", second.Header("id"));
    EXPECT_EQ("", second.Body);
    EXPECT_EQ(0u, client.Received().find("RECEIPT\nreceipt-id:r-1\n\n" + kNul + "\n"));
    EXPECT_EQ(3, Broker.Connection(0)->HeartbeatsReceived());
    EXPECT_EQ(1u, Broker.FramesOf("ACK").size());
}

TEST_F(FakeStompBrokerTest, DisconnectIsReceiptedThenClosed) {
    RawClient client(Broker.GetPort());
    client.Send("DISCONNECT\nreceipt:bye\n\n" + kNul);
    ASSERT_TRUE(client.ReadToEnd());
    EXPECT_EQ("RECEIPT\nreceipt-id:bye\n\n" + kNul + "\n", client.Received());
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
}

TEST_F(FakeStompBrokerTest, ScriptsAnswerPerConnectionAndTwoClientsRunAtOnce) {
    Broker.OnFrame([](TFakeConnection& connection, const TFakeFrame& frame) {
        if (frame.Command != "SUBSCRIBE") return false;
        connection.Send(TFakeFrame("MESSAGE", {{"subscription", frame.Header("id")}}, "hi"));
        return true;
    });
    RawClient a(Broker.GetPort());
    RawClient b(Broker.GetPort());
    ASSERT_TRUE(Broker.WaitForConnections(2));
    b.Send("SUBSCRIBE\nid:b\nreceipt:ignored\n\n" + kNul);
    a.Send("SUBSCRIBE\nid:a\n\n" + kNul);
    ASSERT_TRUE(a.ReadUntil("hi" + kNul + "\n"));
    ASSERT_TRUE(b.ReadUntil("hi" + kNul + "\n"));
    EXPECT_EQ("MESSAGE\nsubscription:a\ncontent-length:2\n\nhi" + kNul + "\n", a.Received());
    // The script answered, so the default RECEIPT was left out.
    EXPECT_EQ("MESSAGE\nsubscription:b\ncontent-length:2\n\nhi" + kNul + "\n", b.Received());
}

TEST_F(FakeStompBrokerTest, ScriptsCanCloseDuringConnectAndSilenceReceipts) {
    Broker.SetAnswerReceipts(false);
    Broker.OnFrame([](TFakeConnection& connection, const TFakeFrame& frame) {
        if (frame.Command == "CONNECT" && frame.HasHeader("cut")) {
            connection.SendRaw("CONNECTED\nversion:1.2\n");  // broken off inside the header
            connection.Close();
            return true;
        }
        return false;
    });
    RawClient cut(Broker.GetPort());
    cut.Send("CONNECT\ncut:yes\n\n" + kNul);
    ASSERT_TRUE(cut.ReadToEnd());
    EXPECT_EQ("CONNECTED\nversion:1.2\n", cut.Received());

    // Frames are answered in order, so a RECEIPT would come before CONNECTED.
    RawClient silent(Broker.GetPort());
    silent.Send("SEND\ndestination:/queue/a\nreceipt:1\n\n" + kNul + "CONNECT\n\n" + kNul);
    ASSERT_TRUE(silent.ReadUntil("CONNECTED"));
    EXPECT_EQ(0u, silent.Received().find("CONNECTED"));
}

TEST_F(FakeStompBrokerTest, HeartbeatsFlowOnAPeriodUntilStopped) {
    Broker.OnAccept([](TFakeConnection& connection) { connection.StartHeartbeats(20); });
    RawClient client(Broker.GetPort());
    ASSERT_TRUE(client.ReadUntil("\n\n\n"));
    EXPECT_EQ(std::string::npos, client.Received().find_first_not_of('\n'));
    Broker.Connection(0)->StopHeartbeats();
    client.Send("CONNECT\n\n" + kNul);
    ASSERT_TRUE(client.ReadUntil("CONNECTED"));
}

TEST_F(FakeStompBrokerTest, MalformedInputIsRecordedAnsweredAndClosed) {
    const std::string inputs[] = {
        "SEND\nno colon here\n\n" + kNul,
        "SEND\ncontent-length:x1\n\n" + kNul,
        "SEND\ncontent-length:1\n\nab" + kNul,
    };
    for (size_t i = 0; i < std::size(inputs); ++i) {
        RawClient client(Broker.GetPort());
        client.Send(inputs[i]);
        ASSERT_TRUE(client.ReadToEnd()) << i;
        EXPECT_EQ(0u, client.Received().find("ERROR\nmessage:")) << i;
        EXPECT_EQ(i + 1, Broker.Errors().size());
    }
    EXPECT_EQ(0u, Broker.FrameCount());
}

TEST_F(FakeStompBrokerTest, StopClosesLiveConnectionsAndKeepsRecords) {
    RawClient client(Broker.GetPort());
    client.Send("CONNECT\n\n" + kNul);
    ASSERT_TRUE(client.ReadUntil("CONNECTED"));
    const auto connection = Broker.Connection(0);
    Broker.Stop();
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_TRUE(client.ReadToEnd());
    EXPECT_EQ("CONNECT\n\n" + kNul, connection->Received());
    EXPECT_FALSE(connection->SendRaw("late"));
}
