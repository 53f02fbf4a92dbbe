#include "client/transport/KQStompReadThreadIndy.h"

#include <functional>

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
        std::function<void()> step;
        if (lost)
            step = [&adapter, &lost] { adapter.ReportConnectionLost(lost); };
        else if (frame)
            step = [&adapter, &frame] { adapter.DispatchFrame(frame); };
        if (step) {
            if (adapter.GetDispatchOnReceiveThread())
                step();
            else
                Synchronize(step);
        }
    } catch (...) {
        // A failing listener must not stop the thread; a closed connection is
        // noticed below.
    }
    if (!alive->load()) return;  // the adapter and this object are gone
    // Raises once the connection is closed, which ends the thread.
    adapter_.GetTcpClient().CheckForDisconnect(true, false);
}

}  // namespace ostrel
