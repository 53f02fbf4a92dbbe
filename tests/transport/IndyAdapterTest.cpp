#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <ostrel/core/MainThread.h>
#include <ostrel/wire/KQStompEncoder.h>
#include <ostrel/wire/KQStompFrame.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQAdapterRegistry.h>
#include <ostrel/transport/KQCommAdapterIndy.h>
#include "tests/support/FakeBrokerFixture.h"
#include "tests/support/ErrorText.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using namespace ostrel::testing;
using ostrel::testing::ErrorText;
using ostrel::testing::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

int64_t ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An adapter wired like the STOMP client wires it: CONNECT on connect, every
// frame recorded with the thread that handled it.
class AdapterFixture : public FakeStompBrokerTest {
protected:
    void SetUp() override {
        FakeStompBrokerTest::SetUp();
        adapter = std::make_shared<TKQCommAdapterIndy>();
        adapter->SetURI(CreateURI(Broker.GetUrl(), 61613));
        adapter->SetOnConnected([](IStompCommAdapter& sender) {
            TKQStompFrame connect("CONNECT");
            connect.AddHeader("accept-version", "1.2");
            sender.Write(EncodeFrame(connect, STOMP_VERSION_1_0), -1);
        });
        adapter->SetOnFrame([this](const std::shared_ptr<IStompFrame>& frame) {
            std::lock_guard g(mutex);
            frames.push_back(frame);
            threads.push_back(std::this_thread::get_id());
            if (onFrame) onFrame(*frame);
        });
    }
    void TearDown() override {
        adapter.reset();
        FakeStompBrokerTest::TearDown();
    }
    size_t FrameCount() {
        std::lock_guard g(mutex);
        return frames.size();
    }
    std::shared_ptr<IStompFrame> FrameAt(size_t i) {
        std::lock_guard g(mutex);
        return frames.at(i);
    }
    void SendMessage(const std::string& body) {
        TFakeFrame m;
        m.Command = "MESSAGE";
        m.Headers = {{"destination", "/queue/a"}, {"message-id", "m"}};
        m.Body = body;
        Broker.Connection(0)->Send(m);
    }

    std::shared_ptr<TKQCommAdapterIndy> adapter;
    std::mutex mutex;
    std::vector<std::shared_ptr<IStompFrame>> frames;
    std::vector<std::thread::id> threads;
    std::function<void(const IStompFrame&)> onFrame;
};

}  // namespace

TEST_F(AdapterFixture, ConnectWritesConnectAndDispatchesTheAnswer) {
    adapter->Connect();
    EXPECT_TRUE(adapter->IsConnected());
    ASSERT_EQ(1u, FrameCount());
    EXPECT_EQ("CONNECTED", FrameAt(0)->GetCommand());
    EXPECT_EQ(std::this_thread::get_id(), threads[0]);
    ASSERT_TRUE(Broker.WaitForFrame("CONNECT"));
    EXPECT_EQ("1.2", Broker.FramesOf("CONNECT")[0].Header("accept-version"));

    EXPECT_EQ("Transport layer is already connected.", ErrorText<EMQException>([&] { adapter->Connect(); }));
    EXPECT_EQ("Transport layer is already connected.",
              ErrorText<EMQException>([&] { adapter->SetURI(CreateURI(Broker.GetUrl(), 61613)); }));
    adapter->Disconnect();
    EXPECT_FALSE(adapter->IsConnected());
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
}

TEST_F(AdapterFixture, SilentBrokerFailsTheConnectAfterTheConnectTimeOut) {
    Broker.SetAnswerConnect(false);
    adapter->SetConnectTimeout(1000);
    adapter->SetUseConnectTimeout(true);
    const auto start = Clock::now();
    EXPECT_EQ("ReadOneMessage: received no data.", ErrorText<EMQException>([&] { adapter->Connect(); }));
    EXPECT_GE(ElapsedMs(start), 950);
    EXPECT_FALSE(adapter->IsConnected());
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
    // A later attempt may succeed.
    Broker.SetAnswerConnect(true);
    adapter->Connect();
    EXPECT_TRUE(adapter->IsConnected());
}

