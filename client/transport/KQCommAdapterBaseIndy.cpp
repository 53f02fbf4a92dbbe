#include "client/transport/KQCommAdapterBaseIndy.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <fmt/printf.h>

#include "client/core/Convert.h"
#include "client/stomp/KQStompTypes.h"
#include "client/transport/KQStompReadThreadIndy.h"

namespace ostrel {

namespace {
const char* const kAlreadyConnected = "Transport layer is already connected.";
const char* const kNoData = "ReadOneMessage: received no data.";
const char* const kTimedOutInsideFrame = "Timed out inside a frame: %s";
const char* const kUnexpectedLine = "Unexpected line received: %s";
const char* const kCannotCreateThread = "Cannot create listening thread.";
const char* const kAdapterName = "TKQCommAdapterBaseIndy";

// The shortest wait of ReadOneMessage.
constexpr int32_t kMinReadTimeout = 20;
constexpr int32_t kForever = INT32_MAX;

// The adapter whose receive thread is dispatching on this thread, if any.
thread_local const TKQCommAdapterBaseIndy* gatheringAdapter = nullptr;

class TGatheringScope {
public:
    explicit TGatheringScope(const TKQCommAdapterBaseIndy* adapter)
        : saved_(std::exchange(gatheringAdapter, adapter)) {}
    ~TGatheringScope() { gatheringAdapter = saved_; }
    TGatheringScope(const TGatheringScope&) = delete;
    TGatheringScope& operator=(const TGatheringScope&) = delete;

private:
    const TKQCommAdapterBaseIndy* saved_;
};

// Sets the TCP client's read time-out for one read inside a frame and puts the
// previous value back afterwards, also when the read fails.
class TFrameReadTimeout {
public:
    explicit TFrameReadTimeout(TKQTcpClient& tcp) : tcp_(tcp), saved_(tcp.GetReadTimeout()) {
        tcp_.SetReadTimeout(FrameTimeout);
    }
    ~TFrameReadTimeout() { tcp_.SetReadTimeout(saved_); }
    TFrameReadTimeout(const TFrameReadTimeout&) = delete;
    TFrameReadTimeout& operator=(const TFrameReadTimeout&) = delete;

private:
    TKQTcpClient& tcp_;
    int32_t saved_;
};
}  // namespace

TKQCommAdapterBaseIndy::TKQCommAdapterBaseIndy() { SetConnectTimeout(tcp_.GetConnectTimeout()); }

TKQCommAdapterBaseIndy::~TKQCommAdapterBaseIndy() {
    // Subclasses end the thread in their own destructor; this is the fallback.
    try {
        DestroyReceiveThread();
    } catch (...) {
    }
    tcp_.Disconnect();
}

std::string TKQCommAdapterBaseIndy::GetAdapterName() const { return kAdapterName; }

void TKQCommAdapterBaseIndy::SetURI(std::shared_ptr<IURI> uri) {
    TKQAbstractCommAdapterMQ::SetURI(uri);
    tcp_.SetHost(uri->GetHost());
    tcp_.SetPort(StrToIntDef(uri->GetPort(), 0));
    tcp_.SetIPVersion(uri->IsIPv6() ? TKQIPVersion::IPv6 : TKQIPVersion::IPv4);
}

void TKQCommAdapterBaseIndy::ReadLine(int32_t timeoutMs, std::string& line) {
    tcp_.ReadLine(line, LINE_SEP, timeoutMs, 0);
}

bool TKQCommAdapterBaseIndy::ReadTimedOut() const { return tcp_.ReadLineTimedOut(); }

TBytes TKQCommAdapterBaseIndy::ReadBytes(int32_t count) {
    if (count <= 0) return TBytes();
    TFrameReadTimeout guard(tcp_);
    return tcp_.ReadBytes(static_cast<size_t>(count));
}

uint8_t TKQCommAdapterBaseIndy::ReadFrameByte() {
    TFrameReadTimeout guard(tcp_);
    return tcp_.ReadByte();
}

void TKQCommAdapterBaseIndy::ReadEndSep() { CheckEndSep(ReadFrameByte()); }

void TKQCommAdapterBaseIndy::ReadLineSep() { CheckLineSep(ReadFrameByte()); }

void TKQCommAdapterBaseIndy::ConfigureConnection() {
    // Lines are UTF-8 already: the TCP client hands them on as they arrived.
    if (GetMaxLineLength() > 0) tcp_.SetMaxLineLength(GetMaxLineLength());
}

void TKQCommAdapterBaseIndy::Connect() {
    if (IsConnected()) throw EMQException(kAlreadyConnected);
    tcp_.Disconnect();
    if (GetUseConnectTimeout()) tcp_.SetConnectTimeout(GetConnectTimeout());
    tcp_.Connect();
    ConfigureConnection();
    if (auto onConnected = GetOnConnected()) onConnected(*this);
    ReadOneMessage(GetEffectiveConnectTimeout(), true);
    SetConnected(true);
}

void TKQCommAdapterBaseIndy::Disconnect() {
    try {
        StopReceiveThread();
    } catch (...) {
        // The socket is closed below whatever happened to the thread.
    }
    tcp_.Disconnect();
    SetConnected(false);
}

void TKQCommAdapterBaseIndy::CreateReceiveThread() {
    TKQAbstractCommAdapterMQ::CreateReceiveThread();
    if (GetReceiveThread()) return;
    try {
        SetReceiveThread(std::make_unique<TKQStompReadThreadIndy>(*this));
    } catch (...) {
        tcp_.Disconnect();
        throw EKQStompClientConnectError(kCannotCreateThread);
    }
}

void TKQCommAdapterBaseIndy::Write(const TBytes& data, int32_t sendTimeoutMs) {
    if (sendTimeoutMs != -1) {
        // A write with a time-out of its own is bounded by it now.
        tcp_.SetSendTimeout(sendTimeoutMs);
        tcp_.Write(data);
    } else if (gatheringAdapter == this && !tcp_.InputBufferIsEmpty()) {
        tcp_.WriteDeferred(data);
    } else {
        tcp_.Write(data);
    }
}

void TKQCommAdapterBaseIndy::DispatchGatheringWrites(const std::shared_ptr<IStompFrame>& frame) {
    const TGatheringScope scope(this);
    DispatchFrame(frame);
}

void TKQCommAdapterBaseIndy::ReadHeartbeatLine(int32_t timeoutMs) {
    tcp_.SetReadTimeout(timeoutMs);
    const std::string line = tcp_.ReadLine(LINE_SEP, TKQTcpClient::kTimeoutDefault, 0);
    if (!line.empty()) throw EKQStompError(fmt::sprintf(kUnexpectedLine, line));
    if (!tcp_.ReadLineTimedOut()) HeartbeatReceived();
}

void TKQCommAdapterBaseIndy::ReadOneMessage(int32_t timeoutMs, bool failIfNone) {
    const int32_t timeout = std::max(timeoutMs, kMinReadTimeout);
    try {
        if (auto frame = ReadFrame(timeout)) {
            DispatchFrame(frame);
        } else if (failIfNone) {
            tcp_.Disconnect();
            throw EMQException(kNoData);
        }
    } catch (const ETcpReadTimeout& e) {
        throw EKQStompError(fmt::sprintf(kTimedOutInsideFrame, e.what()));
    }
}

void TKQCommAdapterBaseIndy::ReceiveFrame() {
    while (tcp_.InputBufferIsEmpty()) {
        tcp_.CheckForDataOnSource(kForever);
        tcp_.CheckForDisconnect(true, false);
    }
    ReadOneMessage(kForever, false);
}

void TKQCommAdapterBaseIndy::PollFrame() {
    if (tcp_.InputBufferIsEmpty() && !tcp_.CheckForDataOnSource(0)) return;
    ReadOneMessage(kMinReadTimeout, false);
}

}  // namespace ostrel
