#pragma once
// The heart-beat thread of a connection with automatic heart-beats
// (heartbeat.auto=true): one round per step, in which its adapter sends a
// heart-beat when the connection has been idle for most of the outgoing
// interval and checks that the broker was heard from within twice the
// incoming interval and a margin; then it waits until the next round is due. A silent
// broker is reported as a lost connection on this thread, or on the main
// thread it hands the report to (GUI programs), and the thread parks.
//
// Owned by its adapter, which starts it on each connect and stops it on
// disconnect and on loss; destroying it terminates the thread and waits for it.
#include <atomic>
#include <memory>

#include <ostrel/transport/KQThread.h>

namespace ostrel {

class TKQAbstractCommAdapter;

class TKQHeartbeatThread final : public TKQThread {
public:
    explicit TKQHeartbeatThread(TKQAbstractCommAdapter& adapter);
    ~TKQHeartbeatThread() override;

protected:
    void Execute() override;
    void Run() override;
    // A round that fails is retried in the next one.
    bool HandleRunException(std::exception_ptr error) override;

private:
    TKQAbstractCommAdapter& adapter_;
    // Cleared when this object goes. A report may release the adapter, and
    // with it this object, on this very thread.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace ostrel
