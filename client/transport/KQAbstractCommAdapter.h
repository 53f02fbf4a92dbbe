#pragma once
// The transport-independent half of every communication adapter: state,
// heart-beat rules, URI parameters, receive-thread start and stop, and (in
// TKQAbstractCommAdapterMQ) reading whole frames: the transport subclass
// moves octets (ReceivedInput, ConsumeInput, AwaitInput), the frame reader
// of the wire layer turns them into frames, and this class keeps the
// deadlines: one per frame from its first octet, and the caller's.
//
// Threads: exactly one thread reads the stream at a time, the holder of the
// reader role (TReaderScope): the receive thread for its steps, or a thread
// that reads synchronously (a receive, a receipt wait, Connect). Others wait
// for the role or for what its holder handles. Heart-beat and state
// fields are atomic, so either thread may record a heart-beat while the other
// checks it. With automatic heart-beats a heart-beat thread runs rounds beside
// them (RunHeartbeatRound); it never reads the stream, and it writes only
// what it can without waiting.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/wire/KQStompFrameReader.h>
#include <ostrel/wire/KQStompInterfaces.h>
#include <ostrel/transport/KQCommInterfaces.h>
#include <ostrel/transport/KQThread.h>

namespace ostrel {

// A frame that has begun must end within this, however its octets arrive.
inline constexpr int32_t FrameTimeout = 5000;
// Wait for the broker's first frame when no connect time-out applies.
inline constexpr int32_t DefaultFirstFrameTimeout = 5000;


class TKQAbstractCommAdapter : public virtual IStompCommAdapter {
public:
    TKQAbstractCommAdapter();
    ~TKQAbstractCommAdapter() override;
    TKQAbstractCommAdapter(const TKQAbstractCommAdapter&) = delete;
    TKQAbstractCommAdapter& operator=(const TKQAbstractCommAdapter&) = delete;

    int32_t GetMaxLineLength() const override;
    void SetMaxLineLength(int32_t value) override;

    void SetOnConnected(TOnConnectedHandler handler) override;
    TOnConnectedHandler GetOnConnected() const override;
    void SetOnFrame(TOnFrameHandler handler) override;
    TOnFrameHandler GetOnFrame() const override;
    void SetConnectTimeout(int32_t ms) override;
    int32_t GetConnectTimeout() const override;
    void SetOutgoingHeartbeat(int32_t ms) override;
    int32_t GetOutgoingHeartbeat() const override;
    void SetIncomingHeartbeat(int32_t ms) override;
    int32_t GetIncomingHeartbeat() const override;
    TStompVersion GetStompVersion() const override;
    void SetStompVersion(TStompVersion level) override;
    bool GetEscapeHeadersAtStomp10() const override;
    void SetEscapeHeadersAtStomp10(bool value) override;
    TStompVersion GetHeaderEscapeLevel() const override;
    void SetURI(std::shared_ptr<IURI> uri) override;
    std::shared_ptr<IURI> GetURI() const override;
    bool GetDispatchOnReceiveThread() const override;
    void SetDispatchOnReceiveThread(bool value) override;
    bool GetUseConnectTimeout() const override;
    void SetUseConnectTimeout(bool value) override;
    bool SupportsScheme(const std::string& scheme) const override;
    bool IsConnected() const override;
    bool IsReceiveThreadRunning() const override;
    bool IsDispatchingOnCallingThread() const override;
    // ReadOneMessage as the reader, keeping MESSAGE frames inside a
    // dispatch; false at once when another thread is the reader.
    bool ReadForWaiter(int32_t timeoutMs) override;
    void SetOnReaderFree(std::function<void()> handler) override;

    // The reader role: one thread at a time reads the stream and handles
    // what it read. Its holder may take it again (nested reads of a
    // listener's receipt wait); the last release frees it.
    class TReaderScope {
    public:
        // Takes the role without waiting.
        explicit TReaderScope(TKQAbstractCommAdapter& adapter);
        // Waits up to timeoutMs for the role, less when stopped() turns true
        // after a WakeReaderWaiters.
        TReaderScope(TKQAbstractCommAdapter& adapter, int32_t timeoutMs, const std::function<bool()>& stopped = {});
        ~TReaderScope() { Release(); }
        TReaderScope(const TReaderScope&) = delete;
        TReaderScope& operator=(const TReaderScope&) = delete;
        explicit operator bool() const { return held_; }
        void Release();
        // Forgets the role without touching the adapter, which is gone.
        void Abandon() { held_ = false; }