TEST_F(AdapterFixture, RefusedConnectionRaisesAndLeavesTheAdapterDisconnected) {
    const std::string url = Broker.GetUrl();
    Broker.Stop();
    adapter->SetURI(CreateURI(url, 61613));
    EXPECT_THROW(adapter->Connect(), ETcpConnectError);
    EXPECT_FALSE(adapter->IsConnected());
}

TEST_F(AdapterFixture, BodyThatNeverCompletesTimesOutInsideTheFrame) {
    adapter->Connect();
    Broker.Connection(0)->SendRaw(std::string("MESSAGE\ncontent-length:10\n\nabcd", 30));
    const auto start = Clock::now();
    // The frame's own deadline ends it, long before the caller's.
    const std::string message = ErrorText<EKQStompError>([&] { adapter->ReadOneMessage(20000, true); });
    EXPECT_EQ(0u, message.rfind("Timed out inside a frame: ", 0)) << message;
    EXPECT_GE(ElapsedMs(start), 4900);
    EXPECT_LT(ElapsedMs(start), 15000);
}

// Frame ends STOMP allows, as brokers send them (RabbitMQ with
// stomp.trailing_lf = false sends NUL alone), read on the TCP path.
TEST_F(AdapterFixture, FramesEndingInNulAloneOrSeveralLineEndsAreRead) {
    Broker.OnFrame([](TFakeConnection& connection, const TFakeFrame& f) {
        if (f.Command != "CONNECT") return false;
        connection.SendRaw(std::string("CONNECTED\nversion:1.2\n\n\0", 24));
        return true;
    });
    const auto start = Clock::now();
    adapter->Connect();
    EXPECT_LT(ElapsedMs(start), 4000);
    ASSERT_EQ(1u, FrameCount());
    EXPECT_EQ("1.2", FrameAt(0)->GetHeader("version"));
    using namespace std::string_literals;
    Broker.Connection(0)->SendRaw(
        "MESSAGE\ncontent-length:1\n\na\0"
        "MESSAGE\ncontent-length:1\n\nb\0\r\n"
        "MESSAGE\n\nc without length\0\n\n\r\n\n"
        "MESSAGE\nk:\xff\xfe\n\nd\0"s);
    for (int i = 0; i < 4; ++i) adapter->ReadOneMessage(2000, true);
    ASSERT_EQ(5u, FrameCount());
    EXPECT_EQ("a", FrameAt(1)->GetBody());
    EXPECT_EQ("b", FrameAt(2)->GetBody());
    EXPECT_EQ("c without length", FrameAt(3)->GetBody());
    EXPECT_EQ("d", FrameAt(4)->GetBody());
    // Header text is UTF-8: each ill-formed octet becomes U+FFFD.
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", FrameAt(4)->GetHeader("k"));
    EXPECT_TRUE(adapter->IsConnected());
}

TEST_F(AdapterFixture, ReadOneMessageWaitsAtLeastTwentyMilliseconds) {
    adapter->Connect();
    const auto start = Clock::now();
    adapter->ReadOneMessage(5, false);
    EXPECT_GE(ElapsedMs(start), 19);
    EXPECT_EQ(1u, FrameCount());
}

TEST_F(AdapterFixture, PollAndReceiveDispatchOnTheCallingThread) {
    adapter->Connect();
    adapter->PollFrame();  // nothing waiting: returns at once
    EXPECT_EQ(1u, FrameCount());
    SendMessage("hello");
    ASSERT_TRUE(WaitUntil([&] {
        adapter->PollFrame();
        return FrameCount() == 2;
    }));
    EXPECT_EQ("hello", FrameAt(1)->GetBody());
    SendMessage("again");
    adapter->ReceiveFrame();
    EXPECT_EQ("again", FrameAt(2)->GetBody());
    Broker.Connection(0)->Close();
    EXPECT_THROW(adapter->ReceiveFrame(), ETcpError);
}

