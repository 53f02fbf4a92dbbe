// TKQTcpClient against the fake broker's raw mode (and plain sockets where the
// peer must misbehave in ways a serving broker cannot).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/transport/KQTcpClient.h>
#include "tests/support/DeadPort.h"
#include "tests/support/FakeBrokerFixture.h"

using namespace ostrel;
using namespace ostrel::testing;

namespace {

using TClock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& condition) {
    const auto end = TClock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (TClock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int64_t MsSince(TClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

// A listening socket on 127.0.0.1 that the test controls directly.
class Listener {
public:
    explicit Listener(int backlog) { fd_ = BindLoopback(port_, true, backlog); }
    ~Listener() {
        for (int fd : extra_) ::close(fd);
        ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return port_; }
    // Starts connections that are never accepted, so the accept queue fills up.
    void Crowd(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const sockaddr_in address = LoopbackAddress(port_);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            extra_.push_back(fd);
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> extra_;
};

class TcpClientTest : public FakeStompBrokerTest {
protected:
    TFakeStompBroker::TMode Mode() const override { return TFakeStompBroker::TMode::Raw; }

    // Connects Client to the broker and returns the broker's end.
    std::shared_ptr<TFakeConnection> Open() {
        Client.SetHost(Broker.GetHost());
        Client.SetPort(Broker.GetPort());
        Client.Connect();
        const size_t index = opened_++;
        EXPECT_TRUE(Broker.WaitForConnections(index + 1));
        return Broker.Connection(index);
    }

    TKQTcpClient Client;

private:
    size_t opened_ = 0;
};

}  // namespace

TEST(TcpClient, ConnectsOverIPv4AndIPv6) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        TFakeStompBroker broker;
        broker.Start(TFakeStompBroker::TMode::Raw, ipv6);
        TKQTcpClient client;
        client.SetHost(broker.GetHost());
        client.SetPort(broker.GetPort());
        client.SetIPVersion(ipv6 ? TKQIPVersion::IPv6 : TKQIPVersion::IPv4);
        client.Connect();
        EXPECT_TRUE(client.IsConnected());
        client.Write("ping\n");
        ASSERT_TRUE(broker.WaitForConnections(1));
        const auto peer = broker.Connection(0);
        ASSERT_TRUE(peer->WaitReceived(5));
        EXPECT_EQ("ping\n", peer->Received());
        peer->SendRaw("pong\r\n");
        EXPECT_EQ("pong", client.ReadLine('\n', 5000));
        client.Disconnect();
        EXPECT_FALSE(client.IsConnected());
        EXPECT_TRUE(peer->WaitClosed());
    }
}

TEST(TcpClient, ConnectFailuresNameTheTargetAndTheReason) {
    int closedPort;
    {
        Listener gone(1);
        closedPort = gone.Port();
    }
    struct Case {
        std::string host;
        int32_t port;
        TKQIPVersion version;
        std::string expected;  // part of the message
        int errorCode;
    };
    const Case cases[] = {
        {"127.0.0.1", closedPort, TKQIPVersion::IPv4,
         "Cannot connect to 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused", ECONNREFUSED},
        {"::1", closedPort, TKQIPVersion::IPv6,
         "Cannot connect to [::1]:" + std::to_string(closedPort) + ": Connection refused", ECONNREFUSED},
        {"127.0.0.1", 0, TKQIPVersion::IPv4, "127.0.0.1:0: the port must be from 1 to 65535", 0},
        {"127.0.0.1", 70000, TKQIPVersion::IPv4, "127.0.0.1:70000: the port", 0},
        {"", 61613, TKQIPVersion::IPv4, "no host given", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TKQTcpClient client;
        client.SetHost(c.host);
        client.SetPort(c.port);
        client.SetIPVersion(c.version);
        try {
            client.Connect();
            ADD_FAILURE() << "connected";
        } catch (const ETcpConnectError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.expected)) << e.what();
            EXPECT_EQ(c.errorCode, e.GetErrorCode());
        }
        EXPECT_FALSE(client.IsConnected());
    }
}

