#pragma once
// The hand-over of events from the brokers' threads to the window's thread.
// Sinks run on whatever thread a broker delivers on; they only append to the
// locked queue and, when it was empty, post one WM_EVENTS_PENDING to the
// window. The window takes the whole queue at once on its own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/BrokerAdapter.h"

namespace tallivar {

// The window message (an event type of the GUI toolkit) that asks the window
// to drain its queue.
inline constexpr int WM_EVENTS_PENDING = 0x0401;

// One delivery of a subscription: an event, or an error item (empty text,
// the error in ErrorText; offset -1, or the offset of a message skipped).
struct TQueuedEvent {
    int32_t SubscriptionId = 0;
    int64_t Offset = -1;
    std::string Text;
    std::string ErrorText;
};

// Thread-safe: the lock is held only to append one item or to move them all.
class TEventQueue {
public:
    // Appends the item; true when the queue was empty before.
    bool Push(TQueuedEvent item);
    // Every queued item in arrival order; the queue is empty afterwards.
    std::vector<TQueuedEvent> TakeAll();
    bool IsEmpty() const;

private:
    mutable std::mutex lock_;
    std::vector<TQueuedEvent> items_;
};

// Where sinks post WM_EVENTS_PENDING. The window installs the poster on its
// own thread and withdraws it before it goes away; a sink that outlives the
// window (a listener still held by a broker's thread) then posts nothing.
// Thread-safe.
class TWindowHandle {
public:
    explicit TWindowHandle(std::function<void()> post) : post_(std::move(post)) {}
    TWindowHandle(const TWindowHandle&) = delete;
    TWindowHandle& operator=(const TWindowHandle&) = delete;

    void Post();
    void Invalidate();

private:
    std::mutex lock_;
    std::function<void()> post_;
};

// The sink handed to every subscription: stamps the subscription's id on each
// delivery, queues it and wakes the window. Callable on any thread; it never
// touches views or controls.
class TQueueSink final : public IEventSink {
public:
    TQueueSink(std::shared_ptr<TEventQueue> queue, std::shared_ptr<TWindowHandle> window, int32_t subscriptionId);

    void OnEvent(int64_t offset, const std::string& text) override;
    void OnError(const std::string& text) override;
    void OnSkipped(int64_t offset, const std::string& text) override;

    int32_t GetSubscriptionId() const { return subscriptionId_; }

private:
    void Deliver(TQueuedEvent item);

    std::shared_ptr<TEventQueue> queue_;
    std::shared_ptr<TWindowHandle> window_;
    int32_t subscriptionId_;
};

}  // namespace tallivar
