#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/EventQueue.h"

using namespace tallivar;

namespace {

// Stands in for the window: counts the posted WM_EVENTS_PENDING messages.
struct PostCounter {
    std::atomic<int> posts{0};
    std::shared_ptr<TWindowHandle> handle = std::make_shared<TWindowHandle>([this] { ++posts; });
};

}  // namespace

TEST(EventQueueTest, PushReportsTheFirstItemAndTakeAllEmptiesInOrder) {
    TEventQueue queue;
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(queue.TakeAll().empty());
    EXPECT_TRUE(queue.Push({1, 0, "a", ""}));
    EXPECT_FALSE(queue.Push({2, 1, "b", ""}));
    EXPECT_FALSE(queue.Push({1, 2, "c", ""}));
    const auto batch = queue.TakeAll();
    ASSERT_EQ(3u, batch.size());
    EXPECT_EQ("a", batch[0].Text);
    EXPECT_EQ("b", batch[1].Text);
    EXPECT_EQ(2, batch[1].SubscriptionId);
    EXPECT_EQ("c", batch[2].Text);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(queue.Push({1, 3, "d", ""}));
}

TEST(EventQueueTest, SinkStampsItsIdAndPostsOnlyWhenTheQueueWasEmpty) {
    auto queue = std::make_shared<TEventQueue>();
    PostCounter window;
    TQueueSink first(queue, window.handle, 7);
    TQueueSink second(queue, window.handle, 8);

    first.OnEvent(0, "type=deposit;amount=200");
    second.OnEvent(0, "type=deposit;amount=200");
    second.OnError("bad frame");
    EXPECT_EQ(1, window.posts);

    const auto batch = queue->TakeAll();
    ASSERT_EQ(3u, batch.size());
    EXPECT_EQ(7, batch[0].SubscriptionId);
    EXPECT_EQ(0, batch[0].Offset);
    EXPECT_EQ("type=deposit;amount=200", batch[0].Text);
    EXPECT_EQ("", batch[0].ErrorText);
    EXPECT_EQ(8, batch[2].SubscriptionId);
    EXPECT_EQ(-1, batch[2].Offset);
    EXPECT_EQ("", batch[2].Text);
    EXPECT_EQ("bad frame", batch[2].ErrorText);

    first.OnEvent(1, "x");
    EXPECT_EQ(2, window.posts);
}

TEST(EventQueueTest, WithdrawnHandlePostsNothing) {
    auto queue = std::make_shared<TEventQueue>();
    PostCounter window;
    TQueueSink sink(queue, window.handle, 1);
    window.handle->Invalidate();
    sink.OnEvent(0, "x");
    EXPECT_EQ(0, window.posts);
    EXPECT_FALSE(queue->IsEmpty());
}

// Several delivering threads against a consumer that drains only when woken:
// every item arrives once, each sink's items in order, and none is left
// waiting without a message on its way.
TEST(EventQueueThreadedTest, SinksOnSeveralThreadsNeverStrandAnItem) {
    constexpr int kSinks = 4;
    constexpr int kPerSink = 20000;
    auto queue = std::make_shared<TEventQueue>();
    std::mutex m;
    std::condition_variable wake;
    int pending = 0;
    auto handle = std::make_shared<TWindowHandle>([&] {
        std::lock_guard g(m);
        ++pending;
        wake.notify_one();
    });

    std::vector<std::vector<int64_t>> received(kSinks + 1);
    std::thread consumer([&] {
        size_t total = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (total < static_cast<size_t>(kSinks) * kPerSink) {
            std::unique_lock lock(m);
            if (!wake.wait_until(lock, deadline, [&] { return pending > 0; })) break;
            --pending;
            lock.unlock();
            for (const TQueuedEvent& item : queue->TakeAll()) {
                received[static_cast<size_t>(item.SubscriptionId)].push_back(item.Offset);
                ++total;
            }
        }
    });

    std::vector<std::thread> producers;
    for (int id = 1; id <= kSinks; ++id) {
        producers.emplace_back([&, id] {
            TQueueSink sink(queue, handle, id);
            for (int64_t offset = 0; offset < kPerSink; ++offset) sink.OnEvent(offset, "type=deposit;amount=1");
        });
    }
    for (auto& t : producers) t.join();
    consumer.join();

    for (int id = 1; id <= kSinks; ++id) {
        const auto& offsets = received[static_cast<size_t>(id)];
        ASSERT_EQ(static_cast<size_t>(kPerSink), offsets.size()) << "sink " << id;
        for (int64_t i = 0; i < kPerSink; ++i) ASSERT_EQ(i, offsets[static_cast<size_t>(i)]) << "sink " << id;
    }
    EXPECT_TRUE(queue->IsEmpty());
}
