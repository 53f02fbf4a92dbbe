#include "app/EventQueue.h"

namespace tallivar {

namespace {
const char* const kUnknownReason = "Unknown error";
}

bool TEventQueue::Push(TQueuedEvent item) {
    std::lock_guard guard(lock_);
    const bool wasEmpty = items_.empty();
    items_.push_back(std::move(item));
    return wasEmpty;
}

std::vector<TQueuedEvent> TEventQueue::TakeAll() {
    std::vector<TQueuedEvent> batch;
    std::lock_guard guard(lock_);
    batch.swap(items_);
    return batch;
}

bool TEventQueue::IsEmpty() const {
    std::lock_guard guard(lock_);
    return items_.empty();
}

void TWindowHandle::Post() {
    // Held while posting, so Invalidate cannot return while a post to the
    // window is under way.
    std::lock_guard guard(lock_);
    if (post_) post_();
}

void TWindowHandle::Invalidate() {
    std::lock_guard guard(lock_);
    post_ = nullptr;
}

TQueueSink::TQueueSink(std::shared_ptr<TEventQueue> queue, std::shared_ptr<TWindowHandle> window,
                       int32_t subscriptionId)
    : queue_(std::move(queue)), window_(std::move(window)), subscriptionId_(subscriptionId) {}

void TQueueSink::OnEvent(int64_t offset, const std::string& text) { Deliver(TQueuedEvent{0, offset, text, {}}); }

void TQueueSink::OnError(const std::string& text) { Deliver(TQueuedEvent{0, -1, {}, text}); }

void TQueueSink::OnSkipped(int64_t offset, const std::string& text) {
    // An empty reason would read as an event.
    Deliver(TQueuedEvent{0, offset, {}, text.empty() ? std::string(kUnknownReason) : text});
}

void TQueueSink::Deliver(TQueuedEvent item) {
    item.SubscriptionId = subscriptionId_;
    // Only the push that finds the queue empty posts: the drain empties the
    // queue in one step under the same lock, so every later item either finds
    // it empty or finds a message already on its way.
    if (queue_->Push(std::move(item))) window_->Post();
}

}  // namespace tallivar
