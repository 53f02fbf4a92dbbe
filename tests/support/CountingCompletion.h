#pragma once
// Completion listeners for tests that send from several threads: one that
// counts completions and keeps the errors, and one that also sends again,
// synchronously and persistent, from inside each completion.
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/messaging/KQMQInterfaces.h>
#include "tests/support/MessageText.h"

namespace ostrel::testing {

class TCountingCompletion : public ICompletionListener {
public:
    void OnCompletion(const IMessagePtr&) override { ++done_; }
    void OnException(const IMessagePtr& message, const EMQException& error) override {
        Record(TextOf(message) + ": " + error.what());
        ++done_;
    }
    // Completions run so far, confirmed or not.
    size_t Done() const { return done_.load(); }
    // The failures, in the order they were told.
    std::vector<std::string> Errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

protected:
    void Record(const std::string& error) {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
    }
    std::atomic<size_t> done_{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
};

// Each confirmation sends "echo " and the message's text on a producer of a
// session of its own; an echo that raises is one of the errors.
class TEchoingCompletion : public TCountingCompletion {
public:
    TEchoingCompletion(ISessionPtr session, IMessageProducerPtr producer)
        : session_(std::move(session)), producer_(std::move(producer)) {}
    void OnCompletion(const IMessagePtr& message) override {
        try {
            producer_->Send(session_->CreateTextMessage("echo " + TextOf(message)), TDeliveryMode::Persistent, 4, 0);
        } catch (const std::exception& e) {
            Record(e.what());
        }
        ++done_;
    }

private:
    ISessionPtr session_;
    IMessageProducerPtr producer_;
};

}  // namespace ostrel::testing
