#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/FakeBroker.h"
#include <ostrel/core/Exceptions.h>
#include "tests/support/RecordingSink.h"

using namespace tallivar;
using RecordingSink = ostrel::testing::TRecordingSink;

namespace {

std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> r;
    for (int64_t i = from; i < to; ++i) r.push_back(i);
    return r;
}

void ExpectMessage(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const ostrel::Exception& e) {
        EXPECT_EQ(message, e.what());
    }
}

class FakeBrokerTest : public ::testing::Test {
protected:
    void Publish(int n) {
        for (int i = 0; i < n; ++i) broker.Publish("e" + std::to_string(broker.EventCount()));
    }
    TFakeEventBroker broker;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace

TEST_F(FakeBrokerTest, NotConnectedRefusesAndStoresNothing) {
    ExpectMessage([&] { broker.Publish("x"); }, "Not connected");
    ExpectMessage([&] { broker.Subscribe("first", sink); }, "Not connected");
    broker.Connect("s");
    Publish(1);
    broker.Disconnect();
    ExpectMessage([&] { broker.Publish("x"); }, "Not connected");
    EXPECT_EQ(1, broker.EventCount());
}

TEST_F(FakeBrokerTest, CatchUpThenLive) {
    broker.Connect("s");
    Publish(3);
    auto sub = broker.Subscribe("first", sink);
    EXPECT_EQ(Range(0, 3), sink->Offsets());
    broker.Publish("live");
    EXPECT_EQ(Range(0, 4), sink->Offsets());
    EXPECT_EQ("live", sink->Texts().back());
}

TEST_F(FakeBrokerTest, StartPositions) {
    struct Case {
        const char* start;
        std::vector<int64_t> atOnce;
    };
    const Case cases[] = {
        {"first", Range(0, 5)}, {"offset=2", Range(2, 5)}, {"offset=-7", Range(0, 5)},
        {"offset=99", {}},      {"offset=5", {}},          {"offset=+4", {4}},
        {"last", {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        TFakeEventBroker b;
        b.Connect("s");
        for (int i = 0; i < 5; ++i) b.Publish("e");
        auto s = std::make_shared<RecordingSink>();
        auto sub = b.Subscribe(c.start, s);
        EXPECT_EQ(c.atOnce, s->Offsets());
        b.Publish("next");
        EXPECT_EQ(5, s->Offsets().back());
    }
}

TEST_F(FakeBrokerTest, BadStartPositionsRaiseAndSubscribeNothing) {
    struct Case {
        const char* start;
        const char* message;
    };
    const Case cases[] = {
        {"First", "Unsupported offset \"First\""},
        {"offset", "Unsupported offset \"offset\""},
        {"", "Unsupported offset \"\""},
        {"offset=x", "''x'' is not a valid integer value"},
        {"offset=", "'''' is not a valid integer value"},
        {"offset=99999999999999999999", "''99999999999999999999'' is not a valid integer value"},
    };
    broker.Connect("s");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        ExpectMessage([&] { broker.Subscribe(c.start, sink); }, c.message);
    }
    Publish(1);
    EXPECT_TRUE(sink->Offsets().empty());
}

TEST_F(FakeBrokerTest, SubscribersInOrderCloseAndReconnect) {
    broker.Connect("s");
    std::vector<std::string> order;
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    a->Step = [&](int64_t) { order.push_back("a"); };
    b->Step = [&](int64_t) { order.push_back("b"); };
    auto subA = broker.Subscribe("first", a);
    auto subB = broker.Subscribe("first", b);
    Publish(1);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), order);
    subA->Close();
    subA->Close();
    Publish(1);
    EXPECT_EQ(1u, a->Offsets().size());
    subB.reset();  // dropping the last reference closes it
    Publish(1);
    EXPECT_EQ(2u, b->Offsets().size());

    broker.Disconnect();
    broker.Connect("s");
    auto again = broker.Subscribe("first", sink);
    EXPECT_EQ(Range(0, 3), sink->Offsets());
}

TEST_F(FakeBrokerTest, SinkThatThrowsReachesThePublisherAndReleasesTheLock) {
    broker.Connect("s");
    auto bad = std::make_shared<RecordingSink>();
    bad->ThrowAt = 1;
    auto later = std::make_shared<RecordingSink>();
    auto subBad = broker.Subscribe("first", bad);
    auto subLater = broker.Subscribe("first", later);
    Publish(1);
    ExpectMessage([&] { broker.Publish("boom"); }, "sink failed");
    // The failing sink costs no other sink the event.
    EXPECT_EQ(Range(0, 2), later->Offsets());
    // Another thread can still take the lock.
    std::thread([&] { broker.Publish("after"); }).join();
    EXPECT_EQ(Range(0, 3), later->Offsets());
    EXPECT_EQ(Range(0, 3), bad->Offsets());

    // Failing during catch-up leaves no linked subscription.
    auto failing = std::make_shared<RecordingSink>();
    failing->ThrowAt = 0;
    ExpectMessage([&] { broker.Subscribe("first", failing); }, "sink failed");
    Publish(1);
    EXPECT_EQ(1u, failing->Offsets().size());
}

TEST_F(FakeBrokerTest, SinkMayCloseSubscriptionsWhileDelivering) {
    broker.Connect("s");
    std::shared_ptr<IEventSubscription> second;
    auto first = std::make_shared<RecordingSink>();
    auto other = std::make_shared<RecordingSink>();
    first->Step = [&](int64_t) {
        if (second) second->Close();
    };
    auto subFirst = broker.Subscribe("first", first);
    second = broker.Subscribe("first", other);
    Publish(1);
    EXPECT_TRUE(other->Offsets().empty());
}

