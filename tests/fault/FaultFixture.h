#pragma once
// What the fault tests share: the recording exception listener, a clock for
// bounding waits, and the class check of a raised error.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/transport/KQTcpClient.h>
#include "tests/support/ApiFakeFixture.h"
#include "tests/support/RecordingExceptionListener.h"

namespace ostrel::faulttest {

using ostrel::testing::TFakeConnection;

using SteadyClock = std::chrono::steady_clock;

inline std::chrono::milliseconds Since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

using ostrel::testing::TRecordingExceptionListener;
using testing::ErrorText;

// The classes a read failure is raised as.
enum class TErrorKind { Stomp, ClosedGracefully };

inline const char* KindName(TErrorKind kind) {
    switch (kind) {
        case TErrorKind::Stomp:
            return "EKQStompError";
        default:
            return "ETcpConnClosedGracefully";
    }
}

// The message of the error f raises when it is of the kind's class; a marker text otherwise.
template <typename F>
std::string RaisedAs(TErrorKind kind, F&& f) {
    switch (kind) {
        case TErrorKind::Stomp:
            return ErrorText<EKQStompError>(f);
        default:
            return ErrorText<ETcpConnClosedGracefully>(f);
    }
}

}  // namespace ostrel::faulttest