TEST_F(AdapterFixture, WriteSetsTheSendTimeOutOnlyWhenAsked) {
    adapter->Connect();
    const int32_t before = adapter->GetTcpClient().GetSendTimeout();
    adapter->Write("\n", -1);
    EXPECT_EQ(before, adapter->GetTcpClient().GetSendTimeout());
    adapter->Write("\n", 3000);
    EXPECT_EQ(3000, adapter->GetTcpClient().GetSendTimeout());
    EXPECT_TRUE(WaitUntil([&] { return Broker.Connection(0)->HeartbeatsReceived() == 2; }));
}

TEST_F(AdapterFixture, WaitForHeartbeat) {
    adapter->Connect();
    adapter->SetIncomingHeartbeat(1000);
    Broker.Connection(0)->SendRaw("\n");
    EXPECT_TRUE(adapter->WaitForHeartbeat(1000));
    EXPECT_FALSE(adapter->WaitForHeartbeat(300));
    Broker.Connection(0)->SendRaw("MESSAGE\n");
    EXPECT_EQ("Unexpected line received: MESSAGE", ErrorText<EKQStompError>([&] { adapter->WaitForHeartbeat(1000); }));
}

TEST_F(AdapterFixture, ReceiveThreadSurvivesAFailingListenerAndEndsWhenTheBrokerCloses) {
    adapter->SetDispatchOnReceiveThread(true);
    adapter->Connect();
    onFrame = [](const IStompFrame& f) {
        if (f.GetBody() == "boom") throw std::runtime_error("listener failed");
    };
    adapter->StartReceiveThread();
    EXPECT_TRUE(adapter->IsReceiveThreadRunning());
    SendMessage("boom");
    SendMessage("next");
    ASSERT_TRUE(WaitUntil([&] { return FrameCount() == 3; }));
    EXPECT_EQ("next", FrameAt(2)->GetBody());
    EXPECT_NE(std::this_thread::get_id(), threads[2]);

    Broker.Connection(0)->Close();
    EXPECT_TRUE(WaitUntil([&] { return !adapter->IsReceiveThreadRunning(); }));
    adapter->StartReceiveThread();  // a finished thread is not revived
    EXPECT_FALSE(adapter->IsReceiveThreadRunning());
}

TEST_F(AdapterFixture, StopAndStartTheReceiveThread) {
    adapter->SetDispatchOnReceiveThread(true);
    adapter->Connect();
    adapter->StartReceiveThread();
    // Returns once the step under way (at most 200 ms of waiting) has ended.
    adapter->StopReceiveThread();
    EXPECT_FALSE(adapter->IsReceiveThreadRunning());
    SendMessage("while paused");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, FrameCount());
    adapter->StartReceiveThread();
    EXPECT_TRUE(WaitUntil([&] { return FrameCount() == 2; }));
    adapter->Disconnect();
    EXPECT_FALSE(adapter->IsConnected());
}

// Listeners on the receive thread that answer every MESSAGE of a burst: the
// answers reach the broker complete and in order, and the one written once
// nothing more is buffered goes out at once.
TEST_F(AdapterFixture, AnswersToABurstReachTheBrokerInOrder) {
    constexpr int kBurst = 50;
    adapter->SetDispatchOnReceiveThread(true);
    adapter->Connect();
    std::atomic<bool> lastAnswerSeen{false};
    onFrame = [&](const IStompFrame& f) {
        if (f.GetCommand() != "MESSAGE") return;
        TKQStompFrame ack("ACK");
        ack.AddHeader("id", f.GetHeader("message-id"));
        adapter->Write(EncodeFrame(ack, STOMP_VERSION_1_2), -1);
        if (f.GetBody() == "last") lastAnswerSeen = Broker.WaitForFrame("ACK", kBurst, 5000);
    };
    adapter->StartReceiveThread();
    std::string burst;
    for (int i = 0; i < kBurst; ++i)
        burst += EncodeFakeFrame(
            TFakeFrame("MESSAGE", {{"message-id", std::to_string(i)}}, i + 1 == kBurst ? "last" : "body"));
    Broker.Connection(0)->SendRaw(burst);
    ASSERT_TRUE(WaitUntil([&] { return FrameCount() == kBurst + 1; }));
    EXPECT_TRUE(lastAnswerSeen);
    const auto acks = Broker.FramesOf("ACK");
    ASSERT_EQ(static_cast<size_t>(kBurst), acks.size());
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(std::to_string(i), acks[i].Header("id"));
}