    private:
        TKQAbstractCommAdapter& adapter_;
        bool held_ = false;
    };
    bool IsReaderOnCallingThread() const;
    // Whether a synchronous read on the calling thread leaves the stream to
    // the receive thread: it runs, and this thread neither dispatches for it
    // nor reads already.
    bool LeavesReadingToReceiveThread() const;
    // How often the reader role was given up so far: taken before a caller
    // looks at the role, so that a release in between is not missed.
    uint64_t ReaderReleases() const;
    // Waits up to timeoutMs until the reader role has been given up since
    // the count of ReaderReleases (the receive thread does so after every
    // step); on the main thread, serves hand-overs instead, briefly.
    void AwaitReaderStep(int32_t timeoutMs, uint64_t since);
    // Wakes threads waiting for the role, so that they look at their stop condition.
    void WakeReaderWaiters();
    // Disconnect, unless the transport has an orderly close.
    void DisconnectGracefully(int32_t timeoutMs) override;
    std::string GetParameter(const std::string& name) const override;
    void StartReceiveThread() override;
    void StopReceiveThread() override;
    void SetOnPendingDelivery(std::function<void()> handler) override;
    void RequestPendingDelivery() override;
    // Whether a pending delivery was asked for since the last call; clears it.
    bool TakePendingDeliveryRequest() { return pendingDelivery_.exchange(false); }
    // Runs the pending-delivery handler on the calling thread.
    void RunPendingDelivery();
    void SetOnIdle(std::function<void()> handler) override;
    void SetIdleWanted(bool value) override { idleWanted_.store(value); }
    bool GetIdleWanted() const { return idleWanted_.load(); }
    // Runs the idle handler on the calling thread.
    void RunIdle();
    void SendHeartbeat() override;
    void CheckHeartbeat() override;
    bool ServerExpectsHeartbeats() const override;
    bool ServerSendsHeartbeats() const override;
    void HeartbeatReceived() override;
    // Reads one line itself, or, while the receive thread runs (the stream's
    // only reader then), waits for the thread to record a heart-beat or frame.
    bool WaitForHeartbeat(int32_t timeoutMs) override;
    bool SupportsStompVersion(TStompVersion level) const override;
    void RequireStompVersion(TStompVersion level) const override;
    void SetOnConnectionLost(TOnConnectionLostHandler handler) override;
    TOnConnectionLostHandler GetOnConnectionLost() const override;

    // Reads one whole frame: none when nothing but heart-beats (or nothing at
    // all, or only the beginning of a frame) arrived within the time-out.
    virtual std::shared_ptr<IStompFrame> ReadFrame(int32_t timeoutMs) = 0;
    // The longest body a frame may carry: the URL option maxBodyLength
    // (read at connect), else DefaultMaxBodyLength.
    int32_t GetMaxBodyLength() const { return maxBodyLength_; }
    void SetMaxBodyLength(int32_t value);
    // Makes a read waiting for input return at once (none read).
    virtual void WakeReader();
    // A frame has begun and not ended.
    bool IsInFrame() const { return frameReader_.InFrame(); }
    // Calls OnFrame with the frame on the calling thread; inside a read for
    // a waiter in a dispatch, a MESSAGE frame is kept instead.
    void DispatchFrame(const std::shared_ptr<IStompFrame>& frame);
    // Dispatches the oldest kept frame, if any (false when there was none).
    // Nothing of the adapter is touched after the dispatch, which may free it.
    bool DispatchKeptFrame();
    bool HasKeptFrames() const;
    // Whether reads on the calling thread keep MESSAGE frames now.
    bool IsKeepingMessages() const;

    // The 32-bit millisecond tick counter used for heart-beat time; replaceable for tests.
    void SetTickSource(std::function<uint32_t()> source);
    uint32_t GetLastHeartbeat() const;

    // Automatic heart-beats (URL option heartbeat.auto=true), run by the
    // heart-beat thread. A round sends a heart-beat when nothing was written
    // for three quarters of the outgoing interval, and finds the connection
    // lost when nothing came from the broker for longer than
    // HeartbeatLossLimit: it closes the stream and returns the loss to report,
    // which nobody else reports then. Bytes that arrived while nobody read
    // count as a sign of life too.
    struct THeartbeatRound {
        int32_t NextMs = 0;       // wait until the next round
        std::exception_ptr Lost;  // the loss to report; none: the connection is up
    };
    THeartbeatRound RunHeartbeatRound();
    // The silence, in ms, after which an incoming interval of incomingMs is
    // lost: two intervals and a margin of one, at least kHeartbeatMarginMs.
    static constexpr int32_t kHeartbeatMarginMs = 1000;
    static int64_t HeartbeatLossLimit(int32_t incomingMs);
    // Reports a loss a round found, through the connection-lost handler, on
    // the calling thread.
    void ReportHeartbeatLoss(std::exception_ptr reason);
    bool GetAutoHeartbeats() const { return autoHeartbeats_.load(); }
    // Whether the heart-beat thread runs (launched and not parked).
    bool IsHeartbeatThreadRunning() const;

protected:
    // Marks the calling thread as dispatching what this adapter's receive
    // thread read, for as long as the scope lives.
    class TDispatchScope {
    public:
        explicit TDispatchScope(const TKQAbstractCommAdapter& adapter);
        ~TDispatchScope();
        TDispatchScope(const TDispatchScope&) = delete;
        TDispatchScope& operator=(const TDispatchScope&) = delete;

