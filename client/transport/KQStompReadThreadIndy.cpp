#include "client/transport/KQStompReadThreadIndy.h"

#include "client/core/MainThread.h"
#include "client/transport/KQCommAdapterBaseIndy.h"

namespace ostrel {

namespace {
const char* const kThreadName = "Ostrel receive thread";
}

TKQStompReadThreadIndy::TKQStompReadThreadIndy(TKQCommAdapterBaseIndy& adapter) : adapter_(adapter) {}

TKQStompReadThreadIndy::~TKQStompReadThreadIndy() {
    alive_->store(false);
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
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    try {
        // The frame is held locally too: the dispatch may free this object.
        const std::shared_ptr<IStompFrame> frame = adapter_.ReadFrame(StepTimeout);
        currentFrame_ = frame;
        if (frame) {
            TKQCommAdapterBaseIndy& adapter = adapter_;
            if (adapter.GetDispatchOnReceiveThread())
                adapter.DispatchGatheringWrites(frame);
            else
                Synchronize([&adapter, &frame] { adapter.DispatchFrame(frame); });
        }
    } catch (...) {
        // A malformed frame, a time-out inside a frame or a failing listener
        // must not stop the thread; a closed connection is noticed below.
    }
    if (!alive->load()) return;  // the adapter and this object are gone
    try {
        // A slow listener does not hold back what earlier ones wrote.
        adapter_.GetTcpClient().FlushDeferredWrites(TKQCommAdapterBaseIndy::GatherLimit);
    } catch (...) {
        // The broken stream shows in the next write and in the check below.
    }
    // Raises once the connection is closed, which ends the thread.
    adapter_.GetTcpClient().CheckForDisconnect(true, false);
}

}  // namespace ostrel
