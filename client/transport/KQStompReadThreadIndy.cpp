#include "client/transport/KQStompReadThreadIndy.h"

#include <vector>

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
                HandOver(frame, alive);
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

void TKQStompReadThreadIndy::HandOver(const std::shared_ptr<IStompFrame>& first,
                                      const std::shared_ptr<std::atomic<bool>>& alive) {
    // Frames that have arrived already go over in the same call: one trip to
    // the main thread for a burst of messages instead of one for each.
    std::vector<std::shared_ptr<IStompFrame>> frames{first};
    try {
        while (frames.size() < kMaxHandOverFrames && !adapter_.GetTcpClient().InputBufferIsEmpty())
            if (auto next = adapter_.ReadFrame(StepTimeout)) frames.push_back(std::move(next));
    } catch (...) {
        // What was read whole still goes; the error shows again on the next read.
    }
    TKQCommAdapterBaseIndy& adapter = adapter_;
    // The main thread may be tearing the adapter down and serve this call
    // while it waits for the thread to end: a terminated thread's frames are
    // dropped, not dispatched into an object half destroyed. A dispatch may
    // also free the adapter and this object: nothing is touched after that.
    Synchronize([this, &adapter, &frames, &alive] {
        for (const auto& frame : frames) {
            if (!alive->load() || GetTerminated()) return;
            try {
                adapter.DispatchFrame(frame);
            } catch (...) {
                // One failing listener does not cost the frames after it.
            }
        }
    });
}

}  // namespace ostrel
