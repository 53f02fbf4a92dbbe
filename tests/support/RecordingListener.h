#pragma once
// A message listener that records what it receives and on which thread, and
// optionally runs a step per message; safe to read from any thread.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/messaging/KQMQInterfaces.h>
#include "tests/support/MessageText.h"

namespace ostrel::testing {

class TRecordingListener : public IMessageListener {
public:
    using TStep = std::function<void(const IMessagePtr&)>;
    // Whether the step runs before the message is recorded (what the step
    // does is visible once Count grows) or after it (a step that blocks
    // leaves the message counted).
    enum class TStepRuns { AfterRecording, BeforeRecording };

    explicit TRecordingListener(TStep step = nullptr, TStepRuns when = TStepRuns::AfterRecording)
        : step_(std::move(step)), when_(when) {}

    void OnMessage(const IMessagePtr& message) override {
        if (step_ && when_ == TStepRuns::BeforeRecording) step_(message);
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
            threads_.push_back(std::this_thread::get_id());
        }
        if (step_ && when_ == TStepRuns::AfterRecording) step_(message);
    }
    size_t Count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    IMessagePtr Message(size_t index) const {
        std::lock_guard lock(mutex_);
        return messages_.at(index);
    }
    std::thread::id Thread(size_t index) const {
        std::lock_guard lock(mutex_);
        return threads_.at(index);
    }
    std::vector<std::string> Texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& message : messages_) texts.push_back(TextOf(message));
        return texts;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    TStep step_;
    TStepRuns when_;
    mutable std::mutex mutex_;
    std::vector<IMessagePtr> messages_;
    std::vector<std::thread::id> threads_;
};

}  // namespace ostrel::testing
