#include "client/transport/KQStompReadThreadIndy.h"

#include "client/core/MainThread.h"
#include "client/transport/KQCommAdapterBaseIndy.h"

namespace ostrel {

namespace {
const char* const kThreadName = "Ostrel receive thread";
}

TKQStompReadThreadIndy::TKQStompReadThreadIndy(TKQCommAdapterBaseIndy& adapter) : adapter_(adapter) {}

TKQStompReadThreadIndy::~TKQStompReadThreadIndy() {
    try {
        TerminateAndWaitFor();
    } catch (...) {
    }
}

void TKQStompReadThreadIndy::Execute() {
    SetCurrentThreadName(kThreadName);
    TKQThread::Execute();
}

void TKQStompReadThreadIndy::Run() {
    try {
        currentFrame_ = adapter_.ReadFrame(StepTimeout);
        if (currentFrame_) {
            if (adapter_.GetDispatchOnReceiveThread())
                adapter_.DispatchFrame(currentFrame_);
            else
                Synchronize([this] { adapter_.DispatchFrame(currentFrame_); });
        }
    } catch (...) {
        // A malformed frame, a time-out inside a frame or a failing listener
        // must not stop the thread; a closed connection is noticed below.
    }
    // Raises once the connection is closed, which ends the thread.
    adapter_.GetTcpClient().CheckForDisconnect(true, false);
}

}  // namespace ostrel
