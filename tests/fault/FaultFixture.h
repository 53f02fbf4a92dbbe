#pragma once
// What the fault tests share: an exception listener that records what it is
// told, a clock for bounding waits, and the class check of a raised error.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/api/KQMQInterfaces.h"
#include "client/transport/KQTcpClient.h"
#include "tests/api_fake/ApiFakeFixture.h"

namespace ostrel::faulttest {

using fake::TFakeConnection;

using SteadyClock = std::chrono::steady_clock;

inline std::chrono::milliseconds Since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

class TRecordingExceptionListener : public IExceptionListener {
public:
    void OnException(const EMQException& error) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(error.what());
        serverErrors_.push_back(dynamic_cast<const EKQStompServerErrorMessage*>(&error) != nullptr);
        threads_.push_back(std::this_thread::get_id());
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
};

// The classes a read failure is raised as.
enum class TErrorKind { Stomp, ClosedGracefully, LineTooLong };

inline const char* KindName(TErrorKind kind) {
    switch (kind) {
        case TErrorKind::Stomp:
            return "EKQStompError";
        case TErrorKind::ClosedGracefully:
            return "ETcpConnClosedGracefully";
        default:
            return "ETcpLineTooLong";
    }
}

// The message of the error f raises when it is of the kind's class; a marker text otherwise.
template <typename F>
std::string RaisedAs(TErrorKind kind, F&& f) {
    switch (kind) {
        case TErrorKind::Stomp:
            return apitest::MessageOf<EKQStompError>(f);
        case TErrorKind::ClosedGracefully:
            return apitest::MessageOf<ETcpConnClosedGracefully>(f);
        default:
            return apitest::MessageOf<ETcpLineTooLong>(f);
    }
}

}  // namespace ostrel::faulttest