TEST(TcpClient, ConnectTimeoutIsHonouredWhenTheServerDoesNotAnswer) {
    // A full accept queue makes the kernel drop further handshakes unanswered.
    Listener crowded(0);
    crowded.Crowd(3);
    TKQTcpClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(crowded.Port());
    client.SetConnectTimeout(300);
    const auto start = TClock::now();
    try {
        client.Connect();
        ADD_FAILURE() << "connected";
    } catch (const ETcpConnectError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no answer within 300 ms")) << e.what();
    }
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 10000);  // not the OS's own limit of minutes
}

TEST_F(TcpClientTest, ConnectTwiceRaisesAndAClosedConnectionIsReplaced) {
    const auto first = Open();
    EXPECT_THROW(Client.Connect(), ETcpError);
    first->Close();
    ASSERT_TRUE(WaitUntil([&] { return Client.CheckForDisconnect(false); }));
    const auto second = Open();
    Client.Write("x");
    ASSERT_TRUE(second->WaitReceived(1));
    EXPECT_EQ("", first->Received());
}

TEST_F(TcpClientTest, ReadLineEndsAtTheTerminatorAndDropsACrBeforeLf) {
    struct Case {
        std::string sent;
        char terminator;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"abc\r\n", '\n', {"abc"}},
        {"abc\n", '\n', {"abc"}},
        {"\n\r\n", '\n', {"", ""}},
        {"a\rb\n", '\n', {"a\rb"}},
        {"a\r\r\n", '\n', {"a\r"}},
        {"one\ntwo\r\nthree\n", '\n', {"one", "two", "three"}},
        {std::string("x\r\0y\0", 5), '\0', {"x\r", "y"}},
        {"caf\xc3\xa9\n", '\n', {"caf\xc3\xa9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        const auto peer = Open();
        peer->SendRaw(c.sent);
        for (const std::string& line : c.lines) {
            EXPECT_EQ(line, Client.ReadLine(c.terminator, 5000));
            EXPECT_FALSE(Client.ReadLineTimedOut());
        }
        EXPECT_TRUE(Client.InputBufferIsEmpty());
        Client.Disconnect();
    }
}

TEST_F(TcpClientTest, ReadLineTimesOutAndKeepsThePartialLine) {
    const auto peer = Open();
    peer->SendRaw("par");
    const auto start = TClock::now();
    EXPECT_EQ("", Client.ReadLine('\n', 100));
    EXPECT_TRUE(Client.ReadLineTimedOut());
    EXPECT_GE(MsSince(start), 95);

    // Without a time-out of its own the read time-out applies.
    Client.SetReadTimeout(50);
    EXPECT_EQ("", Client.ReadLine());
    EXPECT_TRUE(Client.ReadLineTimedOut());

    peer->SendRaw("tial\n");
    EXPECT_EQ("partial", Client.ReadLine('\n', 5000));
    EXPECT_FALSE(Client.ReadLineTimedOut());
}

TEST_F(TcpClientTest, LinesLongerThanTheLimitRaiseAndAreSkipped) {
    struct Case {
        int32_t maxLineLength;  // the client's setting
        int32_t maxLength;      // passed to ReadLine; 0 takes the setting
        size_t length;          // of the line sent
        std::string ending;
        bool tooLong;
    };
    const Case cases[] = {
        {16, 0, 16, "\n", false},
        {16, 0, 16, "\r\n", false},  // the CR is not part of the line
        {16, 0, 17, "\n", true},
        {16, 0, 17, "\r\n", true},
        {1000, 8, 9, "\n", true},
        {1000, 8, 8, "\n", false},
        {TKQTcpClient::kDefaultMaxLineLength, 0, 16384, "\n", false},
        {TKQTcpClient::kDefaultMaxLineLength, 0, 16385, "\n", true},
        // Far longer than the limit: raised before the line's end arrives.
        {TKQTcpClient::kDefaultMaxLineLength, 0, 4u << 20, "\n", true},
    };
    EXPECT_EQ(TKQTcpClient::kDefaultMaxLineLength, Client.GetMaxLineLength());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " of " + std::to_string(c.maxLineLength));
        const auto peer = Open();
        Client.SetMaxLineLength(c.maxLineLength);
        // From another thread: a long line does not fit the socket buffers at once.
        auto sender = std::async(std::launch::async,
                                 [&] { return peer->SendRaw(std::string(c.length, 'a') + c.ending + "next\n"); });
        if (c.tooLong) {
            EXPECT_THROW(Client.ReadLine('\n', 5000, c.maxLength), ETcpLineTooLong);
        } else {
            EXPECT_EQ(c.length, Client.ReadLine('\n', 5000, c.maxLength).size());
        }
        EXPECT_EQ("next", Client.ReadLine('\n', 5000, c.maxLength));
        EXPECT_TRUE(sender.get());
        Client.Disconnect();
    }
}

