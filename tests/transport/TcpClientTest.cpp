// TKQTcpClient against the fake broker's raw mode (and plain sockets where the
// peer must misbehave in ways a serving broker cannot). Input is taken as the
// adapter takes it: wait for it, then take what is buffered.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/transport/KQTcpClient.h>
#include <ostrel/wire/KQStompFrameReader.h>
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

// What is left of limitMs since start; kTimeoutInfinite stays.
int32_t Left(TClock::time_point start, int32_t limitMs) {
    if (limitMs < 0) return limitMs;
    return static_cast<int32_t>(std::max<int64_t>(limitMs - MsSince(start), 0));
}

// Waits for input as the adapter does: false when none came in time; an
// ended stream raises (once its buffered bytes are taken).
bool AwaitInput(TKQTcpClient& client, int32_t timeoutMs) {
    if (!client.WaitForInputOrWake(-1, timeoutMs)) return false;
    if (client.InputBufferIsEmpty()) client.CheckForDisconnect(true, false);
    return true;
}

// Takes count bytes as they arrive within limitMs; fewer when time ran out.
std::string TakeInput(TKQTcpClient& client, size_t count, int32_t limitMs = 5000) {
    const auto start = TClock::now();
    std::string taken;
    while (taken.size() < count) {
        const std::string_view input = client.BufferedInput();
        const size_t part = std::min(input.size(), count - taken.size());
        taken.append(input.substr(0, part));
        client.Consume(part);
        if (taken.size() < count && !AwaitInput(client, Left(start, limitMs))) break;
    }
    return taken;
}

// Buffers what arrives until count bytes are there (false after 5 s).
bool BufferAtLeast(TKQTcpClient& client, size_t count) {
    const auto start = TClock::now();
    while (client.BufferedInput().size() < count)
        if (!client.CheckForDataOnSource(Left(start, 5000))) return false;
    return true;
}

