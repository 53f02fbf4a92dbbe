#pragma once
// The in-memory event broker: one stream kept in the process. Deliveries are
// synchronous, inside Publish and Subscribe, under one re-entrant lock, so a
// subscription sees every event from its start exactly once and in order.
// Thread-safe: any thread may publish, subscribe and close. A sink may call
// the broker again while it is delivering: an event it publishes is handed
// out once the delivery under way has finished, and it may close or drop its
// own subscription.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/BrokerAdapter.h"

namespace tallivar {

class TFakeSubscription;

// "first" -> 0, "offset=N" -> N; anything else raises.
int64_t ParseStartPosition(std::string_view startPosition);

class TFakeEventBroker final : public IEventBroker {
public:
    TFakeEventBroker();
    ~TFakeEventBroker() override;
    TFakeEventBroker(const TFakeEventBroker&) = delete;
    TFakeEventBroker& operator=(const TFakeEventBroker&) = delete;

    void Connect(const std::string& streamName) override;
    void Disconnect() override;
    void Publish(const std::string& text) override;
    std::shared_ptr<IEventSubscription> Subscribe(const std::string& startPosition,
                                                  std::shared_ptr<IEventSink> sink) override;
    // Publish has stored and delivered its event before it returns: nothing
    // is ever left to report later.
    void SetObserver(std::shared_ptr<IBrokerObserver> /*observer*/) override {}

    bool IsConnected() const { return connected_.load(); }
    int64_t EventCount() const;

private:
    friend class TFakeSubscription;
    // Shared with the subscriptions so that one outliving the broker can still
    // find out, safely, that it was detached.
    struct TState {
        std::recursive_mutex lock;
        std::deque<std::string> events;                 // grows without moving what it holds
        std::vector<TFakeSubscription*> subscriptions;  // plain links, in order of subscribing
        uint64_t changes = 0;                           // bumped whenever subscriptions changes
        int64_t delivered = 0;                          // events handed to the linked subscriptions
        bool delivering = false;                        // a Publish is handing events out
    };

    static void DeliverPending(TState& state);

    void DetachAll();
    static void RemoveSubscription(TState& state, TFakeSubscription* subscription);

    std::shared_ptr<TState> state_;
    std::atomic<bool> connected_{false};
};

class TFakeSubscription final : public IEventSubscription {
public:
    TFakeSubscription(std::weak_ptr<TFakeEventBroker::TState> broker, std::shared_ptr<IEventSink> sink);
    ~TFakeSubscription() override;
    void Close() override;

private:
    friend class TFakeEventBroker;
    std::weak_ptr<TFakeEventBroker::TState> broker_;
    std::shared_ptr<IEventSink> sink_;
    int64_t next_ = 0;  // the next offset the sink may receive; guarded by the broker's lock
};

}  // namespace tallivar
