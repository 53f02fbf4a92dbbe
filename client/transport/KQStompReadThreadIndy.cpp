#include <ostrel/transport/KQStompReadThreadIndy.h>

#include <exception>
#include <functional>
#include <vector>

#include <ostrel/core/MainThread.h>
#include <ostrel/transport/KQCommAdapterBaseIndy.h>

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

void TKQStompReadThreadIndy::AfterRun() {
    if (!alive_->load()) return;
    try {
        adapter_.GetTcpClient().FlushDeferredWrites();
    } catch (...) {
        // The broken stream shows in the next write.
    }
}

void TKQStompReadThreadIndy::Run() {
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    TKQCommAdapterBaseIndy& adapter = adapter_;
    // The step reads, and dispatches on this thread, as the stream's one
    // reader. While another thread reads (a synchronous receive, say) it
    // handles what comes, and the step waits or ends. Given up before a
    // hand-over: the main thread's listeners read for themselves.
    TKQAbstractCommAdapter::TReaderScope reader(adapter, StepTimeout, [this] { return IsStopped(); });
    if (!reader) return;
    // A dispatch may have freed the adapter: the role goes with it.
    struct TForget {
        TKQAbstractCommAdapter::TReaderScope& Reader;
        const std::shared_ptr<std::atomic<bool>>& Alive;
        ~TForget() {
            if (!Alive->load()) Reader.Abandon();
        }
    } forget{reader, alive};
    // Messages that a receipt wait inside the last dispatch kept come first.
    if (adapter.HasKeptFrames()) {
        if (adapter.GetDispatchOnReceiveThread()) {
            DispatchKept(adapter, alive);
        } else {
            reader.Release();
            HandOver(nullptr, nullptr, alive, reader);
        }
        return;
    }
    // Deliveries left for listeners go first, where frames are dispatched.
    if (adapter.TakePendingDeliveryRequest()) {
        RunWhereFramesGo([&adapter] { adapter.RunPendingDelivery(); }, alive, reader);
        // The next step reads, once the role is this thread's again.
        if (!alive->load() || !reader) return;
    }
    const bool handled = ReadAndDispatch(alive, reader);
    if (!alive->load()) return;  // the adapter and this object are gone
    if (!handled && adapter.GetIdleWanted()) {
        RunWhereFramesGo([&adapter] { adapter.RunIdle(); }, alive, reader);
        if (!alive->load()) return;
    }
    try {
        // A slow listener does not hold back what earlier ones wrote.
        adapter.GetTcpClient().FlushDeferredWrites(TKQCommAdapterBaseIndy::GatherLimit);
    } catch (...) {
        // The broken stream shows in the next write and in the check below.
    }
    CheckForEnd(alive, reader);
}

bool TKQStompReadThreadIndy::ReadAndDispatch(const std::shared_ptr<std::atomic<bool>>& alive,
                                             TKQAbstractCommAdapter::TReaderScope& reader) {
    TKQCommAdapterBaseIndy& adapter = adapter_;
    // The frame is held locally too: the dispatch may free this object.
    std::shared_ptr<IStompFrame> frame;
    std::exception_ptr lost;
    try {
        frame = adapter.ReadFrameOrClose(StepTimeout);
    } catch (...) {
        // A broken frame closed the stream, or the stream had ended. Nobody
        // reads on the application's side: the loss is reported from here.
        if (adapter.TakeConnectionLoss()) lost = std::current_exception();
    }
    currentFrame_ = frame;
    try {
        if (!adapter.GetDispatchOnReceiveThread()) {
            if (frame || lost) HandOver(frame, lost, alive, reader);
        } else if (lost) {
            adapter.ReportConnectionLost(lost);
        } else if (frame) {
            try {
                adapter.DispatchGatheringWrites(frame);
            } catch (...) {
            }
            DispatchKept(adapter, alive);
        }
    } catch (...) {
        // A failing listener must not stop the thread; a closed connection is
        // noticed at the end of the step.
    }
    return frame || lost;
}

