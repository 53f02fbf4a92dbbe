#pragma once
// The communication adapter contract: the STOMP client's only path to the
// byte stream to the broker.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "client/stomp/KQStompInterfaces.h"
#include "client/stomp/KQURI.h"

namespace ostrel {

class IStompCommAdapter;

// Called once the stream is open, with the adapter as sender; the STOMP
// client writes its CONNECT frame from here.
using TOnConnectedHandler = std::function<void(IStompCommAdapter& sender)>;
// Called with every frame read, on the thread that dispatches it.
using TOnFrameHandler = std::function<void(const std::shared_ptr<IStompFrame>& frame)>;
// Called once when the stream of a connected adapter ends without Disconnect
// being asked for (the broker closed it, a read failed, or a broken frame
// left it unusable), with the error that ended it, on the thread that found
// it: the reading caller's, or the thread frames are dispatched on.
using TOnConnectionLostHandler = std::function<void(std::exception_ptr reason)>;

class IMaxLineLength {
public:
    virtual ~IMaxLineLength() = default;
    virtual int32_t GetMaxLineLength() const = 0;
    // 0 keeps the transport's own limit; a header line longer than the limit fails the read.
    virtual void SetMaxLineLength(int32_t value) = 0;
};

class IStompCommAdapter : public virtual IMaxLineLength {
public:
    virtual void SetOnConnected(TOnConnectedHandler handler) = 0;
    virtual TOnConnectedHandler GetOnConnected() const = 0;
    virtual void SetOnFrame(TOnFrameHandler handler) = 0;
    virtual TOnFrameHandler GetOnFrame() const = 0;
    virtual void SetConnectTimeout(int32_t ms) = 0;
    virtual int32_t GetConnectTimeout() const = 0;
    virtual void SetOutgoingHeartbeat(int32_t ms) = 0;
    virtual int32_t GetOutgoingHeartbeat() const = 0;
    virtual void SetIncomingHeartbeat(int32_t ms) = 0;
    virtual int32_t GetIncomingHeartbeat() const = 0;
    virtual TStompVersion GetStompVersion() const = 0;
    virtual void SetStompVersion(TStompVersion level) = 0;
    virtual void SetURI(std::shared_ptr<IURI> uri) = 0;
    virtual std::shared_ptr<IURI> GetURI() const = 0;
    virtual bool GetDispatchOnReceiveThread() const = 0;
    virtual void SetDispatchOnReceiveThread(bool value) = 0;
    virtual bool GetUseConnectTimeout() const = 0;
    virtual void SetUseConnectTimeout(bool value) = 0;
    // Opens the stream, calls OnConnected, reads and dispatches the broker's
    // first frame, then marks the adapter connected.
    virtual void Connect() = 0;
    virtual bool SupportsScheme(const std::string& scheme) const = 0;
    // Pauses the receive thread and closes the stream.
    virtual void Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    virtual bool IsReceiveThreadRunning() const = 0;
    // A query parameter of the broker URI; names compare without regard to case.
    virtual std::string GetParameter(const std::string& name) const = 0;
    // Waits without limit for the next frame and dispatches it on this thread.
    virtual void ReceiveFrame() = 0;
    // Reads one frame within the time-out and dispatches it on this thread.
    virtual void ReadOneMessage(int32_t timeoutMs, bool failIfNone) = 0;
    // Reads and dispatches one frame only if input is already waiting.
    virtual void PollFrame() = 0;
    virtual void StartReceiveThread() = 0;
    virtual void StopReceiveThread() = 0;
    // Writes an encoded frame; a send time-out of -1 leaves the stream's unchanged.
    virtual void Write(const TBytes& data, int32_t sendTimeoutMs) = 0;
    virtual std::string GetAdapterName() const = 0;
    virtual void SendHeartbeat() = 0;
    virtual void CheckHeartbeat() = 0;
    virtual bool ServerExpectsHeartbeats() const = 0;
    virtual bool ServerSendsHeartbeats() const = 0;
    virtual void HeartbeatReceived() = 0;
    virtual bool WaitForHeartbeat(int32_t timeoutMs) = 0;
    virtual bool SupportsStompVersion(TStompVersion level) const = 0;
    virtual void RequireStompVersion(TStompVersion level) const = 0;
    virtual void SetOnConnectionLost(TOnConnectionLostHandler handler) = 0;
    virtual TOnConnectionLostHandler GetOnConnectionLost() const = 0;
};

}  // namespace ostrel
