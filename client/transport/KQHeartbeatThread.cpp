#include <ostrel/transport/KQHeartbeatThread.h>

#include <ostrel/core/MainThread.h>
#include <ostrel/transport/KQAbstractCommAdapter.h>

namespace ostrel {

namespace {
const char* const kThreadName = "Ostrel heart-beats";
// The wait after a round that failed.
constexpr int32_t kRetryAfterFailure = 100;
}  // namespace

TKQHeartbeatThread::TKQHeartbeatThread(TKQAbstractCommAdapter& adapter) : adapter_(adapter) {}

TKQHeartbeatThread::~TKQHeartbeatThread() {
    alive_->store(false);
    try {
        TerminateAndWaitFor();
    } catch (...) {
    }
}

void TKQHeartbeatThread::Execute() {
    SetCurrentThreadName(kThreadName);
    TKQThread::Execute();
}

void TKQHeartbeatThread::Run() {
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    TKQAbstractCommAdapter& adapter = adapter_;
    const TKQAbstractCommAdapter::THeartbeatRound round = adapter.RunHeartbeatRound();
    if (!round.Lost) {
        WaitUnlessStopped(round.NextMs);
        return;
    }
    // The adapter has stopped this thread: it parks after this step. The
    // report may free the adapter and this object; nothing is touched after it.
    try {
        if (adapter.GetDispatchOnReceiveThread())
            adapter.ReportHeartbeatLoss(round.Lost);
        else
            Synchronize([this, &adapter, &round, &alive] {
                // A thread being ended by a main thread that destroys the
                // adapter reports nothing into it.
                if (alive->load() && !GetTerminated()) adapter.ReportHeartbeatLoss(round.Lost);
            });
    } catch (...) {
    }
}

bool TKQHeartbeatThread::HandleRunException(std::exception_ptr) {
    if (alive_->load()) WaitUnlessStopped(kRetryAfterFailure);
    return true;
}

}  // namespace ostrel
