// A consumer that does not keep up, against a broker that floods it and
// ignores the subscription's prefetch-count. RabbitMQ stops after that many
// unacknowledged messages; this broker does not, so what bounds memory here
// is the client itself: it reads one frame at a time and only when the one
// before has been delivered, so a consumer that is not taking messages leaves
// the rest in the socket, and TCP holds the broker back. Nothing is lost:
// once the consumer takes messages again every one arrives, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <ostrel/api/KQConnection.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/MainThread.h>
#include "tests/fault/FaultFixture.h"

using namespace ostrel;
using namespace ostrel::apitest;
using namespace ostrel::faulttest;

namespace {

constexpr size_t kBodySize = 64 * 1024;
constexpr int kFlood = 1536;  // 96 MiB in all
constexpr int64_t kMiB = 1024 * 1024;

int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

std::string Body(int index) {
    std::string body = std::to_string(index) + ":";
    body.resize(kBodySize, static_cast<char>('a' + index % 26));
    return body;
}

// Holds OnMessage of the first message until Release.
class TBlockingListener : public IMessageListener {
public:
    void OnMessage(const IMessagePtr& message) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
        texts_.push_back(std::dynamic_pointer_cast<ITextMessage>(message)->GetText().substr(0, 8));
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    size_t Count() const {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    std::string Text(size_t index) const {
        std::lock_guard lock(mutex_);
        return texts_.at(index);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<std::string> texts_;
};

// How the consumer fails to keep up.
enum class TSlowness {
    BlockedListener,       // OnMessage does not return
    UnservedMainThread,    // frames are handed to a main thread that is busy elsewhere
    NoSynchronousReceive,  // nobody calls Receive
};

class SlowConsumerTest : public ApiFakeTest, public ::testing::WithParamInterface<TSlowness> {
protected:
    void TearDown() override {
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }
};

TEST_P(SlowConsumerTest, AFloodingBrokerIsHeldBackAndEveryMessageArrivesOnceTakenAgain) {
    std::atomic<int> sent{0};
    Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command != "SUBSCRIBE") return false;
        // As a broker does: the subscription is confirmed, then it delivers.
        if (frame.HasHeader("receipt")) target.Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
        for (int i = 0; i < kFlood; ++i) {
            if (!target.Send(TFakeFrame("MESSAGE",
                                        {{"subscription", frame.Header("id")},
                                         {"destination", "/queue/q"},
                                         {"message-id", "m-" + std::to_string(i)},
                                         {"content-type", "text/plain"}},
                                        Body(i))))
                break;
            ++sent;
        }
        return true;
    });
    const auto connection = StartedConnection();
    if (GetParam() == TSlowness::UnservedMainThread) connection->GetCommAdapter().SetDispatchOnReceiveThread(false);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const int64_t before = ResidentBytes();
    const auto consumer = session->CreateConsumer(session->CreateQueue("q?prefetch-count=10"));
    const auto listener = std::make_shared<TBlockingListener>();
    if (GetParam() != TSlowness::NoSynchronousReceive) {
        if (GetParam() == TSlowness::UnservedMainThread) listener->Release();
        consumer->SetMessageListener(listener);
    }

    // The broker fills what the sockets hold, then it is stuck.
    ASSERT_TRUE(WaitUntil([&] { return sent.load() > 0; }));
    int last = -1;
    while (sent.load() != last) {
        last = sent.load();
        SleepMs(500);
    }
    const int64_t grown = ResidentBytes() - before;
    EXPECT_LT(sent.load(), kFlood) << "nothing held the broker back";
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory (the broker's sent frames among it)
    // in quarantine, so the resident size says nothing about buffering there.
    EXPECT_LT(grown, 48 * kMiB) << "the client buffered what it did not deliver";
#endif
    if (GetParam() != TSlowness::NoSynchronousReceive) {
        EXPECT_LE(listener->Count(), 1u);
    }
    RecordProperty("held_back_after_messages", sent.load());
    RecordProperty("resident_growth_kib", static_cast<int>(grown / 1024));

    // Taken again: everything arrives, in order.
    std::vector<std::string> received;
    switch (GetParam()) {
        case TSlowness::BlockedListener:
            listener->Release();
            ASSERT_TRUE(WaitUntil([&] { return listener->Count() == kFlood; }, std::chrono::seconds(120)));
            break;
        case TSlowness::UnservedMainThread:
            ASSERT_TRUE(WaitUntil(
                [&] {
                    CheckSynchronize();
                    return listener->Count() == kFlood;
                },
                std::chrono::seconds(120)));
            break;
        case TSlowness::NoSynchronousReceive:
            for (int i = 0; i < kFlood; ++i) {
                const auto message = std::dynamic_pointer_cast<ITextMessage>(consumer->Receive(10000));
                ASSERT_NE(nullptr, message) << "message " << i;
                received.push_back(message->GetText().substr(0, 8));
            }
            break;
    }
    for (int i = 0; i < kFlood; ++i) {
        const std::string expected = Body(i).substr(0, 8);
        EXPECT_EQ(expected, GetParam() == TSlowness::NoSynchronousReceive ? received[i] : listener->Text(i));
    }
    EXPECT_EQ(kFlood, sent.load());
    connection->Close();
}

INSTANTIATE_TEST_SUITE_P(Consumers, SlowConsumerTest,
                         ::testing::Values(TSlowness::BlockedListener, TSlowness::UnservedMainThread,
                                           TSlowness::NoSynchronousReceive),
                         [](const ::testing::TestParamInfo<TSlowness>& info) {
                             switch (info.param) {
                                 case TSlowness::BlockedListener:
                                     return std::string("BlockedListener");
                                 case TSlowness::UnservedMainThread:
                                     return std::string("UnservedMainThread");
                                 default:
                                     return std::string("NoSynchronousReceive");
                             }
                         });

}  // namespace