TEST_F(TcpClientTest, ReadBytesWaitsForAllUnderTheReadTimeout) {
    const auto peer = Open();
    EXPECT_EQ("", Client.ReadBytes(0));
    Client.SetReadTimeout(150);
    peer->SendRaw("abcd");
    const auto start = TClock::now();
    EXPECT_THROW(Client.ReadBytes(10), ETcpReadTimeout);
    EXPECT_GE(MsSince(start), 145);
    EXPECT_FALSE(Client.InputBufferIsEmpty());  // the four bytes wait for the next read

    peer->SendRaw("efghij");
    EXPECT_EQ("abcdefghij", Client.ReadBytes(10));
    EXPECT_THROW(Client.ReadByte(), ETcpReadTimeout);
    peer->SendRaw(std::string("\0\n", 2));
    EXPECT_EQ(0, Client.ReadByte());
    EXPECT_EQ(10, Client.ReadByte());

    // A large body arrives in many socket reads.
    std::string big(3u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    auto sender = std::async(std::launch::async, [&] { return peer->SendRaw(big); });
    Client.SetReadTimeout(5000);
    EXPECT_EQ(big, Client.ReadBytes(big.size()));
    EXPECT_TRUE(sender.get());
    EXPECT_TRUE(Client.InputBufferIsEmpty());
}

TEST_F(TcpClientTest, CheckForDataOnSourceBuffersWhatArrives) {
    const auto peer = Open();
    EXPECT_TRUE(Client.InputBufferIsEmpty());
    EXPECT_FALSE(Client.CheckForDataOnSource(50));
    peer->SendRaw("hello\n");
    EXPECT_TRUE(Client.CheckForDataOnSource(5000));
    EXPECT_FALSE(Client.InputBufferIsEmpty());
    EXPECT_FALSE(Client.CheckForDisconnect());
    EXPECT_EQ("hello", Client.ReadLine('\n', 0));  // served from the buffer
    EXPECT_TRUE(Client.InputBufferIsEmpty());
}

TEST_F(TcpClientTest, PeerCloseShowsOnceTheBufferIsDrained) {
    const auto peer = Open();
    peer->SendRaw("x");
    peer->Close();
    ASSERT_TRUE(Client.CheckForDataOnSource(5000));
    // The next look finds the end of the stream.
    ASSERT_TRUE(WaitUntil([&] { return !Client.CheckForDataOnSource(100); }));
    EXPECT_FALSE(Client.IsConnected());

    // Buffered bytes are still there to read: no raise unless told to ignore them.
    EXPECT_TRUE(Client.CheckForDisconnect(true, false));
    EXPECT_THROW(Client.CheckForDisconnect(true, true), ETcpConnClosedGracefully);
    EXPECT_EQ('x', Client.ReadByte());
    EXPECT_THROW(Client.CheckForDisconnect(true, false), ETcpConnClosedGracefully);
    EXPECT_THROW(Client.ReadByte(), ETcpConnClosedGracefully);
    EXPECT_THROW(Client.ReadLine('\n', 1000), ETcpConnClosedGracefully);
}

TEST_F(TcpClientTest, CheckForDisconnectNoticesAClosedPeerByItself) {
    const auto peer = Open();
    EXPECT_FALSE(Client.CheckForDisconnect());
    peer->Close();
    EXPECT_TRUE(WaitUntil([&] {
        try {
            Client.CheckForDisconnect();
            return false;
        } catch (const ETcpConnClosedGracefully&) {
            return true;
        }
    }));
}

TEST_F(TcpClientTest, WritingToAClosedPeerRaisesInsteadOfKillingTheProcess) {
    const auto peer = Open();
    peer->Close();
    ASSERT_TRUE(peer->WaitClosed());
    const std::string chunk(64 * 1024, 'w');
    bool raised = false;
    for (int i = 0; i < 200 && !raised; ++i) {
        try {
            Client.Write(chunk);
        } catch (const ETcpSocketError& e) {
            raised = true;
            EXPECT_TRUE(e.GetErrorCode() == EPIPE || e.GetErrorCode() == ECONNRESET) << e.what();
        }
    }
    EXPECT_TRUE(raised);
}

TEST_F(TcpClientTest, SendTimeoutIsSetOnTheSocket) {
    Client.SetSendTimeout(3000);  // before connecting: applied on connect
    Open();
    EXPECT_EQ(3000, Client.GetSendTimeout());
    Client.SetSendTimeout(200);
    EXPECT_EQ(200, Client.GetSendTimeout());
    Client.SetSendTimeout(0);
    EXPECT_EQ(0, Client.GetSendTimeout());
    EXPECT_THROW(Client.SetSendTimeout(-1), EArgumentOutOfRange);
}

TEST(TcpClient, WriteToAPeerThatNeverReadsEndsAtTheSendTimeout) {
    Listener stalled(4);  // never accepts, never reads
    TKQTcpClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(stalled.Port());
    client.Connect();
    client.SetSendTimeout(200);
    const std::string chunk(1 << 20, 's');
    bool timedOut = false;
    for (int i = 0; i < 512 && !timedOut; ++i) {
        try {
            client.Write(chunk);
        } catch (const ETcpWriteTimeout& e) {
            timedOut = true;
            EXPECT_NE(std::string::npos, std::string(e.what()).find("timed out")) << e.what();
        }
    }
    EXPECT_TRUE(timedOut);
    // Whatever part of the last chunk went out, the stream cannot go on.
    EXPECT_THROW(client.Write("more"), ETcpSocketError);
}

TEST_F(TcpClientTest, DeferredBytesKeepTheirOrderWithWrites) {
    const auto peer = Open();
    Client.WriteDeferred("ACK 1;");
    Client.WriteDeferred("ACK 2;");
    Client.Write("SEND 3;");
    Client.WriteDeferred("ACK 4;");
    Client.FlushDeferredWrites(0);
    const std::string expected = "ACK 1;ACK 2;SEND 3;ACK 4;";
    ASSERT_TRUE(peer->WaitReceived(expected.size()));
    EXPECT_EQ(expected, peer->Received());
}

TEST_F(TcpClientTest, DeferredBytesGoOutBeforeAReadWaitsForInput) {
    const auto peer = Open();
    // The peer answers only what it has received, as a broker answers a frame.
    auto answer = std::async(std::launch::async, [&] {
        if (peer->WaitReceived(5)) peer->SendRaw("answer\n");
    });
    Client.WriteDeferred("ask\n\n");
    EXPECT_EQ("answer", Client.ReadLine('\n', 5000));
    EXPECT_FALSE(Client.ReadLineTimedOut());
    answer.get();
}

TEST_F(TcpClientTest, DeferredBytesGoOutOnceTheyAreOldEnoughOrLarge) {
    const auto peer = Open();
    Client.WriteDeferred("young");
    Client.FlushDeferredWrites(60000);
    Client.Write("|");  // what waited goes first in any case
    ASSERT_TRUE(peer->WaitReceived(6));
    EXPECT_EQ("young|", peer->Received());

    Client.WriteDeferred("old");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client.FlushDeferredWrites(10);
    ASSERT_TRUE(peer->WaitReceived(9));
    EXPECT_EQ("young|old", peer->Received());

    // 64 KiB are not held back.
    const std::string large(64 * 1024, 'L');
    Client.WriteDeferred(large);
    ASSERT_TRUE(peer->WaitReceived(9 + large.size()));
}

TEST_F(TcpClientTest, DisconnectSendsDeferredBytesAndLaterDeferralsRaise) {
    auto peer = Open();
    Client.WriteDeferred("DISCONNECT");
    Client.Disconnect();
    ASSERT_TRUE(peer->WaitReceived(10));
    EXPECT_EQ("DISCONNECT", peer->Received());
    EXPECT_THROW(Client.WriteDeferred("late"), ETcpNotConnected);
    EXPECT_NO_THROW(Client.FlushDeferredWrites(0));

    // A peer that closed, once a read has seen it, takes no deferred bytes either.
    peer = Open();
    peer->Close();
    ASSERT_TRUE(WaitUntil([&] { return Client.CheckForDisconnect(false); }));
    EXPECT_THROW(Client.WriteDeferred("late"), ETcpConnClosedGracefully);
}

TEST(TcpClient, OperationsWithoutAConnection) {
    TKQTcpClient client;
    EXPECT_FALSE(client.IsConnected());
    EXPECT_NO_THROW(client.Disconnect());
    EXPECT_THROW(client.Write("x"), ETcpNotConnected);
    EXPECT_THROW(client.ReadLine(), ETcpNotConnected);
    EXPECT_THROW(client.ReadBytes(1), ETcpNotConnected);
    EXPECT_TRUE(client.InputBufferIsEmpty());
    EXPECT_FALSE(client.CheckForDataOnSource(0));
    EXPECT_TRUE(client.CheckForDisconnect(false));
    EXPECT_THROW(client.CheckForDisconnect(), ETcpNotConnected);
}

TEST_F(TcpClientTest, DisconnectWakesAReaderBlockedOnAnotherThread) {
    const auto peer = Open();
    peer->SendRaw("stale");
    auto reader = std::async(std::launch::async, [&] {
        try {
            Client.ReadLine('\n', TKQTcpClient::kTimeoutInfinite);
            return std::string("returned");
        } catch (const ETcpNotConnected&) {
            return std::string("not connected");
        }
    });
    // Give the reader time to block; Disconnect must wake it either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client.Disconnect();
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ("not connected", reader.get());
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_THROW(Client.Write("x"), ETcpNotConnected);

    // A new connection starts with an empty buffer.
    const auto next = Open();
    next->SendRaw("fresh\n");
    EXPECT_EQ("fresh", Client.ReadLine('\n', 5000));
}

// One thread writes frames while another reads the broker's answers.
class TcpClientDuplexTest : public FakeStompBrokerTest {};

TEST_F(TcpClientDuplexTest, OneReaderAndOneWriterAtOnce) {
    Broker.OnFrame([](TFakeConnection& connection, const TFakeFrame& frame) {
        connection.Send(TFakeFrame("MESSAGE", {}, frame.Body));
        return true;
    });
    TKQTcpClient client;
    client.SetHost(Broker.GetHost());
    client.SetPort(Broker.GetPort());
    client.Connect();
    constexpr int kFrames = 2000;
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kFrames; ++i) client.Write("SEND\n\n" + std::to_string(i) + std::string(1, '\0'));
    });
    client.SetReadTimeout(5000);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ("MESSAGE", client.ReadLine('\n', 5000));
        const std::string lengthLine = client.ReadLine('\n', 5000);
        ASSERT_EQ(0u, lengthLine.find("content-length:"));
        ASSERT_EQ("", client.ReadLine('\n', 5000));
        ASSERT_FALSE(client.ReadLineTimedOut());
        const size_t length = std::stoul(lengthLine.substr(15));
        ASSERT_EQ(std::to_string(i), client.ReadBytes(length));
        ASSERT_EQ(0, client.ReadByte());
        ASSERT_EQ('\n', client.ReadByte());
    }
    writer.get();
}
