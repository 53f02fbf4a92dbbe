#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <ostrel/core/Export.h>
#include <ostrel/wire/KQStompTypes.h>
#include <ostrel/wire/KQURI.h>

namespace ostrel {

class IStompCommAdapter;
class IStompFrame;

/// Called once the stream is open, with the adapter as sender; the STOMP
/// client writes its CONNECT frame from here.
using TOnConnectedHandler = std::function<void(IStompCommAdapter& sender)>;
/// Called with every frame read, on the thread that dispatches it.
using TOnFrameHandler = std::function<void(const std::shared_ptr<IStompFrame>& frame)>;
/// Called once when the stream of a connected adapter ends without Disconnect
/// being asked for (the broker closed it, a read failed, or a broken frame
/// left it unusable), with the error that ended it, on the thread that found
/// it: the reading caller's, or the thread frames are dispatched on.
using TOnConnectionLostHandler = std::function<void(std::exception_ptr reason)>;

/// The longest header line accepted from the broker. Offered by connections
/// and contexts (std::dynamic_pointer_cast) and by the adapters; set it from
/// the application thread before the connection starts.
class OSTREL_EXPORT IMaxLineLength {
public:
    virtual ~IMaxLineLength() = default;
    /// The limit in octets; 0 when the transport's own applies.
    virtual int32_t GetMaxLineLength() const = 0;
    /// 0 keeps the transport's own limit; a header line longer than the limit fails the read.
    /// The header block as a whole (command line and header lines) is limited to
    /// MaxHeaderBlockLength (1 MiB), or to this limit when it is set higher.
    virtual void SetMaxLineLength(int32_t value) = 0;
};

/// The communication adapter contract: the STOMP client's only path to the
/// byte stream to the broker. Each connection's transport owns one adapter,
/// taken from the adapter registry; the adapter owns its socket and, once
/// started, its receive thread. The adapter has no lock: the application
/// thread connects, writes and reads synchronously, and while the receive
/// thread runs it is the only reader. Applications reach it only through the
/// connection.
class OSTREL_EXPORT IStompCommAdapter : public virtual IMaxLineLength {
public:
    /// The handler that writes CONNECT once the stream is open.
    ///@{
    virtual void SetOnConnected(TOnConnectedHandler handler) = 0;
    virtual TOnConnectedHandler GetOnConnected() const = 0;
    ///@}
    /// The handler of every frame read.
    ///@{
    virtual void SetOnFrame(TOnFrameHandler handler) = 0;
    virtual TOnFrameHandler GetOnFrame() const = 0;
    ///@}
    /// The connect time-out in milliseconds, used when GetUseConnectTimeout.
    ///@{
    virtual void SetConnectTimeout(int32_t ms) = 0;
    virtual int32_t GetConnectTimeout() const = 0;
    ///@}
    /// The interval in milliseconds at which the broker expects heart-beats; 0 for none.
    ///@{
    virtual void SetOutgoingHeartbeat(int32_t ms) = 0;
    virtual int32_t GetOutgoingHeartbeat() const = 0;
    ///@}
    /// The interval in milliseconds at which the broker sends heart-beats; 0 for none.
    ///@{
    virtual void SetIncomingHeartbeat(int32_t ms) = 0;
    virtual int32_t GetIncomingHeartbeat() const = 0;
    ///@}
    /// The protocol level: 1 before CONNECT, raised by the CONNECTED frame.
    ///@{
    virtual TStompVersion GetStompVersion() const = 0;
    virtual void SetStompVersion(TStompVersion level) = 0;
    ///@}
    /// Whether header text is escaped and unescaped at STOMP 1.0 as well, by
    /// the rules of 1.2, as RabbitMQ does at every level. Set before Connect.
    ///@{
    virtual bool GetEscapeHeadersAtStomp10() const = 0;
    virtual void SetEscapeHeadersAtStomp10(bool value) = 0;
    ///@}
    /// The level whose header escaping frames are written and read with: the
    /// protocol level, or 1.2 at 1.0 when GetEscapeHeadersAtStomp10.
    virtual TStompVersion GetHeaderEscapeLevel() const = 0;
    /// The broker URI to connect to, with its query parameters; refused while connected.
    ///@{
    virtual void SetURI(std::shared_ptr<IURI> uri) = 0;
    virtual std::shared_ptr<IURI> GetURI() const = 0;
    ///@}
    /// Whether the receive thread dispatches frames itself (true) or hands them
    /// to the main thread; false for adapters made while a main-thread
    /// wake-up hook is installed.
    ///@{
    virtual bool GetDispatchOnReceiveThread() const = 0;
    virtual void SetDispatchOnReceiveThread(bool value) = 0;
    ///@}
    virtual bool GetUseConnectTimeout() const = 0;
    virtual void SetUseConnectTimeout(bool value) = 0;
    /// Opens the stream, calls OnConnected, reads and dispatches the broker's
    /// first frame, then marks the adapter connected.
    virtual void Connect() = 0;
    /// Whether the adapter can connect to a URI of this scheme ("stomp",
    /// "failover:(stomp").
    virtual bool SupportsScheme(const std::string& scheme) const = 0;
    /// Pauses the receive thread and closes the stream.
    virtual void Disconnect() = 0;
    /// Whether the stream is open and the broker's first frame was read.
    virtual bool IsConnected() const = 0;
    /// Whether the receive thread may be reading: it runs, or a stop was
    /// asked for and the step under way has not ended yet.
    virtual bool IsReceiveThreadRunning() const = 0;
    /// Whether the calling thread is dispatching frames that the receive
    /// thread read (a listener on the receive thread, or on the main thread
    /// that frames are handed to). The receive thread waits for it meanwhile,
    /// so this thread is the stream's reader.
    virtual bool IsDispatchingOnCallingThread() const = 0;
    /// For a thread that waits for an answer (a receipt) and is the stream's
    /// reader: reads and handles at most one frame within the time-out.
    /// Inside a dispatch MESSAGE frames are kept and dispatched in order once
    /// that dispatch has returned, so listeners still see messages one at a
    /// time; with a stopped receive thread they are kept until it runs again
    /// (or a synchronous receive asks for frames). Other frames are handled
    /// at once. On the main thread, calls handed to it are served while no
    /// input waits. One thread reads at a time: false, at once, when another
    /// thread is reading; the handler set by SetOnReaderFree runs once it
    /// has stopped.
    virtual bool ReadForWaiter(int32_t timeoutMs) = 0;
    /// The handler run (on the thread that stops reading) when the stream
    /// has no reader any more after ReadForWaiter found one; it must not
    /// raise or read.
    virtual void SetOnReaderFree(std::function<void()> handler) = 0;
    /// Disconnect that first lets the broker read everything written: the
    /// write side is shut and input is read to its end (at most timeoutMs)
    /// before the stream is closed. For the end of a session after DISCONNECT.
    virtual void DisconnectGracefully(int32_t timeoutMs) = 0;
    /// A query parameter of the broker URI; names compare without regard to case.
    virtual std::string GetParameter(const std::string& name) const = 0;
    /// Waits without limit for the next frame and dispatches it on this thread.
    /// While another thread reads, it returns without reading once that
    /// thread has handled a frame (or after a short wait), so that the caller
    /// can look whether what it waits for came.
    virtual void ReceiveFrame() = 0;
    /// Reads one frame within the time-out and dispatches it on this thread;
    /// with failIfNone, no frame in time closes the stream and raises. While
    /// another thread reads, it returns as ReceiveFrame does, never raising.
    virtual void ReadOneMessage(int32_t timeoutMs, bool failIfNone) = 0;
    /// Reads and dispatches one frame only if input is already waiting (and
    /// no other thread reads).
    virtual void PollFrame() = 0;
    /// Whether the broker has closed its side of the stream (what it sent
    /// before may still wait unread). Reads nothing; any thread.
    virtual bool PeerHasClosed() const = 0;
    /// Makes the receive thread when needed and lets it run; it reads and
    /// dispatches every frame until stopped.
    virtual void StartReceiveThread() = 0;
    /// Parks the receive thread between frames. Called off the receive
    /// thread and outside its dispatch, it returns once the thread has parked
    /// and no listener runs (on the main thread, hand-overs are served
    /// meanwhile); from inside a dispatch it asks for the stop and returns.
    virtual void StopReceiveThread() = 0;
    /// The handler the receive thread runs where it dispatches frames, once
    /// after each RequestPendingDelivery: deliveries the application left for
    /// listeners (messages kept until a listener was set, say).
    virtual void SetOnPendingDelivery(std::function<void()> handler) = 0;
    /// Asks the receive thread to run the pending-delivery handler before it
    /// reads its next frame.
    virtual void RequestPendingDelivery() = 0;
    /// The handler the receive thread runs where it dispatches frames after
    /// a step that read no frame, while idle calls are wanted: work that
    /// waits for time rather than for a frame (deadlines of outstanding
    /// receipts). Set it before the receive thread starts.
    virtual void SetOnIdle(std::function<void()> handler) = 0;
    /// Whether the receive thread runs the idle handler; off at first.
    virtual void SetIdleWanted(bool value) = 0;
    /// Writes an encoded frame; a send time-out of -1 leaves the stream's unchanged.
    virtual void Write(const TBytes& data, int32_t sendTimeoutMs) = 0;
    virtual std::string GetAdapterName() const = 0;
    /// Writes one heart-beat; EKQStompError when the broker expects none.
    virtual void SendHeartbeat() = 0;
    /// Raises EKQStompServerHeartbeatMissing when the last heart-beat is older
    /// than twice the incoming interval.
    virtual void CheckHeartbeat() = 0;
    /// Whether the broker expects heart-beats (outgoing interval above 0).
    virtual bool ServerExpectsHeartbeats() const = 0;
    /// Whether the broker sends heart-beats (incoming interval above 0).
    virtual bool ServerSendsHeartbeats() const = 0;
    /// Records that the broker was heard from now.
    virtual void HeartbeatReceived() = 0;
    /// Reads up to the time-out for a heart-beat line; whether one came.
    virtual bool WaitForHeartbeat(int32_t timeoutMs) = 0;
    /// Whether the negotiated level is at least this one.
    virtual bool SupportsStompVersion(TStompVersion level) const = 0;
    /// Raises EKQStompError unless the negotiated level is at least this one.
    virtual void RequireStompVersion(TStompVersion level) const = 0;
    /// Sets the handler told when the stream is lost; empty removes it.
    virtual void SetOnConnectionLost(TOnConnectionLostHandler handler) = 0;
    /// The handler told when the stream is lost; may be empty.
    virtual TOnConnectionLostHandler GetOnConnectionLost() const = 0;
};

}  // namespace ostrel