    private:
        const TKQAbstractCommAdapter* saved_;
    };
    // Keeps MESSAGE frames read while it lives, when keep is set.
    class TKeepMessagesScope {
    public:
        TKeepMessagesScope(TKQAbstractCommAdapter& adapter, bool keep);
        ~TKeepMessagesScope();
        TKeepMessagesScope(const TKeepMessagesScope&) = delete;
        TKeepMessagesScope& operator=(const TKeepMessagesScope&) = delete;

    private:
        const TKQAbstractCommAdapter* saved_;
    };

    // Stream primitives of the transport.

    // Octets that arrived and were not taken yet; valid until the next
    // primitive is called.
    virtual std::string_view ReceivedInput() = 0;
    virtual void ConsumeInput(size_t count) = 0;
    enum class TAwait { Input, TimedOut, Woken };
    // Waits up to timeoutMs (INT32_MAX: without limit) for more input, or
    // until WakeReader is called; raises when the stream has ended.
    virtual TAwait AwaitInput(int32_t timeoutMs) = 0;
    virtual void ConfigureConnection();
    virtual void CreateReceiveThread();
    // Called inside the handler of the system's refusal to make the receive
    // thread; rethrows it unless the transport raises its own error.
    virtual void ReceiveThreadNotStarted();
    // Waits up to the time-out for one heart-beat; a frame that begins
    // instead raises EKQStompError "Unexpected line received: %s".
    virtual void ReadHeartbeatLine(int32_t timeoutMs);

    // Reads one frame. None when the caller's time-out passed first, or when
    // WakeReader was called: a frame that has begun is kept for the next
    // read then, unless whole is set, and must end within FrameTimeout of
    // its first octet in any case ("Timed out inside a frame: %s").
    // Heart-beats on the way are recorded.
    std::shared_ptr<IStompFrame> ReadFrameWithin(int32_t timeoutMs, bool whole);
    // Forgets a frame begun on an earlier stream; for a new connect.
    void ResetFrameReader();

    // Connecting also makes a later loss of the stream reportable again;
    // disconnecting stops the heart-beat thread and waits until it parked.
    void SetConnected(bool value);
    // Reads the options of the next connect (maxBodyLength, heartbeat.auto):
    // EConfigurationException for a value that is not one of theirs.
    void ReadConnectOptions();
    // heartbeat.auto: EConfigurationException unless it is absent, "true" or "false".
    void ReadHeartbeatOptions();
    // After a connect: starts the heart-beat thread when heartbeat.auto is on
    // and either side's interval is above 0. Raises when no thread can be made.
    void StartAutoHeartbeats();
    // The heart-beat of a round: false when it could not go out without
    // waiting (a write under way); raises when the stream is broken. This
    // one writes it.
    virtual bool WriteHeartbeatIfIdle();
    // Closes the stream for a loss that a round found, waking its readers; nothing here.
    virtual void AbortStream();
    // Never known here: false.
    bool PeerHasClosed() const override;
    // Bytes received and not read yet by anyone, or -1 when unknown (here).
    virtual int64_t GetUnreadInput() const;
    // The size of the system's buffer for unread input, or -1 when unknown (here).
    virtual int64_t GetInputBufferSize() const;
    // Records that a frame or heart-beat was written.
    void NoteWritten();
    // Raises the loss a heart-beat round found on this connection, if any:
    // readers and writers that its close interrupted raise it instead of
    // their own error.
    void RaiseHeartbeatLoss() const;
    // A new connect: the loss an earlier connection's heart-beats found is
    // not this one's, also for a read that fails before CONNECTED.
    void ForgetHeartbeatLoss();
    // WaitForHeartbeat served by the receive thread.
    void AwaitRecordedHeartbeat(int32_t timeoutMs);
    // True once per connection, for the first reader that finds the stream of
    // a connected adapter lost; false when the adapter was not connected
    // (still connecting, or Disconnect was asked for).
    bool TakeConnectionLoss();
    // The same with heartbeatLock_ held.
    bool TakeConnectionLossLocked();
    // Calls OnConnectionLost on this thread; what the handler raises is dropped,
    // so that the reader's own error is the one that travels on.
    void ReportConnectionLost(std::exception_ptr reason);
    // What a broker's frames may hold: the max line length (when set), the
    // header block (MaxHeaderBlockLength, or the max line length when that
    // is larger) and the body (GetMaxBodyLength).
    TKQFrameLimits GetFrameLimits() const;
    // The connect time-out when it applies and is above 0, else DefaultFirstFrameTimeout.
    int32_t GetEffectiveConnectTimeout() const;
    uint32_t CurrentTick() const;