void TKQStompReadThreadIndy::RunWhereFramesGo(const std::function<void()>& work,
                                              const std::shared_ptr<std::atomic<bool>>& alive,
                                              TKQAbstractCommAdapter::TReaderScope& reader) {
    try {
        if (adapter_.GetDispatchOnReceiveThread()) {
            work();
        } else {
            reader.Release();
            Synchronize([this, &work, &alive] {
                if (alive->load() && !GetTerminated()) work();
            });
        }
    } catch (...) {
    }
}

void TKQStompReadThreadIndy::CheckForEnd(const std::shared_ptr<std::atomic<bool>>& alive,
                                         TKQAbstractCommAdapter::TReaderScope& reader) {
    TKQCommAdapterBaseIndy& adapter = adapter_;
    // Raises once the connection is closed, which ends the thread. The check
    // may be the first to find the stream ended: that loss is reported too.
    // It reads: left to the reader when another thread has the role now.
    TKQAbstractCommAdapter::TReaderScope check(adapter);
    reader.Release();
    if (!check) return;
    try {
        adapter.GetTcpClient().CheckForDisconnect(true, false);
    } catch (...) {
        const bool report = adapter.TakeConnectionLoss();
        if (report) adapter.GetTcpClient().Disconnect();
        check.Release();
        if (report) ReportLoss(std::current_exception(), alive);
        throw;
    }
}

void TKQStompReadThreadIndy::DispatchKept(TKQCommAdapterBaseIndy& adapter,
                                          const std::shared_ptr<std::atomic<bool>>& alive) {
    // A dispatch, the one before this call too, may free the adapter and this
    // object: alive says whether they are still there, before anything else.
    while (alive->load() && !GetTerminated() && adapter.DispatchKeptGatheringWrites()) {
    }
}

void TKQStompReadThreadIndy::ReportLoss(std::exception_ptr lost, const std::shared_ptr<std::atomic<bool>>& alive) {
    TKQCommAdapterBaseIndy& adapter = adapter_;
    try {
        if (adapter.GetDispatchOnReceiveThread())
            adapter.ReportConnectionLost(lost);
        else
            Synchronize([this, &adapter, &lost, &alive] {
                if (alive->load() && !GetTerminated()) adapter.ReportConnectionLost(lost);
            });
    } catch (...) {
    }
}

void TKQStompReadThreadIndy::HandOver(const std::shared_ptr<IStompFrame>& first, std::exception_ptr lost,
                                      const std::shared_ptr<std::atomic<bool>>& alive,
                                      TKQAbstractCommAdapter::TReaderScope& reader) {
    // Frames that have arrived already go over in the same call: one trip to
    // the main thread for a burst of messages instead of one for each.
    std::vector<std::shared_ptr<IStompFrame>> frames;
    if (first) frames.push_back(first);
    TKQCommAdapterBaseIndy& adapter = adapter_;
    try {
        // Only frames that have arrived whole: one still arriving must not
        // hold back those before it, and the reader keeps what it has of it.
        while (!lost && !frames.empty() && frames.size() < kMaxHandOverFrames) {
            auto next = adapter.ReadFrameOrClose(0);
            if (!next) break;
            frames.push_back(std::move(next));
        }
    } catch (...) {
        // What was read whole still goes, and the loss after it.
        if (adapter.TakeConnectionLoss()) lost = std::current_exception();
    }
    reader.Release();
    // The main thread may be tearing the adapter down and serve this call
    // while it waits for the thread to end: a terminated thread's frames are
    // dropped, not dispatched into an object half destroyed. A dispatch may
    // also free the adapter and this object: nothing is touched after that.
    Synchronize([this, &adapter, &frames, &lost, &alive] {
        for (const auto& frame : frames) {
            if (!alive->load() || GetTerminated()) return;
            try {
                adapter.DispatchOnMainThread(frame);
            } catch (...) {
                // One failing listener does not cost the frames after it.
            }
        }
        // Then what a receipt wait inside those dispatches kept, in order.
        while (alive->load() && !GetTerminated() && adapter.DispatchKeptOnMainThread()) {
        }
        if (lost && alive->load() && !GetTerminated()) adapter.ReportConnectionLost(lost);
    });
}

}  // namespace ostrel
