#pragma once
// An exception listener that records what it is told, by whom and on which
// thread; safe to read from any thread.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel::testing {

class TRecordingExceptionListener : public IExceptionListener {
public:
    void OnException(const EMQException& error) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(error.what());
        serverErrors_.push_back(dynamic_cast<const EKQStompServerErrorMessage*>(&error) != nullptr);
        threads_.push_back(std::this_thread::get_id());
        kinds_.push_back(dynamic_cast<const EKQConnectionInterrupted*>(&error)  ? "interrupted"
                         : dynamic_cast<const EKQConnectionRecovered*>(&error) ? "recovered"
                                                                                : "error");
    }
    // "interrupted", "recovered" (the recovery notices) or "error", in order.
    std::vector<std::string> Kinds() const {
        std::lock_guard lock(mutex_);
        return kinds_;
    }
    size_t Count() const {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    std::string Text(size_t index) const {
        std::lock_guard lock(mutex_);
        return texts_.at(index);
    }
    bool IsServerError(size_t index) const {
        std::lock_guard lock(mutex_);
        return serverErrors_.at(index);
    }
    std::thread::id Thread(size_t index) const {
        std::lock_guard lock(mutex_);
        return threads_.at(index);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<bool> serverErrors_;
    std::vector<std::thread::id> threads_;
    std::vector<std::string> kinds_;
};

}  // namespace ostrel::testing
