// TKQSendWindow without a socket: the order of completions, expiry, a full
// window and the failures that settle sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/stomp/KQSendWindow.h>
#include "tests/support/ErrorText.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using namespace ostrel::testing;

namespace {

using TClock = TKQSendWindow::TClock;

// A session whose connection another thread reads.
class TFakeSession : public TKQSendWindow::ISession {
public:
    bool IsConnected() const override { return Connected.load(); }
    bool ReadAsWaiter(int32_t) override { return false; }
    void SetIdleWanted(bool wanted) override { IdleWanted = wanted; }
    void ReceiptsExpired(const std::vector<std::string>& ids) override {
        std::lock_guard lock(Lock);
        Expired.insert(Expired.end(), ids.begin(), ids.end());
    }

    std::atomic<bool> Connected{true};
    std::atomic<bool> IdleWanted{false};
    std::mutex Lock;
    std::vector<std::string> Expired;
};

class SendWindowTest : public ::testing::Test {
protected:
    // Queues a send that records its completion: its id, then ":" and the error text, if any.
    void Queue(const std::string& id, bool written = true, TClock::time_point deadline = TClock::now() + kLong,
               const void* owner = nullptr) {
        Window.Queue(id, owner, 50, deadline, [this, id](std::exception_ptr error) {
            std::string text = id;
            if (error) text += ":" + ErrorText<std::exception>([&] { std::rethrow_exception(error); });
            std::lock_guard lock(Lock);
            Reported.push_back(text);
        });
        if (written) {
            EXPECT_FALSE(Window.MarkWritten(id, false));
        }
    }
    std::vector<std::string> TakeReported() {
        std::lock_guard lock(Lock);
        return std::move(Reported);
    }
    static std::exception_ptr Error(const std::string& text) { return std::make_exception_ptr(EKQStompError(text)); }

    static constexpr auto kLong = std::chrono::seconds(60);
    TFakeSession Session;
    TStatisticsCounters Statistics;
    TKQSendWindow Window{Session, Statistics};
    std::mutex Lock;
    std::vector<std::string> Reported;
};

TEST_F(SendWindowTest, CompletionsRunInSendOrderWhateverOrderTheySettleIn) {
    Queue("a1");
    Queue("a2");
    Queue("a3");
    EXPECT_TRUE(Session.IdleWanted);
    EXPECT_TRUE(Window.Settle("a3", nullptr));
    EXPECT_TRUE(Window.Settle("a2", Error("refused")));
    EXPECT_FALSE(Window.Settle("b1", nullptr));
    Window.ReportSettled();
    EXPECT_TRUE(TakeReported().empty());
    EXPECT_EQ(3u, Window.GetSize());
    // A second answer for a settled send changes nothing.
    EXPECT_TRUE(Window.Settle("a2", nullptr));
    EXPECT_TRUE(Window.Settle("a1", nullptr));
    Window.ReportSettled();
    EXPECT_EQ((std::vector<std::string>{"a1", "a2:refused", "a3"}), TakeReported());
    EXPECT_EQ(0u, Window.GetSize());
    EXPECT_FALSE(Session.IdleWanted);
    EXPECT_EQ(2u, Statistics.ReceiptsReceived.load());
}

TEST_F(SendWindowTest, ExpiryAndFailuresSettleOnlyWrittenSends) {
    const TClock::time_point past = TClock::now() - std::chrono::milliseconds(1);
    Queue("a1", true, past);
    Queue("a2", false, past);
    Queue("a3");
    Window.Expire();
    Window.ReportSettled();
    EXPECT_EQ((std::vector<std::string>{"a1:No RECEIPT received. Timeout: 50 msec Expected: a1"}), TakeReported());
    EXPECT_EQ((std::vector<std::string>{"a1"}), Session.Expired);
    // The loss passes over a2, still being written, and fails a3.
    Window.FailWritten(Error("lost"));
    Window.ReportSettled();
    EXPECT_TRUE(TakeReported().empty());
    // a2's writer finds the session lost and fails what the loss passed over.
    Session.Connected = false;
    EXPECT_TRUE(Window.MarkWritten("a2", false));
    Window.FailWritten(Error("lost"));
    Window.ReportSettled();
    EXPECT_EQ((std::vector<std::string>{"a2:lost", "a3:lost"}), TakeReported());
}

TEST_F(SendWindowTest, DroppedSendsAreNotReportedAndTheEndReportsEveryOther) {
    Queue("a1", false);
    Queue("a2", false);
    Queue("a3", false);
    Window.Drop("a2");
    // Complete once written while connected (a send in a transaction).
    EXPECT_FALSE(Window.MarkWritten("a1", true));
    Window.ReportSettled();
    EXPECT_EQ((std::vector<std::string>{"a1"}), TakeReported());
    Window.FailAll(Error("closed"));
    EXPECT_EQ((std::vector<std::string>{"a3:closed"}), TakeReported());
    EXPECT_EQ(0u, Window.GetSize());
}

TEST_F(SendWindowTest, AFullWindowWaitsUntilAQuarterIsFreeOrRaisesAtItsDeadline) {
    Window.SetCapacity(8);
    for (int i = 1; i <= 8; ++i) Queue("a" + std::to_string(i));
    EXPECT_EQ("No room for another send: 8 sends await their receipts (time-out 50 msec)",
              ErrorText<EKQStompError>(
                  [&] { Window.WaitForRoom(TClock::now() + std::chrono::milliseconds(50), 50); }));
    std::atomic<bool> started{false};
    std::atomic<bool> room{false};
    std::thread sender([&] {
        started = true;
        Window.WaitForRoom(TClock::now() + kLong, 60000);
        room = true;
    });
    // A sender that finds a free slot goes on: this one finds the window full.
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Window.Settle("a1", nullptr);
    Window.ReportSettled();
    // One free slot of eight is not room enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(room);
    Window.Settle("a2", nullptr);
    Window.ReportSettled();
    EXPECT_TRUE(WaitUntil([&] { return room.load(); }));
    sender.join();
    EXPECT_EQ(6u, Window.GetSize());
}

TEST_F(SendWindowTest, WaitingForAnOwnerEndsWithItsOwnSends) {
    int a = 0;
    int b = 0;
    Queue("a1", true, TClock::now() + kLong, &a);
    Queue("b1", true, TClock::now() + kLong, &b);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        Window.WaitForOwner(&b);
        done = true;
    });
    // b1 is settled, but reported only after a1 ahead of it.
    Window.Settle("b1", nullptr);
    Window.ReportSettled();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    Window.Settle("a1", nullptr);
    Window.ReportSettled();
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    waiter.join();
    EXPECT_EQ((std::vector<std::string>{"a1", "b1"}), TakeReported());
}

}  // namespace
