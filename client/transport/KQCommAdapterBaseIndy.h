#pragma once
// The TCP communication adapter: STOMP frames over one TCP connection.
//
// Threads: application threads connect, write and read synchronously
// (Connect, ReceiveFrame, ReadOneMessage, PollFrame, WaitForHeartbeat), the
// receive thread reads in steps; one of them at a time holds the reader role
// (see TKQAbstractCommAdapter) and reads, the others wait or return. Frames
// read by the receive thread are dispatched on it, or handed to the main
// thread with Synchronize (GUI programs).
//
// Frames that a dispatch on the receive thread writes (a listener's
// acknowledgements, say) while more input is already buffered are deferred
// and go out together, in order, in one write: at the latest before the
// receive thread next reads from the socket, or once a later dispatch returns
// and they have waited GatherLimit ms, or with any other write.
//
// Owned by its STOMP client (through IStompCommAdapter); owns its TCP client
// and receive thread. Destroying it terminates the thread and waits for it.
#include <memory>
#include <string>

#include <ostrel/transport/KQAbstractCommAdapter.h>
#include <ostrel/transport/KQTcpClient.h>

namespace ostrel {

class TKQCommAdapterBaseIndy : public TKQAbstractCommAdapterMQ {
public:
    TKQCommAdapterBaseIndy();
    ~TKQCommAdapterBaseIndy() override;

    void SetURI(std::shared_ptr<IURI> uri) override;
    // stomp and stomp+ssl (TLS, verified against the options tls.ca, tls.cert,
    // tls.key, tls.verify of the URL), alone or as the first failover member.
    bool SupportsScheme(const std::string& scheme) const override;
    void Connect() override;
    void Disconnect() override;
    void Write(const TBytes& data, int32_t sendTimeoutMs) override;
    void ReceiveFrame() override;
    void ReadOneMessage(int32_t timeoutMs, bool failIfNone) override;
    void PollFrame() override;
    std::string GetAdapterName() const override;

    // The connection underneath; for the receive thread and for tests.
    TKQTcpClient& GetTcpClient() { return tcp_; }
    // Longest wait, in ms, of deferred writes once a later dispatch returns.
    static constexpr int32_t GatherLimit = 1;
    // Dispatches a frame the receive thread read, on that thread, deferring
    // what the dispatch writes while more input is buffered. The adapter may
    // be gone when this returns (a listener may release it).
    void DispatchGatheringWrites(const std::shared_ptr<IStompFrame>& frame);
    // The oldest frame a waiter inside a dispatch kept, dispatched the same
    // way; false when there was none. A listener's error is dropped.
    bool DispatchKeptGatheringWrites();
    // A handed-over frame, dispatched on the main thread.
    void DispatchOnMainThread(const std::shared_ptr<IStompFrame>& frame);
    bool DispatchKeptOnMainThread();
    // Serves hand-overs on the main thread while no input waits.
    bool ReadForWaiter(int32_t timeoutMs) override;
    void DisconnectGracefully(int32_t timeoutMs) override;
    void WakeReader() override;

protected:
    std::string_view ReceivedInput() override;
    void ConsumeInput(size_t count) override;
    TAwait AwaitInput(int32_t timeoutMs) override;
    void ConfigureConnection() override;
    void CreateReceiveThread() override;
    void ReceiveThreadNotStarted() override;
    void ReadHeartbeatLine(int32_t timeoutMs) override;
    // A heart-beat goes out only while no other write is under way and the
    // system takes it at once: a writer stuck on a broker that reads nothing
    // never holds up the check of the broker's heart-beats.
    bool WriteHeartbeatIfIdle() override;
    void AbortStream() override;
    bool PeerHasClosed() const override;
    int64_t GetUnreadInput() const override;
    int64_t GetInputBufferSize() const override;

private:
    // TLS on or off for the next connect, as the URI's scheme and options say.
    void ConfigureTls();
    friend class TKQStompReadThreadIndy;
    // ReadFrameWithin, closing the stream when it raises: after a read that
    // failed inside a frame the rest of that frame would be read as frames
    // of its own (a body could pose as a MESSAGE), and an ended stream has
    // nothing more to give.
    std::shared_ptr<IStompFrame> ReadFrameOrClose(int32_t timeoutMs, bool whole = false);
    // Closes the stream after a failed read or write on the calling thread
    // and, the first time for a connected adapter, reports the loss on this
    // thread. Raises the heart-beat loss instead when a heart-beat round
    // closed the stream.
    void FailStream(std::exception_ptr reason);

    TKQTcpClient tcp_;
    // Readable once WakeReader was called: ends a reader's wait for input.
    TKQWakeEvent wake_;
};

}  // namespace ostrel