// The next frame through the frame reader, as production reads it; none
// when it did not complete within limitMs.
std::shared_ptr<IStompFrame> NextFrame(TKQTcpClient& client, TKQStompFrameReader& reader, int32_t limitMs = 5000) {
    const auto start = TClock::now();
    for (;;) {
        for (std::string_view input = client.BufferedInput(); !input.empty(); input = client.BufferedInput()) {
            const TKQStompFrameReader::TResult result = reader.Feed(input, STOMP_VERSION_1_2);
            client.Consume(result.Consumed);
            if (result.Event == TKQStompFrameReader::TEvent::Frame) return reader.TakeFrame();
        }
        if (!AwaitInput(client, Left(start, limitMs))) return nullptr;
    }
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
        EXPECT_EQ("pong\r\n", TakeInput(client, 6));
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

TEST_F(TcpClientTest, CheckForDataOnSourceBuffersWhatArrives) {
    const auto peer = Open();
    EXPECT_TRUE(Client.InputBufferIsEmpty());
    EXPECT_FALSE(Client.CheckForDataOnSource(50));
    peer->SendRaw("hello\n");
    EXPECT_TRUE(Client.CheckForDataOnSource(5000));
    EXPECT_FALSE(Client.InputBufferIsEmpty());
    EXPECT_FALSE(Client.CheckForDisconnect());
    EXPECT_EQ("hello\n", Client.BufferedInput());
    Client.Consume(2);
    EXPECT_EQ("llo\n", Client.BufferedInput());
    Client.Consume(100);  // no more than is buffered
    EXPECT_TRUE(Client.InputBufferIsEmpty());

    // Bytes left unconsumed stay in front of what comes next.
    peer->SendRaw("abcd");
    ASSERT_TRUE(AwaitInput(Client, 5000));
    ASSERT_TRUE(BufferAtLeast(Client, 4));
    Client.Consume(2);
    peer->SendRaw("ef");
    ASSERT_TRUE(Client.CheckForDataOnSource(5000));
    EXPECT_EQ("cdef", Client.BufferedInput());
}

TEST_F(TcpClientTest, ALargeStreamArrivesInOrderThroughABufferOfOneReadChunk) {
    const auto peer = Open();
    std::string big(3u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    // From another thread: it does not fit the socket buffers at once.
    auto sender = std::async(std::launch::async, [&] { return peer->SendRaw(big); });
    std::string taken;
    size_t largest = 0;
    while (taken.size() < big.size() && AwaitInput(Client, 5000)) {
        const std::string_view input = Client.BufferedInput();
        largest = std::max(largest, input.size());
        taken.append(input);
        Client.Consume(input.size());
    }
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(big.size(), taken.size());
    EXPECT_TRUE(taken == big);
    // Taken as it comes, the input never needs more than one read's room.
    EXPECT_LE(largest, 64u * 1024);
}

TEST_F(TcpClientTest, WaitForInputOrWakeEndsForInputTimeOrWakeUp) {
    const auto peer = Open();
    TKQWakeEvent wake;
    // Nothing comes: the time-out.
    auto start = TClock::now();
    EXPECT_FALSE(Client.WaitForInputOrWake(wake.Descriptor(), 100));
    EXPECT_GE(MsSince(start), 95);
    EXPECT_FALSE(wake.Clear());

    // Signalled before the wait: it returns at once, not after its time-out.
    wake.Signal();
    start = TClock::now();
    EXPECT_FALSE(Client.WaitForInputOrWake(wake.Descriptor(), 20000));
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_TRUE(wake.Clear());

    // Signalled from another thread while the wait has no limit.
    auto waiter = std::async(std::launch::async,
                             [&] { return Client.WaitForInputOrWake(wake.Descriptor(), TKQTcpClient::kTimeoutInfinite); });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
    wake.Signal();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(wake.Clear());

    // Input: true, and a wake-up never hides input that has arrived.
    peer->SendRaw("in");
    EXPECT_TRUE(Client.WaitForInputOrWake(wake.Descriptor(), 5000));
    ASSERT_TRUE(BufferAtLeast(Client, 2));
    wake.Signal();
    EXPECT_TRUE(Client.WaitForInputOrWake(wake.Descriptor(), 5000));
    EXPECT_EQ("in", Client.BufferedInput());
    Client.Consume(2);
    EXPECT_FALSE(Client.WaitForInputOrWake(wake.Descriptor(), 5000));
    EXPECT_TRUE(wake.Clear());
    EXPECT_FALSE(wake.Clear());  // cleared once is cleared

    // The end of the stream: true, a read will not wait; taking raises.
    peer->Close();
    EXPECT_TRUE(Client.WaitForInputOrWake(wake.Descriptor(), 5000));
    EXPECT_TRUE(Client.InputBufferIsEmpty());
    EXPECT_THROW(Client.CheckForDisconnect(true, false), ETcpConnClosedGracefully);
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
    EXPECT_TRUE(Client.WaitForInputOrWake(-1, 0));
    EXPECT_EQ("x", TakeInput(Client, 1));
    EXPECT_THROW(Client.CheckForDisconnect(true, false), ETcpConnClosedGracefully);
    EXPECT_THROW(TakeInput(Client, 1), ETcpConnClosedGracefully);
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
    EXPECT_EQ(TKQTcpClient::kDefaultSendTimeout, Client.GetSendTimeout());
    {
        const auto peer = Open();  // the default is set on the socket too
        EXPECT_EQ(TKQTcpClient::kDefaultSendTimeout, Client.GetSendTimeout());
        Client.Disconnect();
    }
    Client.SetSendTimeout(3000);  // before connecting: applied on connect
    Open();
    EXPECT_EQ(3000, Client.GetSendTimeout());
    Client.SetSendTimeout(200);
    EXPECT_EQ(200, Client.GetSendTimeout());
    Client.SetSendTimeout(0);
    EXPECT_EQ(0, Client.GetSendTimeout());
    EXPECT_THROW(Client.SetSendTimeout(-1), EArgumentOutOfRange);
}

namespace {

// Accepts one connection and reads it a little at a time, so that every
// send() makes some progress and only a deadline for the whole write ends it.
class TricklingPeer {
public:
    TricklingPeer() : listener_(BindLoopback(port_, true, 1)) {
        const int small = 64 * 1024;  // inherited by the accepted socket
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        thread_ = std::thread([this] { Run(); });
    }
    ~TricklingPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    TricklingPeer(const TricklingPeer&) = delete;
    TricklingPeer& operator=(const TricklingPeer&) = delete;
    uint16_t Port() const { return port_; }

private:
    void Run() {
        pollfd wait{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&wait, 1, 20) == 0) {
        }
        if (stop_) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::vector<char> sink(16 * 1024);
        while (!stop_) {
            if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    }

    uint16_t port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Write with a send time-out of 300 ms fails by it, after about that long in
// all (the upper bound is far above, for a loaded machine).
void ExpectWriteTimesOutAfter300Ms(TKQTcpClient& client, std::string_view data) {
    const auto start = TClock::now();
    try {
        client.Write(data);
        ADD_FAILURE() << "written";
    } catch (const ETcpWriteTimeout& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("timed out after 300 ms")) << e.what();
    }
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 5000);
}

}  // namespace

TEST(TcpClient, TheSendTimeoutBoundsAWholeWriteToAPeerThatReadsTooLittle) {
    struct Case {
        std::string peer;
        size_t size;
    };
    // Per send() call, the trickle would let the write go on for half a minute.
    const Case cases[] = {{"never reads", 8u << 20}, {"reads a trickle", 32u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        Listener stalled(4);  // never accepts, never reads
        TricklingPeer trickling;
        TKQTcpClient client;
        client.SetHost("127.0.0.1");
        client.SetPort(c.peer == "never reads" ? stalled.Port() : trickling.Port());
        client.Connect();
        client.SetSendTimeout(300);
        ExpectWriteTimesOutAfter300Ms(client, std::string(c.size, 's'));
        // Whatever part of the frame went out, the stream cannot go on.
        EXPECT_THROW(client.Write("more"), ETcpSocketError);
    }
}

TEST(TcpClient, AWriterWaitingBehindAnotherIsToldWithinItsOwnDeadline) {
    Listener stalled(4);
    TKQTcpClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(stalled.Port());
    client.Connect();
    client.SetSendTimeout(20000);
    auto first = std::async(std::launch::async, [&] {
        try {
            client.Write(std::string(8u << 20, 'a'));
            return std::string("written");
        } catch (const ETcpNotConnected&) {
            return std::string("not connected");
        } catch (const ETcpError& e) {
            return std::string(e.what());
        }
    });
    // Once the first write holds the lock, nothing more goes out at once.
    ASSERT_TRUE(WaitUntil([&] { return !client.TryWrite(""); }));
    client.SetSendTimeout(300);
    ExpectWriteTimesOutAfter300Ms(client, std::string_view("SEND\n\n\0", 7));
    // The first is still under way with its own deadline; Disconnect ends it.
    EXPECT_EQ(std::future_status::timeout, first.wait_for(std::chrono::milliseconds(0)));
    client.Disconnect();
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ("not connected", first.get());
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
    EXPECT_EQ("answer\n", TakeInput(Client, 7));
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
    EXPECT_TRUE(client.InputBufferIsEmpty());
    EXPECT_TRUE(client.BufferedInput().empty());
    EXPECT_NO_THROW(client.Consume(1));
    EXPECT_TRUE(client.WaitForInputOrWake(-1, 0));  // a read fails at once
    EXPECT_THROW(AwaitInput(client, 0), ETcpNotConnected);
    EXPECT_FALSE(client.CheckForDataOnSource(0));
    EXPECT_TRUE(client.CheckForDisconnect(false));
    EXPECT_THROW(client.CheckForDisconnect(), ETcpNotConnected);
}

TEST_F(TcpClientTest, DisconnectWakesAReaderBlockedOnAnotherThread) {
    const auto peer = Open();
    peer->SendRaw("stale");
    auto reader = std::async(std::launch::async, [&] {
        // The five bytes stay buffered while the reader waits for more.
        if (!BufferAtLeast(Client, 5)) return std::string("no input");
        if (Client.CheckForDataOnSource(TKQTcpClient::kTimeoutInfinite)) return std::string("more input");
        try {
            Client.CheckForDisconnect(true, true);
            return std::string("still connected");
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
    EXPECT_TRUE(Client.InputBufferIsEmpty());
    next->SendRaw("fresh\n");
    EXPECT_EQ("fresh\n", TakeInput(Client, 6));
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
    TKQStompFrameReader reader;
    for (int i = 0; i < kFrames; ++i) {
        const auto frame = NextFrame(client, reader);
        ASSERT_TRUE(frame) << "frame " << i;
        ASSERT_EQ("MESSAGE", frame->GetCommand());
        ASSERT_EQ(std::to_string(i), frame->GetBody());
    }
    writer.get();
}