// A sink that publishes during its delivery: the event it writes reaches every
// sink after the one being delivered, so each still sees every offset in order
// with its own text, however often the stored list grows meanwhile.
TEST_F(FakeBrokerTest, SinkMayPublishWhileDelivering) {
    constexpr int64_t kChain = 200;
    broker.Connect("s");
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    std::vector<std::shared_ptr<IEventSubscription>> subs;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(std::make_shared<RecordingSink>());
        subs.push_back(broker.Subscribe("first", sinks.back()));
    }
    // The middle one answers each event with the next, up to the chain's end.
    sinks[1]->Step = [&](int64_t offset) {
        if (offset + 1 < kChain) broker.Publish("e" + std::to_string(offset + 1));
    };
    broker.Publish("e0");
    std::vector<std::string> texts;
    for (int64_t i = 0; i < kChain; ++i) texts.push_back("e" + std::to_string(i));
    for (const auto& sink : sinks) {
        EXPECT_EQ(Range(0, kChain), sink->Offsets());
        EXPECT_EQ(texts, sink->Texts());
    }

    // During a catch-up: the new sink's own events extend it, and the live
    // subscriptions get them once each.
    auto late = std::make_shared<RecordingSink>();
    late->Step = [&](int64_t offset) {
        if (offset + 1 < kChain + 50) broker.Publish("e" + std::to_string(offset + 1));
    };
    sinks[1]->Step = nullptr;
    subs.push_back(broker.Subscribe("offset=" + std::to_string(kChain - 1), late));
    EXPECT_EQ(Range(kChain - 1, kChain + 50), late->Offsets());
    EXPECT_EQ(Range(0, kChain + 50), sinks[0]->Offsets());
    EXPECT_EQ(kChain + 50, broker.EventCount());
}

// A sink that drops the last reference to its own subscription while it is
// being delivered to: the call finishes on a live sink, and nothing reaches it
// afterwards.
TEST_F(FakeBrokerTest, SinkMayDropItsOwnSubscriptionWhileDelivering) {
    struct Holder {
        std::shared_ptr<IEventSubscription> subscription;
        std::vector<std::string> seen;
        bool sinkGone = false;
    };
    // No weak reference to it anywhere: its memory goes with the last strong one.
    class DroppingSink : public IEventSink {
    public:
        explicit DroppingSink(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}
        ~DroppingSink() override { holder_->sinkGone = true; }
        void OnEvent(int64_t offset, const std::string& text) override {
            holder_->subscription.reset();
            // Reads this sink's own member after the drop.
            holder_->seen.push_back(std::to_string(offset) + ":" + text);
        }
        void OnError(const std::string&) override {}
        void OnSkipped(int64_t, const std::string&) override {}

    private:
        std::shared_ptr<Holder> holder_;
    };
    // Alone on the broker, and among others before and after it.
    for (const int others : {0, 1}) {
        SCOPED_TRACE(others);
        TFakeEventBroker b;
        b.Connect("s");
        std::vector<std::shared_ptr<RecordingSink>> rest;
        std::vector<std::shared_ptr<IEventSubscription>> restSubs;
        auto addOthers = [&] {
            for (int i = 0; i < others; ++i) {
                rest.push_back(std::make_shared<RecordingSink>());
                restSubs.push_back(b.Subscribe("first", rest.back()));
            }
        };
        addOthers();
        auto holder = std::make_shared<Holder>();
        holder->subscription = b.Subscribe("first", std::make_shared<DroppingSink>(holder));
        addOthers();
        b.Publish("one");
        EXPECT_TRUE(holder->sinkGone);
        EXPECT_EQ(std::vector<std::string>{"0:one"}, holder->seen);
        b.Publish("two");
        EXPECT_EQ(std::vector<std::string>{"0:one"}, holder->seen);
        for (const auto& r : rest) EXPECT_EQ(Range(0, 2), r->Offsets());
    }
}

TEST_F(FakeBrokerTest, BrokerDestroyedFirstLeavesSubscriptionsInert) {
    auto owned = std::make_unique<TFakeEventBroker>();
    owned->Connect("s");
    auto sub = owned->Subscribe("first", sink);
    owned.reset();
    EXPECT_NO_THROW(sub->Close());
    EXPECT_NO_THROW(sub.reset());
}

TEST_F(FakeBrokerTest, ConcurrentPublishersNeverGapOrRepeatAtTheSeam) {
    broker.Connect("s");
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t)
        publishers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) broker.Publish("e");
        });
    go = true;
    // Subscribe repeatedly while the publishers run: each subscription must see
    // a gapless, increasing run of offsets from its start.
    std::vector<std::pair<std::shared_ptr<RecordingSink>, std::shared_ptr<IEventSubscription>>> subs;
    for (int i = 0; i < 8; ++i) {
        auto s = std::make_shared<RecordingSink>();
        subs.emplace_back(s, broker.Subscribe(i % 2 ? "first" : "offset=100", s));
        std::this_thread::yield();
    }
    for (auto& t : publishers) t.join();
    const int64_t total = kThreads * kEach;
    ASSERT_EQ(total, broker.EventCount());
    for (size_t i = 0; i < subs.size(); ++i) {
        auto offsets = subs[i].first->Offsets();
        const int64_t start = i % 2 ? 0 : std::min<int64_t>(100, offsets.empty() ? 100 : offsets.front());
        EXPECT_EQ(Range(start, total), offsets) << "subscription " << i;
    }
}
