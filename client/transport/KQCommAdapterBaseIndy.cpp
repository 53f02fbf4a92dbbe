#include <ostrel/transport/KQCommAdapterBaseIndy.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <system_error>
#include <utility>
#include <fmt/printf.h>

#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/wire/KQStompTypes.h>
#include <ostrel/transport/KQStompReadThreadIndy.h>

namespace ostrel {

namespace {
const char* const kAlreadyConnected = "Transport layer is already connected.";
const char* const kNoData = "ReadOneMessage: received no data.";
const char* const kCannotCreateThread = "Cannot create listening thread.";
const char* const kCannotCreateHeartbeatThread = "Cannot create the heart-beat thread.";
const char* const kAdapterName = "TKQCommAdapterBaseIndy";
const char* const kBadVerify = "tls.verify must be true or false, not \"%s\"";
const char* const kTlsOptionWithoutTls =
    "%s is an option of stomp+ssl; a %s URL would connect without TLS and send the login in clear text";
const std::string_view kTlsOptionPrefix = "tls.";

// The shortest wait of ReadOneMessage.
constexpr int32_t kMinReadTimeout = 20;
// Longest wait for the reader role before a synchronous read returns and
// lets its caller look whether what it waits for has come meanwhile.
constexpr int32_t kReaderPoll = 20;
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

}  // namespace

TKQCommAdapterBaseIndy::TKQCommAdapterBaseIndy() { SetConnectTimeout(tcp_.GetConnectTimeout()); }

TKQCommAdapterBaseIndy::~TKQCommAdapterBaseIndy() {
    // Subclasses end the thread in their own destructor; this is the fallback.
    EndCallbacks();
    tcp_.Disconnect();
}

std::string TKQCommAdapterBaseIndy::GetAdapterName() const { return kAdapterName; }

void TKQCommAdapterBaseIndy::SetURI(std::shared_ptr<IURI> uri) {
    TKQAbstractCommAdapterMQ::SetURI(uri);
    if (!uri) {
        tcp_.SetHost(std::string());
        tcp_.SetPort(0);
        return;
    }
    tcp_.SetHost(uri->GetHost());
    tcp_.SetPort(StrToIntDef(uri->GetPort(), 0));
    tcp_.SetIPVersion(uri->IsIPv6() ? TKQIPVersion::IPv6 : TKQIPVersion::IPv4);
}

bool TKQCommAdapterBaseIndy::SupportsScheme(const std::string& scheme) const {
    return TKQAbstractCommAdapterMQ::SupportsScheme(scheme) || scheme == TlsStompScheme ||
           scheme == std::string("failover:(") + TlsStompScheme;
}

void TKQCommAdapterBaseIndy::ConfigureTls() {
    const std::shared_ptr<IURI> uri = GetURI();
    TKQTlsOptions options;
    options.Enabled = uri && uri->GetScheme() == TlsStompScheme;
    // Options that ask for TLS never go quietly over plain TCP.
    if (uri && !options.Enabled) {
        for (const std::string& item : SplitOptionItems(uri->GetQuery())) {
            const std::string_view name = OptionName(item);
            if (StartsText(kTlsOptionPrefix, name))
                throw EConfigurationException(fmt::sprintf(kTlsOptionWithoutTls, std::string(name), uri->GetScheme()));
        }
    }
    if (options.Enabled) {
        options.CaFile = GetParameter("tls.ca");
        options.CertFile = GetParameter("tls.cert");
        options.KeyFile = GetParameter("tls.key");
        const std::string verify = GetParameter("tls.verify");
        if (!verify.empty() && verify != "true" && verify != "false")
            throw EConfigurationException(fmt::sprintf(kBadVerify, verify));
        options.Verify = verify != "false";
    }
    tcp_.SetTls(std::move(options));
}

std::string_view TKQCommAdapterBaseIndy::ReceivedInput() { return tcp_.BufferedInput(); }

void TKQCommAdapterBaseIndy::ConsumeInput(size_t count) { tcp_.Consume(count); }

TKQAbstractCommAdapter::TAwait TKQCommAdapterBaseIndy::AwaitInput(int32_t timeoutMs) {
    const int32_t timeout = timeoutMs == INT32_MAX ? TKQTcpClient::kTimeoutInfinite : timeoutMs;
    if (!tcp_.WaitForInputOrWake(wake_.Descriptor(), timeout)) return wake_.Clear() ? TAwait::Woken : TAwait::TimedOut;
    // Nothing buffered after a wait that ended: the stream has, and this raises.
    if (tcp_.InputBufferIsEmpty()) tcp_.CheckForDisconnect(true, false);
    return TAwait::Input;
}

void TKQCommAdapterBaseIndy::WakeReader() { wake_.Signal(); }

void TKQCommAdapterBaseIndy::ConfigureConnection() {
    // A wake-up meant for a reader of the stream before is not this one's.
    wake_.Clear();
    ResetFrameReader();
}

void TKQCommAdapterBaseIndy::Connect() {
    if (IsConnected()) throw EMQException(kAlreadyConnected);
    // A receive thread of the lost connection may still be failing its
    // stream, which closes the current socket: it is done before the new one opens.
    try {
        StopReceiveThread();
    } catch (...) {
    }
    tcp_.Disconnect();
    ForgetHeartbeatLoss();
    if (GetUseConnectTimeout()) tcp_.SetConnectTimeout(GetConnectTimeout());
    ConfigureTls();
    ReadConnectOptions();
    // The connect time-out bounds all of it: TCP, TLS, CONNECT and the whole answer.
    const uint32_t start = TickCount32();
    tcp_.Connect();
    ConfigureConnection();
    if (auto onConnected = GetOnConnected()) onConnected(*this);
    int32_t answerTimeout = GetEffectiveConnectTimeout();
    if (GetUseConnectTimeout() && GetConnectTimeout() > 0)
        answerTimeout -= static_cast<int32_t>(std::min<uint32_t>(TicksSince(start, TickCount32()), answerTimeout));
    ReadOneMessage(std::max(answerTimeout, 1), true);
    SetConnected(true);
    try {
        StartAutoHeartbeats();
    } catch (const std::system_error&) {
        // Heart-beats that were asked for and cannot run: no session.
        SetConnected(false);
        tcp_.Disconnect();
        throw EKQStompClientConnectError(kCannotCreateHeartbeatThread);
    }
}

void TKQCommAdapterBaseIndy::Disconnect() {
    // Cleared first: a reader that the close below interrupts must not take
    // it for a lost connection.
    SetConnected(false);
    try {
        StopReceiveThread();
    } catch (...) {
        // The socket is closed below whatever happened to the thread.
    }
    tcp_.Disconnect();
}

void TKQCommAdapterBaseIndy::CreateReceiveThread() {
    TKQAbstractCommAdapterMQ::CreateReceiveThread();
    if (GetReceiveThread()) return;
    try {
        SetReceiveThread(std::make_unique<TKQStompReadThreadIndy>(*this));
    } catch (...) {
        ReceiveThreadNotStarted();
    }
}

void TKQCommAdapterBaseIndy::ReceiveThreadNotStarted() {
    // Without a reader the session cannot go on: it ends here.
    SetConnected(false);
    tcp_.Disconnect();
    throw EKQStompClientConnectError(kCannotCreateThread);
}

bool TKQCommAdapterBaseIndy::ReadForWaiter(int32_t timeoutMs) {
    const TReaderScope reader(*this);
    if (!reader) return false;
    // The answer waited for may be to a frame still deferred.
    try {
        tcp_.FlushDeferredWrites();
    } catch (...) {
        // The read below finds the broken stream.
    }
    if (!IsMainThread()) return TKQAbstractCommAdapterMQ::ReadForWaiter(timeoutMs);
    // The main thread keeps serving hand-overs (of any connection) while
    // nothing has arrived for it, and reads one short step at a time.
    const uint32_t start = TickCount32();
    const int32_t limit = std::max(timeoutMs, kMinReadTimeout);
    for (;;) {
        const uint32_t elapsed = TicksSince(start, TickCount32());
        if (elapsed >= static_cast<uint32_t>(limit)) return true;
        const int32_t remaining = limit - static_cast<int32_t>(elapsed);
        if (tcp_.WaitForInputOrWake(MainThreadWakeDescriptor(), remaining)) break;
        // What ran may have been waited for, or may have read for this wait.
        if (CheckSynchronize()) return true;
    }
    return TKQAbstractCommAdapterMQ::ReadForWaiter(kMinReadTimeout);
}

void TKQCommAdapterBaseIndy::DisconnectGracefully(int32_t timeoutMs) {
    SetConnected(false);
    try {
        StopReceiveThread();
    } catch (...) {
    }
    // The close reads what is left: as the reader, or, while another
    // session's thread still reads, without (the close wakes that reader).
    const TReaderScope reader(*this, std::min(timeoutMs, kReaderPoll));
    if (reader)
        tcp_.CloseGracefully(timeoutMs);
    else
        tcp_.Disconnect();
}

void TKQCommAdapterBaseIndy::Write(const TBytes& data, int32_t sendTimeoutMs) {
    if (sendTimeoutMs != -1) tcp_.SetSendTimeout(sendTimeoutMs);
    try {
        if (sendTimeoutMs == -1 && gatheringAdapter == this && !tcp_.InputBufferIsEmpty())
            tcp_.WriteDeferred(data);
        else
            tcp_.Write(data);
        NoteWritten();
    } catch (const ETcpWriteTimeout&) {
        // Nothing of the frame went out: the stream is whole, and the caller may try again.
        if (tcp_.IsWriteBroken()) FailStream(std::current_exception());
        throw;
    } catch (const ETcpError&) {
        // The connection is gone, or a torn frame went out: nothing more can be sent.
        FailStream(std::current_exception());
        throw;
    }
}

void TKQCommAdapterBaseIndy::DispatchGatheringWrites(const std::shared_ptr<IStompFrame>& frame) {
    const TGatheringScope scope(this);
    const TDispatchScope dispatching(*this);
    DispatchFrame(frame);
}

bool TKQCommAdapterBaseIndy::DispatchKeptGatheringWrites() {
    if (!HasKeptFrames()) return false;
    const TGatheringScope scope(this);
    const TDispatchScope dispatching(*this);
    try {
        DispatchKeptFrame();
    } catch (...) {
        // One failing listener does not cost the frames after it.
    }
    return true;
}

void TKQCommAdapterBaseIndy::DispatchOnMainThread(const std::shared_ptr<IStompFrame>& frame) {
    const TDispatchScope dispatching(*this);
    DispatchFrame(frame);
}

bool TKQCommAdapterBaseIndy::DispatchKeptOnMainThread() {
    if (!HasKeptFrames()) return false;
    const TDispatchScope dispatching(*this);
    try {
        DispatchKeptFrame();
    } catch (...) {
    }
    return true;
}

void TKQCommAdapterBaseIndy::ReadHeartbeatLine(int32_t timeoutMs) {
    try {
        TKQAbstractCommAdapterMQ::ReadHeartbeatLine(timeoutMs);
    } catch (...) {
        // A line that is not a heart-beat began a frame that is now torn.
        FailStream(std::current_exception());
        throw;
    }
}

std::shared_ptr<IStompFrame> TKQCommAdapterBaseIndy::ReadFrameOrClose(int32_t timeoutMs, bool whole) {
    try {
        return ReadFrameWithin(timeoutMs, whole);
    } catch (...) {
        tcp_.Disconnect();
        // Nor is what the broken frame holds kept until the next connect.
        ResetFrameReader();
        throw;
    }
}

void TKQCommAdapterBaseIndy::FailStream(std::exception_ptr reason) {
    tcp_.Disconnect();
    if (TakeConnectionLoss()) {
        ReportConnectionLost(std::move(reason));
        return;
    }
    RaiseHeartbeatLoss();
}

bool TKQCommAdapterBaseIndy::WriteHeartbeatIfIdle() { return tcp_.TryWrite(std::string_view(&LINE_SEP, 1)); }

void TKQCommAdapterBaseIndy::AbortStream() { tcp_.Disconnect(); }

bool TKQCommAdapterBaseIndy::PeerHasClosed() const { return tcp_.PeerHasClosed(); }

int64_t TKQCommAdapterBaseIndy::GetUnreadInput() const { return tcp_.UnreadSystemInput(); }

int64_t TKQCommAdapterBaseIndy::GetInputBufferSize() const { return tcp_.SystemReceiveBuffer(); }

void TKQCommAdapterBaseIndy::ReadOneMessage(int32_t timeoutMs, bool failIfNone) {
    // Another thread reading meanwhile handles what comes; the caller looks
    // again at what it waits for. A running receive thread reads alone, and
    // what it reads for a synchronous receive waits for it at its consumer.
    const int32_t poll = std::min(std::max(timeoutMs, 0), kReaderPoll);
    // Counted before the role is looked at: the other reader may dispatch
    // what the caller waits for and take the role again in between.
    const uint64_t releases = ReaderReleases();
    if (LeavesReadingToReceiveThread()) {
        AwaitReaderStep(poll, releases);
        return;
    }
    // Once the other reader has given the role up, what it read may be
    // what the caller waits for: it looks before reading.
    const TReaderScope reader(*this);
    if (!reader) {
        AwaitReaderStep(poll, releases);
        return;
    }
    // Messages a waiter kept come before anything read after them.
    if (!IsKeepingMessages() && DispatchKeptFrame()) return;
    const int32_t timeout = std::max(timeoutMs, kMinReadTimeout);
    std::shared_ptr<IStompFrame> frame;
    try {
        frame = ReadFrameOrClose(timeout, failIfNone);
        if (!frame && failIfNone) throw EMQException(kNoData);
    } catch (...) {
        FailStream(std::current_exception());
        throw;
    }
    if (!frame) return;
    DispatchFrame(frame);
}

void TKQCommAdapterBaseIndy::ReceiveFrame() {
    const uint64_t releases = ReaderReleases();
    if (LeavesReadingToReceiveThread()) {
        AwaitReaderStep(kReaderPoll, releases);
        return;
    }
    const TReaderScope reader(*this);
    if (!reader) {
        AwaitReaderStep(kReaderPoll, releases);
        return;
    }
    if (DispatchKeptFrame()) return;
    ReadOneMessage(kForever, false);
}

void TKQCommAdapterBaseIndy::PollFrame() {
    if (LeavesReadingToReceiveThread()) return;
    const TReaderScope reader(*this);
    if (!reader) return;
    if (DispatchKeptFrame()) return;
    // A frame begun earlier is read on, so that its deadline holds.
    if (!IsInFrame() && tcp_.InputBufferIsEmpty() && !tcp_.CheckForDataOnSource(0)) {
        // An ended stream has no data either; it is reported, not taken for
        // an empty one again and again. The check above has seen the end.
        if (tcp_.IsConnected()) return;
        try {
            tcp_.CheckForDisconnect(true, false);
        } catch (...) {
            FailStream(std::current_exception());
            throw;
        }
        return;
    }
    ReadOneMessage(kMinReadTimeout, false);
}

}  // namespace ostrel
