#pragma once
// A concrete STOMP client for tests: it records every MESSAGE frame with the
// thread that delivered it, and can run a test's callback for each one.
// Durable unsubscription is RabbitMQ's: UNSUBSCRIBE with persistent:true.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/stomp/KQStompClient.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQAdapterRegistry.h>
#include <ostrel/transport/KQCommAdapterIndy.h>

namespace ostrel::testing {

class TRecordingStompClient final : public TKQStompClient {
public:
    struct TDelivery {
        std::shared_ptr<IStompFrame> Frame;
        std::thread::id Thread;
    };

    // A client on the default (TCP) adapter, pointed at url.
    static std::shared_ptr<TRecordingStompClient> Create(const std::string& url, const std::string& login = "",
                                                         const std::string& passcode = "") {
        EnsureCommAdapterIndyRegistered();
        auto client = std::make_shared<TRecordingStompClient>();
        client->SetCommAdapter(CreateDefaultAdapter());
        client->SetLogin(login);
        client->SetPasscode(passcode);
        client->SetURI(CreateURI(url, DefaultStompPort));
        return client;
    }

    ~TRecordingStompClient() override { EndCallbacks(); }

    void HandleMessageFrame(const std::shared_ptr<IStompFrame>& frame) override {
        std::function<void(const IStompFrame&)> callback;
        {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({frame, std::this_thread::get_id()});
            callback = onMessage_;
        }
        changed_.notify_all();
        if (callback) callback(*frame);
    }

    void UnsubscribeDurable(const std::string&, const std::string& subscriptionName) override {
        TKQStompFrame frame("UNSUBSCRIBE");
        frame.AddHeader("id", subscriptionName);
        frame.AddHeader("persistent", "true");
        frame.AddHeader("auto-delete", "false");
        SendFrameWithReceipt(frame);
    }

    // Runs after each delivery is recorded, on the delivering thread.
    void OnMessage(std::function<void(const IStompFrame&)> callback) {
        std::lock_guard lock(mutex_);
        onMessage_ = std::move(callback);
    }

    std::vector<TDelivery> Deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    size_t MessageCount() const {
        std::lock_guard lock(mutex_);
        return deliveries_.size();
    }
    // Until count messages arrived; false after the limit.
    bool WaitForMessages(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TDelivery> deliveries_;
    std::function<void(const IStompFrame&)> onMessage_;
};

}  // namespace ostrel::testing
