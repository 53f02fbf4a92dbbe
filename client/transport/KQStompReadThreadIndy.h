#pragma once
// The receive thread of the TCP adapter: reads one frame per step (waiting at
// most 200 ms for it to begin) and dispatches it on this thread, or hands it
// to the main thread together with the frames that have already arrived whole
// after it. Every error of a step is dropped; the thread ends once the
// connection is found closed. Owned by its adapter.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include <ostrel/wire/KQStompInterfaces.h>
#include <ostrel/transport/KQAbstractCommAdapter.h>
#include <ostrel/transport/KQThread.h>

namespace ostrel {

class TKQCommAdapterBaseIndy;

class TKQStompReadThreadIndy final : public TKQThread {
public:
    // Longest wait for the first line of a frame in one step.
    static constexpr int32_t StepTimeout = 200;

    explicit TKQStompReadThreadIndy(TKQCommAdapterBaseIndy& adapter);
    ~TKQStompReadThreadIndy() override;

protected:
    void Execute() override;
    void Run() override;
    // A parked thread leaves no write behind that a listener deferred.
    void AfterRun() override;

private:
    // Most frames handed to the main thread in one call.
    static constexpr size_t kMaxHandOverFrames = 64;

    // Dispatches first (if any), and the frames already received after it, on
    // the main thread; then reports a lost connection there, if one was found.
    // The reader role is released once those frames are read.
    void HandOver(const std::shared_ptr<IStompFrame>& first, std::exception_ptr lost,
                  const std::shared_ptr<std::atomic<bool>>& alive, TKQAbstractCommAdapter::TReaderScope& reader);
    // Reads a frame and dispatches it on this thread or hands it over, or
    // reports the loss the read found; false when neither came in the step.
    bool ReadAndDispatch(const std::shared_ptr<std::atomic<bool>>& alive, TKQAbstractCommAdapter::TReaderScope& reader);
    // Runs work where frames are dispatched: here, or on the main thread
    // (the reader role given up first). What it raises is dropped.
    void RunWhereFramesGo(const std::function<void()>& work, const std::shared_ptr<std::atomic<bool>>& alive,
                          TKQAbstractCommAdapter::TReaderScope& reader);
    // Raises once the connection is found closed (which ends the thread),
    // reporting the loss when this check is the first to see it.
    void CheckForEnd(const std::shared_ptr<std::atomic<bool>>& alive, TKQAbstractCommAdapter::TReaderScope& reader);
    // Dispatches the messages a receipt wait inside a dispatch kept.
    void DispatchKept(TKQCommAdapterBaseIndy& adapter, const std::shared_ptr<std::atomic<bool>>& alive);
    // Reports a lost connection where frames are dispatched.
    void ReportLoss(std::exception_ptr lost, const std::shared_ptr<std::atomic<bool>>& alive);

    TKQCommAdapterBaseIndy& adapter_;
    std::shared_ptr<IStompFrame> currentFrame_;
    // Cleared when this thread object goes, which happens with its adapter. A
    // dispatched frame may release the adapter, on this very thread: a step
    // looks at its own copy of the flag before it touches anything again.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace ostrel