// An answer held back while more input is buffered does not wait for the whole
// buffer once a slow listener has come in between.
TEST_F(AdapterFixture, ASlowListenerDoesNotHoldBackEarlierAnswers) {
    adapter->SetDispatchOnReceiveThread(true);
    adapter->Connect();
    std::atomic<bool> firstAnswerSeen{false};
    onFrame = [&](const IStompFrame& f) {
        const std::string body = f.GetBody();
        if (body == "first") {
            TKQStompFrame ack("ACK");
            ack.AddHeader("id", "first");
            adapter->Write(EncodeFrame(ack, STOMP_VERSION_1_2), -1);
        } else if (body == "slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * TKQCommAdapterBaseIndy::GatherLimit));
        } else if (body == "check") {
            firstAnswerSeen = Broker.WaitForFrame("ACK", 1, 5000);
        }
    };
    adapter->StartReceiveThread();
    std::string burst;
    for (const char* body : {"first", "slow", "check", "after"})
        burst += EncodeFakeFrame(TFakeFrame("MESSAGE", {{"message-id", body}}, body));
    Broker.Connection(0)->SendRaw(burst);
    ASSERT_TRUE(WaitUntil([&] { return FrameCount() == 5; }));
    EXPECT_TRUE(firstAnswerSeen);
}

TEST_F(AdapterFixture, GuiProgramHandsFramesToTheMainThread) {
    ASSERT_TRUE(IsMainThread());
    adapter->SetDispatchOnReceiveThread(false);
    adapter->Connect();
    adapter->StartReceiveThread();
    for (int i = 0; i < 3; ++i) SendMessage("m" + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return FrameCount() == 4;
    }));
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ("m" + std::to_string(i - 1), FrameAt(i)->GetBody());
        EXPECT_EQ(std::this_thread::get_id(), threads[i]);
    }
    // A frame now waits for the main thread; destroying the adapter here must
    // end the thread, never deadlock, and never hand that frame to an object
    // that is being destroyed: it is dropped.
    SendMessage("pending");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    adapter.reset();
    EXPECT_EQ(4u, FrameCount());
}

TEST_F(AdapterFixture, ABurstGoesToTheMainThreadInOrderInFewCalls) {
    adapter->SetDispatchOnReceiveThread(false);
    adapter->Connect();
    // One failing frame handler costs no frame after it.
    onFrame = [](const IStompFrame& frame) {
        if (frame.GetBody() == "m7") throw std::runtime_error("listener failed");
    };
    constexpr int kBurst = 200;
    for (int i = 0; i < kBurst; ++i) SendMessage("m" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    adapter->StartReceiveThread();
    int calls = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (CheckSynchronize()) ++calls;
        return FrameCount() == kBurst + 1;
    }));
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_EQ("m" + std::to_string(i), FrameAt(static_cast<size_t>(i) + 1)->GetBody());
        EXPECT_EQ(std::this_thread::get_id(), threads[static_cast<size_t>(i) + 1]);
    }
    EXPECT_LT(calls, kBurst / 2) << "frames that had arrived went over together";
}

// Frames that have arrived whole go to the main thread while a later one is
// still arriving.
TEST_F(AdapterFixture, WholeFramesGoToTheMainThreadWhileALaterOneIsArriving) {
    adapter->SetDispatchOnReceiveThread(false);
    adapter->Connect();
    std::string burst;
    for (const char* body : {"m1", "m2", "m3"})
        burst += EncodeFakeFrame(TFakeFrame("MESSAGE", {{"destination", "/queue/a"}, {"message-id", "m"}}, body));
    const std::string fourth = EncodeFakeFrame(TFakeFrame("MESSAGE", {{"destination", "/queue/a"}}, "m4"));
    const size_t half = fourth.size() / 2;
    ASSERT_TRUE(Broker.Connection(0)->SendRaw(burst + fourth.substr(0, half)));
    adapter->StartReceiveThread();
    ASSERT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return FrameCount() == 4;
    }));
    ASSERT_TRUE(Broker.Connection(0)->SendRaw(fourth.substr(half)));
    ASSERT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return FrameCount() == 5;
    }));
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ("m" + std::to_string(i), FrameAt(i)->GetBody());
    EXPECT_TRUE(adapter->IsConnected());
}

