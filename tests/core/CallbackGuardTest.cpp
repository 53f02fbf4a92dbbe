// The callback guard: an object released inside a callback is deleted on the
// release worker, not under the callback; ending a source stops it once and
// frees it, whatever stopping raises.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <ostrel/core/CallbackGuard.h>

using namespace ostrel;

namespace {
struct TTracked {
    explicit TTracked(std::atomic<std::thread::id>& deletedOn) : DeletedOn(deletedOn) {}
    ~TTracked() { DeletedOn = std::this_thread::get_id(); }
    std::atomic<std::thread::id>& DeletedOn;
};
}  // namespace

TEST(CallbackGuard, ReleaseInsideACallbackIsDeferredToTheWorker) {
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<std::thread::id> deletedOn;

    // Outside any callback: at once, here.
    std::shared_ptr<TTracked> outside(new TTracked(deletedOn), TKQCallbackGuard::TDeleter());
    outside.reset();
    EXPECT_EQ(self, deletedOn.load());

    deletedOn = std::thread::id();
    {
        TKQCallbackGuard::TScope callback;
        {
            // Nested scopes count: leaving the inner one is still inside the outer.
            TKQCallbackGuard::TScope inner;
        }
        EXPECT_TRUE(TKQCallbackGuard::InCallback());
        std::shared_ptr<TTracked> inside(new TTracked(deletedOn), TKQCallbackGuard::TDeleter());
        inside.reset();
        EXPECT_NE(self, deletedOn.load());
    }
    EXPECT_FALSE(TKQCallbackGuard::InCallback());
    WaitForDeferredReleases();
    EXPECT_NE(std::thread::id(), deletedOn.load());
    EXPECT_NE(self, deletedOn.load());
}

TEST(CallbackGuard, EndStopsTheSourceOnceAndFreesIt) {
    std::atomic<std::thread::id> deletedOn;
    auto source = std::make_unique<TTracked>(deletedOn);
    int stops = 0;
    const auto stop = [&](TTracked&) {
        ++stops;
        throw std::runtime_error("stopping failed");
    };
    TKQCallbackGuard::End(source, stop);
    EXPECT_EQ(nullptr, source);
    EXPECT_EQ(std::this_thread::get_id(), deletedOn.load());
    TKQCallbackGuard::End(source, stop);
    EXPECT_EQ(1, stops);

    // A source that ends itself in its destructor is dropped.
    deletedOn = std::thread::id();
    auto shared = std::make_shared<TTracked>(deletedOn);
    TKQCallbackGuard::End(shared);
    EXPECT_EQ(nullptr, shared);
    EXPECT_EQ(std::this_thread::get_id(), deletedOn.load());
}
