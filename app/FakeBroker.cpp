#include "app/FakeBroker.h"

#include <algorithm>
#include <exception>
#include <fmt/printf.h>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>

namespace tallivar {

namespace {
const char* const kNotConnected = "Not connected";
const char* const kUnsupportedOffset = "Unsupported offset \"%s\"";
constexpr std::string_view kOffsetPrefix = "offset=";
}  // namespace

int64_t ParseStartPosition(std::string_view startPosition) {
    if (startPosition == FirstStartText) return 0;
    if (startPosition.substr(0, kOffsetPrefix.size()) == kOffsetPrefix)
        return ostrel::StrToInt64(startPosition.substr(kOffsetPrefix.size()));
    throw ostrel::Exception(fmt::sprintf(kUnsupportedOffset, std::string(startPosition)));
}

TFakeEventBroker::TFakeEventBroker() : state_(std::make_shared<TState>()) {}

TFakeEventBroker::~TFakeEventBroker() { DetachAll(); }

void TFakeEventBroker::Connect(const std::string& /*streamName*/) { connected_ = true; }

void TFakeEventBroker::Disconnect() {
    DetachAll();
    connected_ = false;
}

int64_t TFakeEventBroker::EventCount() const {
    std::lock_guard guard(state_->lock);
    return static_cast<int64_t>(state_->events.size());
}

void TFakeEventBroker::Publish(const std::string& text) {
    if (!connected_) throw ostrel::Exception(kNotConnected);
    // Held for the call: a sink may destroy the broker while we deliver.
    const std::shared_ptr<TState> state = state_;
    std::lock_guard guard(state->lock);
    state->events.push_back(text);
    // A sink of this thread publishing during a delivery: the loop below,
    // further up the stack, hands the event out after the current one, so
    // every sink still sees increasing offsets.
    if (state->delivering) return;
    DeliverPending(*state);
}

void TFakeEventBroker::DeliverPending(TState& s) {
    struct TDelivering {
        explicit TDelivering(bool& flag) : flag_(flag) { flag_ = true; }
        ~TDelivering() { flag_ = false; }
        bool& flag_;
    } delivering(s.delivering);
    // One failing sink neither stops the others nor the events after it; the
    // first error reaches the publisher once all are delivered.
    std::exception_ptr firstError;
    std::vector<TFakeSubscription*> snapshot;
    while (s.delivered < static_cast<int64_t>(s.events.size())) {
        const int64_t offset = s.delivered++;
        const std::string& stored = s.events[static_cast<size_t>(offset)];
        // A sink may close or drop subscriptions meanwhile: walk a snapshot and,
        // once the list changed, skip those no longer linked. One that joined
        // since has caught up past this offset already.
        const uint64_t changesBefore = s.changes;
        snapshot.assign(s.subscriptions.begin(), s.subscriptions.end());
        for (TFakeSubscription* sub : snapshot) {
            if (s.changes != changesBefore &&
                std::find(s.subscriptions.begin(), s.subscriptions.end(), sub) == s.subscriptions.end())
                continue;
            if (sub->next_ > offset) continue;
            sub->next_ = offset + 1;
            // Held for the call: the sink may drop the last reference to its own
            // subscription, and with it the subscription's reference to the sink.
            const std::shared_ptr<IEventSink> sink = sub->sink_;
            try {
                sink->OnEvent(offset, stored);
            } catch (...) {
                if (!firstError) firstError = std::current_exception();
            }
        }
    }
    if (firstError) std::rethrow_exception(firstError);
}

std::shared_ptr<IEventSubscription> TFakeEventBroker::Subscribe(const std::string& startPosition,
                                                                std::shared_ptr<IEventSink> sink) {
    if (!connected_) throw ostrel::Exception(kNotConnected);
    const bool fromLast = startPosition == LastStartText;
    const int64_t parsed = fromLast ? 0 : std::max<int64_t>(ParseStartPosition(startPosition), 0);
    auto subscription = std::make_shared<TFakeSubscription>(state_, std::move(sink));
    const std::shared_ptr<TState> state = state_;
    std::lock_guard guard(state->lock);
    const int64_t position = fromLast ? std::max<int64_t>(static_cast<int64_t>(state->events.size()) - 1, 0) : parsed;
    // Events a sink publishes during the catch-up extend it.
    for (subscription->next_ = position; subscription->next_ < static_cast<int64_t>(state->events.size());) {
        const int64_t offset = subscription->next_++;
        subscription->sink_->OnEvent(offset, state->events[static_cast<size_t>(offset)]);
    }
    // A start beyond the end only limits the catch-up: every later event comes.
    subscription->next_ = static_cast<int64_t>(state->events.size());
    state->subscriptions.push_back(subscription.get());
    ++state->changes;
    return subscription;
}

void TFakeEventBroker::DetachAll() {
    std::lock_guard guard(state_->lock);
    state_->subscriptions.clear();
    ++state_->changes;
}

void TFakeEventBroker::RemoveSubscription(TState& state, TFakeSubscription* subscription) {
    std::lock_guard guard(state.lock);
    auto it = std::find(state.subscriptions.begin(), state.subscriptions.end(), subscription);
    if (it != state.subscriptions.end()) {
        state.subscriptions.erase(it);
        ++state.changes;
    }
}

TFakeSubscription::TFakeSubscription(std::weak_ptr<TFakeEventBroker::TState> broker, std::shared_ptr<IEventSink> sink)
    : broker_(std::move(broker)), sink_(std::move(sink)) {}

TFakeSubscription::~TFakeSubscription() {
    try {
        Close();
    } catch (...) {
        // Closing an in-memory subscription cannot fail; never throw from a destructor.
    }
}

void TFakeSubscription::Close() {
    // The broker's state outlives this call while we hold it; once the broker
    // is gone or has detached us, there is nothing left to do.
    if (auto state = broker_.lock()) TFakeEventBroker::RemoveSubscription(*state, this);
    broker_.reset();
}

}  // namespace tallivar