// A system that refuses the thread: the TCP adapter's own error, the
// connection closed and the adapter no longer connected. Run in a child
// process whose address space is too small for a thread's stack.
TEST_F(AdapterFixture, AThreadThatCannotBeStartedClosesTheConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
#else
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        try {
            adapter->Connect();
            // Threads that live on take every stack the system keeps for reuse.
            std::promise<void> release;
            const std::shared_future<void> released = release.get_future().share();
            std::vector<std::thread> holders;
            for (int i = 0; i < 16; ++i) holders.emplace_back([released] { released.wait(); });
            std::ifstream statm("/proc/self/statm");
            size_t pages = 0;
            statm >> pages;
            const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 4 * 1024 * 1024;
            const rlimit space{limit, limit};
            if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(3);
            try {
                adapter->StartReceiveThread();
                code = 4;
            } catch (const EKQStompClientConnectError& e) {
                code = std::string(e.what()) == "Cannot create listening thread." ? 0 : 5;
            } catch (...) {
                code = 6;
            }
            if (code == 0 && (adapter->IsConnected() || adapter->GetTcpClient().IsConnected())) code = 7;
            release.set_value();
            for (std::thread& holder : holders) holder.join();
        } catch (...) {
            code = 8;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    ASSERT_TRUE(Broker.WaitForConnections(1));
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
#endif
}

TEST(IndyAdapter, AnEmptyUriIsNoTarget) {
    TKQCommAdapterIndy adapter;
    adapter.SetURI(CreateURI("stomp://127.0.0.1:61613", 61613));
    adapter.SetURI(nullptr);
    EXPECT_EQ(nullptr, adapter.GetURI());
    EXPECT_EQ("", adapter.GetTcpClient().GetHost());
    EXPECT_EQ(0, adapter.GetTcpClient().GetPort());
}

TEST(IndyAdapter, IPv6Loopback) {
    TFakeStompBroker broker;
    broker.Start(TFakeStompBroker::TMode::Stomp, true);
    auto adapter = std::make_shared<TKQCommAdapterIndy>();
    adapter->SetURI(CreateURI(broker.GetUrl(), 61613));
    EXPECT_EQ("::1", adapter->GetTcpClient().GetHost());
    EXPECT_EQ(TKQIPVersion::IPv6, adapter->GetTcpClient().GetIPVersion());
    adapter->SetOnConnected([](IStompCommAdapter& a) { a.Write(EncodeFrame(TKQStompFrame("CONNECT"), 1), -1); });
    adapter->SetOnFrame([](const std::shared_ptr<IStompFrame>&) {});
    adapter->Connect();
    EXPECT_TRUE(adapter->IsConnected());
    adapter.reset();
    TKQCommAdapterIndy other;
    other.SetURI(CreateURI("stomp://[::1]:x", 61613));  // not a number: port 0
    EXPECT_EQ(0, other.GetTcpClient().GetPort());
    broker.Stop();
}

TEST(IndyAdapter, IsTheRegisteredDefault) {
    EnsureCommAdapterIndyRegistered();
    EXPECT_GE(AdapterClassCount(), 1);
    EXPECT_EQ("TKQCommAdapterIndy", CreateDefaultAdapter()->GetAdapterName());
    EXPECT_EQ("Adapter class TKQCommAdapterIndy is already registered",
              ErrorText<EMQException>([] { RegisterAdapterClass<TKQCommAdapterIndy>("TKQCommAdapterIndy"); }));
}
