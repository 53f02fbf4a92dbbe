#include "app/FakeBroker.h"

#include <algorithm>
#include <fmt/printf.h>

#include "client/core/Convert.h"
#include "client/core/Exceptions.h"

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
    TState& s = *state_;
    std::lock_guard guard(s.lock);
    const int64_t offset = static_cast<int64_t>(s.events.size());
    s.events.push_back(text);
    const std::string& stored = s.events.back();
    // A sink may close subscriptions while we deliver (the lock is re-entrant).
    // Walk a snapshot and, once the list changed, skip those no longer linked.
    const uint64_t changesBefore = s.changes;
    if (s.subscriptions.size() == 1) {
        s.subscriptions.front()->sink_->OnEvent(offset, stored);
        return;
    }
    const std::vector<TFakeSubscription*> snapshot = s.subscriptions;
    for (TFakeSubscription* sub : snapshot) {
        if (s.changes != changesBefore &&
            std::find(s.subscriptions.begin(), s.subscriptions.end(), sub) == s.subscriptions.end())
            continue;
        sub->sink_->OnEvent(offset, stored);
    }
}

std::shared_ptr<IEventSubscription> TFakeEventBroker::Subscribe(const std::string& startPosition,
                                                                std::shared_ptr<IEventSink> sink) {
    if (!connected_) throw ostrel::Exception(kNotConnected);
    int64_t position = std::max<int64_t>(ParseStartPosition(startPosition), 0);
    auto subscription = std::make_shared<TFakeSubscription>(state_, std::move(sink));
    TState& s = *state_;
    std::lock_guard guard(s.lock);
    while (position < static_cast<int64_t>(s.events.size())) {
        subscription->sink_->OnEvent(position, s.events[static_cast<size_t>(position)]);
        ++position;
    }
    s.subscriptions.push_back(subscription.get());
    ++s.changes;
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

TFakeSubscription::TFakeSubscription(std::weak_ptr<TFakeEventBroker::TState> broker,
                                     std::shared_ptr<IEventSink> sink)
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