    // The receive thread (none before the first start). Held by the caller
    // while it uses it: another thread may replace a finished one.
    std::shared_ptr<TKQThread> GetReceiveThread() const;
    void SetReceiveThread(std::unique_ptr<TKQThread> thread);
    // The callback guard's End for the adapter: terminates the receive
    // thread, waits for it and frees it. A subclass whose receive thread
    // calls back into it calls it first in its own destructor.
    void EndCallbacks() noexcept;

private:
    int32_t connectTimeout_ = 0;
    bool useConnectTimeout_ = false;
    int32_t maxLineLength_ = 0;
    std::atomic<TStompVersion> stompVersion_{STOMP_VERSION_1_0};
    std::atomic<bool> escapeHeadersAtStomp10_{false};
    std::atomic<bool> dispatchOnReceiveThread_;
    int32_t maxBodyLength_ = DefaultMaxBodyLength;
    // The reader role's: partial frames survive between reads.
    TKQStompFrameReader frameReader_;
    uint32_t frameBegan_ = 0;
    // The URI and its parameters may change on a recovering thread while
    // application threads read the parameters.
    mutable std::mutex uriLock_;
    std::shared_ptr<IURI> uri_;  // under uriLock_
    std::atomic<int32_t> outgoingHeartbeat_{0};
    std::atomic<int32_t> incomingHeartbeat_{0};
    std::atomic<uint32_t> lastHeartbeat_{0};
    // Guards heartbeatSeen_ for a WaitForHeartbeat that the receive thread
    // serves, and the automatic heart-beats' state below. Taken before the
    // heart-beat thread's own lock (to stop it); nothing else inside it.
    mutable std::mutex heartbeatLock_;
    std::condition_variable heartbeatChanged_;
    bool heartbeatSeen_ = false;
    std::atomic<bool> autoHeartbeats_{false};
    std::atomic<uint32_t> lastWrite_{0};
    uint32_t lastInput_ = 0;        // a round last saw unread input change
    int64_t lastUnreadInput_ = -1;  // the unread input it saw then
    std::exception_ptr heartbeatLoss_;
    std::unique_ptr<TKQThread> heartbeatThread_;
    std::vector<std::string> uriParameters_;  // under uriLock_
    TOnConnectedHandler onConnected_;
    TOnFrameHandler onFrame_;
    TOnConnectionLostHandler onConnectionLost_;
    mutable std::mutex pendingDeliveryLock_;
    std::function<void()> onPendingDelivery_;
    std::atomic<bool> pendingDelivery_{false};
    std::function<void()> onIdle_;  // under pendingDeliveryLock_
    std::atomic<bool> idleWanted_{false};
    // Guards the receive thread's pointer: any session's thread may start
    // or stop it. Held for a start request (recursive: the transport makes
    // the thread inside it), never while waiting.
    mutable std::recursive_mutex receiveThreadLock_;
    std::shared_ptr<TKQThread> receiveThread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> lossTaken_{false};
    std::function<uint32_t()> tickSource_;
    // The reader role: its holder and nesting depth, the threads waiting
    // for it, and whether a thread was refused it since it was last freed.
    mutable std::mutex readerLock_;
    std::condition_variable readerChanged_;
    std::thread::id readerThread_;
    int32_t readerDepth_ = 0;
    uint64_t readerReleases_ = 0;
    int32_t readerWaiters_ = 0;
    bool readerRefused_ = false;
    std::function<void()> onReaderFree_;  // under pendingDeliveryLock_
    // MESSAGE frames a waiter read while they were not its to dispatch, to
    // be dispatched after the dispatch it waits in, or by the receive thread.
    mutable std::mutex keptLock_;
    std::deque<std::shared_ptr<IStompFrame>> keptFrames_;
};

// Supplies frame reading over the stream primitives; transports derive from it.
class TKQAbstractCommAdapterMQ : public TKQAbstractCommAdapter {
public:
    std::shared_ptr<IStompFrame> ReadFrame(int32_t timeoutMs) override;
};

}  // namespace ostrel
