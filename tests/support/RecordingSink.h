#pragma once
// An event sink that records what a subscription delivers, in order; safe to
// read from any thread. A test may make it fail at one offset or run a step
// after each event.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/BrokerAdapter.h"
#include <ostrel/core/Exceptions.h>

namespace ostrel::testing {

class TRecordingSink : public tallivar::IEventSink {
public:
    using TEvent = std::pair<int64_t, std::string>;

    void OnEvent(int64_t offset, const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(offset, text);
            calls_.push_back("event " + std::to_string(offset) + " " + text);
        }
        if (ThrowAt == offset) throw Exception("sink failed");
        if (Step) Step(offset);
    }
    void OnError(const std::string& text) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(text);
        calls_.push_back("error " + text);
    }
    void OnSkipped(int64_t offset, const std::string& text) override {
        std::lock_guard lock(mutex_);
        skipped_.emplace_back(offset, text);
        calls_.push_back("skipped " + std::to_string(offset) + " " + text);
    }

    std::vector<TEvent> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<int64_t> Offsets() const {
        std::vector<int64_t> offsets;
        for (const auto& event : Events()) offsets.push_back(event.first);
        return offsets;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& event : Events()) texts.push_back(event.second);
        return texts;
    }
    std::vector<std::string> Errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<TEvent> Skipped() const {
        std::lock_guard lock(mutex_);
        return skipped_;
    }
    // Every call, in order: "event 12 text", "skipped 12 reason" or "error reason".
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t Count() const { return Calls().size(); }

    // The offset whose event the sink refuses by raising; -1 for none.
    int64_t ThrowAt = -1;
    // Runs after each event the sink takes.
    std::function<void(int64_t)> Step;

private:
    mutable std::mutex mutex_;
    std::vector<TEvent> events_;
    std::vector<std::string> errors_;
    std::vector<TEvent> skipped_;
    std::vector<std::string> calls_;
};

}  // namespace ostrel::testing
