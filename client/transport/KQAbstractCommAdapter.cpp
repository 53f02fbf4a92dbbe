#include <ostrel/transport/KQAbstractCommAdapter.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <system_error>
#include <utility>
#include <fmt/printf.h>

#include <ostrel/core/CallbackGuard.h>
#include <ostrel/core/Checked.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQStompFrame.h>
#include <ostrel/transport/KQHeartbeatThread.h>
#include <ostrel/transport/KQTcpErrors.h>

namespace ostrel {

namespace {

const char* const kAlreadyConnected = "Transport layer is already connected.";
const char* const kNotConnected = "Transport layer is not connected.";
const char* const kTimeoutNotPositive = "Timeout must be greater than zero.";
const char* const kServerExpectsNoHeartbeats = "Server does not expect heartbeats.";
const char* const kServerSendsNoHeartbeats = "Server does not send heartbeats.";
const char* const kHeartbeatTooLate = "Heartbeat too late";
const char* const kTimedOutInsideFrame = "Timed out inside a frame: %s";
const char* const kFrameNotComplete = "not complete within %d ms of its first octet, %s";
const char* const kFrameCutShort = "not complete when the %d ms to read it ran out, %s";
const char* const kUnexpectedLine = "Unexpected line received: %s";
const char* const kBadMaxBodyLength = "maxBodyLength must be a number of octets from 1 to 2147483647, not \"%s\"";
const char* const kStomp11Required = "STOMP 1.1 support is required for this operation.";
const char* const kStomp12Required = "STOMP 1.2 support is required for this operation.";
const char* const kNoHeartbeatFromBroker = "No heart-beat from the broker for more than %d ms";
const char* const kBadAutoHeartbeats = "heartbeat.auto must be true or false, not \"%s\"";
const char* const kNoReceiveThread =
    "IMessageListener requires the Indy communication adapter; %s has no receive thread.";

// How often a main thread waiting for a heart-beat serves hand-overs.
constexpr auto kMainThreadPoll = std::chrono::milliseconds(2);

// The adapter whose frames the calling thread is dispatching, if any.
thread_local const TKQAbstractCommAdapter* dispatchingAdapter = nullptr;
// The adapter whose heart-beat loss the calling thread is reporting, if any.
thread_local const TKQAbstractCommAdapter* heartbeatReporter = nullptr;
// The adapter whose MESSAGE frames reads on the calling thread keep, if any.
thread_local const TKQAbstractCommAdapter* keepingAdapter = nullptr;

// Rounds of the automatic heart-beats: never closer together than the
// shortest, never further apart than the longest; a heart-beat that could
// not go out at once is tried again after the retry.
constexpr int32_t kShortestRound = 5;
constexpr int32_t kLongestRound = 1000;
constexpr int32_t kHeartbeatRetry = 10;

// The callback guard's End for a thread that calls into the adapter.
template <typename TPtr>
void EndThread(TPtr& thread) noexcept {
    TKQCallbackGuard::End(thread, [](TKQThread& t) { t.TerminateAndWaitFor(); });
}

// Splits a URI query into items at "&" and at blanks; an item in double
// quotes is taken whole without them (a doubled quote inside stands for one).
std::vector<std::string> SplitQueryItems(std::string_view text) {
    std::vector<std::string> items;
    size_t i = 0;
    auto isBlank = [&](size_t k) { return static_cast<unsigned char>(text[k]) <= ' '; };
    while (i < text.size()) {
        if (text[i] == '&' || isBlank(i)) {
            ++i;
            continue;
        }
        std::string item;
        if (text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item.push_back(text[i++]);
            }
        } else {
            while (i < text.size() && text[i] != '&' && !isBlank(i)) item.push_back(text[i++]);
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

TKQAbstractCommAdapter::TKQAbstractCommAdapter()
    : dispatchOnReceiveThread_(!IsGuiProgram()),
      tickSource_(&TickCount32) {}

TKQAbstractCommAdapter::~TKQAbstractCommAdapter() { EndCallbacks(); }

int32_t TKQAbstractCommAdapter::GetMaxLineLength() const { return maxLineLength_; }
void TKQAbstractCommAdapter::SetMaxLineLength(int32_t value) { maxLineLength_ = value; }

void TKQAbstractCommAdapter::SetOnConnected(TOnConnectedHandler handler) { onConnected_ = std::move(handler); }
TOnConnectedHandler TKQAbstractCommAdapter::GetOnConnected() const { return onConnected_; }
void TKQAbstractCommAdapter::SetOnFrame(TOnFrameHandler handler) { onFrame_ = std::move(handler); }
TOnFrameHandler TKQAbstractCommAdapter::GetOnFrame() const { return onFrame_; }
void TKQAbstractCommAdapter::SetOnConnectionLost(TOnConnectionLostHandler handler) {
    onConnectionLost_ = std::move(handler);
}
TOnConnectionLostHandler TKQAbstractCommAdapter::GetOnConnectionLost() const { return onConnectionLost_; }

void TKQAbstractCommAdapter::SetConnectTimeout(int32_t ms) { connectTimeout_ = ms; }
int32_t TKQAbstractCommAdapter::GetConnectTimeout() const { return connectTimeout_; }
void TKQAbstractCommAdapter::SetOutgoingHeartbeat(int32_t ms) { outgoingHeartbeat_ = ms; }
int32_t TKQAbstractCommAdapter::GetOutgoingHeartbeat() const { return outgoingHeartbeat_; }
void TKQAbstractCommAdapter::SetIncomingHeartbeat(int32_t ms) { incomingHeartbeat_ = ms; }
int32_t TKQAbstractCommAdapter::GetIncomingHeartbeat() const { return incomingHeartbeat_; }

TStompVersion TKQAbstractCommAdapter::GetStompVersion() const { return stompVersion_; }

void TKQAbstractCommAdapter::SetStompVersion(TStompVersion level) {
    Assert(level >= STOMP_VERSION_1_0 && level <= STOMP_VERSION_1_2);
    stompVersion_ = level;
}

void TKQAbstractCommAdapter::SetURI(std::shared_ptr<IURI> uri) {
    if (connected_) throw EMQException(kAlreadyConnected);
    std::vector<std::string> parameters;
    if (uri) {
        const std::string query = uri->GetQuery();
        if (!query.empty()) parameters = SplitQueryItems(query);
    }
    std::lock_guard lock(uriLock_);
    uri_ = std::move(uri);
    uriParameters_ = std::move(parameters);
}

std::shared_ptr<IURI> TKQAbstractCommAdapter::GetURI() const {
    std::lock_guard lock(uriLock_);
    return uri_;
}

bool TKQAbstractCommAdapter::GetEscapeHeadersAtStomp10() const { return escapeHeadersAtStomp10_; }
void TKQAbstractCommAdapter::SetEscapeHeadersAtStomp10(bool value) { escapeHeadersAtStomp10_ = value; }

TStompVersion TKQAbstractCommAdapter::GetHeaderEscapeLevel() const {
    const TStompVersion level = stompVersion_;
    return level == STOMP_VERSION_1_0 && escapeHeadersAtStomp10_ ? STOMP_VERSION_1_2 : level;
}

bool TKQAbstractCommAdapter::GetDispatchOnReceiveThread() const { return dispatchOnReceiveThread_; }
void TKQAbstractCommAdapter::SetDispatchOnReceiveThread(bool value) { dispatchOnReceiveThread_ = value; }
bool TKQAbstractCommAdapter::GetUseConnectTimeout() const { return useConnectTimeout_; }
void TKQAbstractCommAdapter::SetUseConnectTimeout(bool value) { useConnectTimeout_ = value; }

bool TKQAbstractCommAdapter::SupportsScheme(const std::string& scheme) const {
    return scheme == "stomp" || scheme == "failover:(stomp";
}

bool TKQAbstractCommAdapter::IsConnected() const { return connected_; }

bool TKQAbstractCommAdapter::IsReceiveThreadRunning() const {
    const std::shared_ptr<TKQThread> thread = GetReceiveThread();
    return thread != nullptr && thread->IsActive();
}

bool TKQAbstractCommAdapter::IsDispatchingOnCallingThread() const { return dispatchingAdapter == this; }

bool TKQAbstractCommAdapter::ReadForWaiter(int32_t timeoutMs) {
    const TReaderScope reader(*this);
    if (!reader) return false;
    // Messages are the receive thread's to deliver: after the dispatch this
    // wait is in, or once a stopped thread runs again, never to a listener
    // of a stopped connection.
    const std::shared_ptr<TKQThread> thread = GetReceiveThread();
    const bool keep = IsDispatchingOnCallingThread() || (thread && !thread->IsFinished());
    const TKeepMessagesScope scope(*this, keep);
    ReadOneMessage(timeoutMs, false);
    return true;
}

void TKQAbstractCommAdapter::SetOnReaderFree(std::function<void()> handler) {
    std::lock_guard lock(pendingDeliveryLock_);
    onReaderFree_ = std::move(handler);
}

TKQAbstractCommAdapter::TReaderScope::TReaderScope(TKQAbstractCommAdapter& adapter) : adapter_(adapter) {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(adapter_.readerLock_);
    if (adapter_.readerDepth_ > 0 && adapter_.readerThread_ != self) {
        adapter_.readerRefused_ = true;
        return;
    }
    adapter_.readerThread_ = self;
    ++adapter_.readerDepth_;
    held_ = true;
}

TKQAbstractCommAdapter::TReaderScope::TReaderScope(TKQAbstractCommAdapter& adapter, int32_t timeoutMs,
                                                   const std::function<bool()>& stopped)
    : adapter_(adapter) {
    const std::thread::id self = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock lock(adapter_.readerLock_);
    if (adapter_.readerDepth_ > 0 && adapter_.readerThread_ != self) {
        ++adapter_.readerWaiters_;
        adapter_.readerChanged_.wait_until(lock, deadline,
                                           [&] { return adapter_.readerDepth_ == 0 || (stopped && stopped()); });
        --adapter_.readerWaiters_;
        if (adapter_.readerDepth_ > 0) return;
    }
    adapter_.readerThread_ = self;
    ++adapter_.readerDepth_;
    held_ = true;
}

void TKQAbstractCommAdapter::TReaderScope::Release() {
    if (!held_) return;
    held_ = false;
    bool refused = false;
    {
        std::lock_guard lock(adapter_.readerLock_);
        if (--adapter_.readerDepth_ > 0) return;
        adapter_.readerThread_ = std::thread::id();
        ++adapter_.readerReleases_;
        refused = std::exchange(adapter_.readerRefused_, false);
        if (adapter_.readerWaiters_ > 0) adapter_.readerChanged_.notify_all();
    }
    if (!refused) return;
    std::function<void()> handler;
    {
        std::lock_guard lock(adapter_.pendingDeliveryLock_);
        handler = adapter_.onReaderFree_;
    }
    if (handler) handler();
}

bool TKQAbstractCommAdapter::IsReaderOnCallingThread() const {
    std::lock_guard lock(readerLock_);
    return readerDepth_ > 0 && readerThread_ == std::this_thread::get_id();
}

bool TKQAbstractCommAdapter::LeavesReadingToReceiveThread() const {
    return IsReceiveThreadRunning() && !IsDispatchingOnCallingThread() && !IsReaderOnCallingThread();
}

uint64_t TKQAbstractCommAdapter::ReaderReleases() const {
    std::lock_guard lock(readerLock_);
    return readerReleases_;
}

void TKQAbstractCommAdapter::AwaitReaderStep(int32_t timeoutMs, uint64_t since) {
    if (IsMainThread()) {
        // The receive thread may wait for this thread to run what it handed over.
        if (!CheckSynchronize())
            std::this_thread::sleep_for(std::min(std::chrono::milliseconds(timeoutMs), kMainThreadPoll));
        return;
    }
    std::unique_lock lock(readerLock_);
    ++readerWaiters_;
    readerChanged_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [&] { return readerReleases_ != since; });
    --readerWaiters_;
}

void TKQAbstractCommAdapter::WakeReaderWaiters() {
    std::lock_guard lock(readerLock_);
    readerChanged_.notify_all();
}

void TKQAbstractCommAdapter::DisconnectGracefully(int32_t) { Disconnect(); }

TKQAbstractCommAdapter::TDispatchScope::TDispatchScope(const TKQAbstractCommAdapter& adapter)
    : saved_(std::exchange(dispatchingAdapter, &adapter)) {}

TKQAbstractCommAdapter::TDispatchScope::~TDispatchScope() { dispatchingAdapter = saved_; }

TKQAbstractCommAdapter::TKeepMessagesScope::TKeepMessagesScope(TKQAbstractCommAdapter& adapter, bool keep)
    : saved_(keep ? std::exchange(keepingAdapter, &adapter) : keepingAdapter) {}

TKQAbstractCommAdapter::TKeepMessagesScope::~TKeepMessagesScope() { keepingAdapter = saved_; }

bool TKQAbstractCommAdapter::IsKeepingMessages() const { return keepingAdapter == this; }

bool TKQAbstractCommAdapter::HasKeptFrames() const {
    std::lock_guard lock(keptLock_);
    return !keptFrames_.empty();
}

std::string TKQAbstractCommAdapter::GetParameter(const std::string& name) const {
    std::lock_guard lock(uriLock_);
    for (const std::string& item : uriParameters_) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos && SameText(std::string_view(item).substr(0, eq), name)) return item.substr(eq + 1);
    }
    return std::string();
}

void TKQAbstractCommAdapter::StartReceiveThread() {
    std::shared_ptr<TKQThread> finished;
    {
        // Sessions on several threads start it at once: one thread is made.
        std::lock_guard lock(receiveThreadLock_);
        // A thread that ended with a lost connection cannot run again; a new
        // connection gets a new one. It is ended outside the lock.
        if (receiveThread_ && receiveThread_->IsFinished() && IsConnected()) finished = std::move(receiveThread_);
        if (!receiveThread_) CreateReceiveThread();
        if (!receiveThread_) throw EIllegalStateException(fmt::sprintf(kNoReceiveThread, GetAdapterName()));
        try {
            receiveThread_->Start();
        } catch (const std::system_error&) {
            ReceiveThreadNotStarted();
        }
    }
    EndThread(finished);
}

void TKQAbstractCommAdapter::ReceiveThreadNotStarted() { throw; }

void TKQAbstractCommAdapter::StopReceiveThread() {
    const std::shared_ptr<TKQThread> thread = GetReceiveThread();
    if (!thread) return;
    thread->Stop();
    // A step waiting for the reader role or for input ends its wait.
    WakeReaderWaiters();
    WakeReader();
    // Inside a dispatch the receive thread waits for this very call.
    if (!IsDispatchingOnCallingThread()) thread->StopAndWaitParked();
}

void TKQAbstractCommAdapter::SetOnPendingDelivery(std::function<void()> handler) {
    std::lock_guard lock(pendingDeliveryLock_);
    onPendingDelivery_ = std::move(handler);
}

void TKQAbstractCommAdapter::RequestPendingDelivery() { pendingDelivery_.store(true); }

void TKQAbstractCommAdapter::RunPendingDelivery() {
    std::function<void()> handler;
    {
        std::lock_guard lock(pendingDeliveryLock_);
        handler = onPendingDelivery_;
    }
    // The handler's listeners read for themselves where they wait for a receipt.
    const TDispatchScope dispatching(*this);
    if (handler) handler();
}

void TKQAbstractCommAdapter::SetOnIdle(std::function<void()> handler) {
    std::lock_guard lock(pendingDeliveryLock_);
    onIdle_ = std::move(handler);
}

void TKQAbstractCommAdapter::RunIdle() {
    std::function<void()> handler;
    {
        std::lock_guard lock(pendingDeliveryLock_);
        handler = onIdle_;
    }
    const TDispatchScope dispatching(*this);
    if (handler) handler();
}

void TKQAbstractCommAdapter::SendHeartbeat() {
    if (!ServerExpectsHeartbeats()) throw EKQStompError(kServerExpectsNoHeartbeats);
    Write(TBytes(1, LINE_SEP), -1);
}

void TKQAbstractCommAdapter::CheckHeartbeat() {
    if (!ServerSendsHeartbeats()) throw EKQStompError(kServerSendsNoHeartbeats);
    const uint32_t elapsed = TicksSince(lastHeartbeat_, CurrentTick());
    // Exactly twice the interval still passes.
    const uint32_t limit = CheckedMul<uint32_t>(static_cast<uint32_t>(incomingHeartbeat_.load()), 2u);
    if (limit < elapsed) throw EKQStompServerHeartbeatMissing(kHeartbeatTooLate);
}

bool TKQAbstractCommAdapter::ServerExpectsHeartbeats() const { return outgoingHeartbeat_ > 0; }
bool TKQAbstractCommAdapter::ServerSendsHeartbeats() const { return incomingHeartbeat_ > 0; }

void TKQAbstractCommAdapter::HeartbeatReceived() {
    lastHeartbeat_ = CurrentTick();
    {
        std::lock_guard lock(heartbeatLock_);
        heartbeatSeen_ = true;
    }
    heartbeatChanged_.notify_all();
}

bool TKQAbstractCommAdapter::WaitForHeartbeat(int32_t timeoutMs) {
    if (timeoutMs < 1) throw EMQException(kTimeoutNotPositive);
    if (!connected_) throw EMQException(kNotConnected);
    if (!ServerSendsHeartbeats()) throw EKQStompError(kServerSendsNoHeartbeats);
    {
        std::lock_guard lock(heartbeatLock_);
        heartbeatSeen_ = false;
    }
    // Two readers of one stream would tear its frames apart: while another
    // thread reads, the beat it records is awaited.
    TReaderScope reader(*this);
    if (reader && !IsReceiveThreadRunning()) {
        ReadHeartbeatLine(timeoutMs);
    } else {
        reader.Release();
        AwaitRecordedHeartbeat(timeoutMs);
    }
    std::lock_guard lock(heartbeatLock_);
    return heartbeatSeen_;
}

void TKQAbstractCommAdapter::AwaitRecordedHeartbeat(int32_t timeoutMs) {
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    // A main thread that frames are handed to must keep serving them, or the
    // thread that would record the beat waits for it.
    const bool serveMainThread = IsMainThread() && !GetDispatchOnReceiveThread();
    std::unique_lock lock(heartbeatLock_);
    while (!heartbeatSeen_) {
        const auto now = TClock::now();
        if (now >= deadline) return;
        if (serveMainThread) {
            lock.unlock();
            const bool served = CheckSynchronize();
            lock.lock();
            if (!served && !heartbeatSeen_)
                heartbeatChanged_.wait_for(lock, std::min<TClock::duration>(deadline - now, kMainThreadPoll));
        } else {
            heartbeatChanged_.wait_until(lock, deadline);
        }
    }
}

bool TKQAbstractCommAdapter::SupportsStompVersion(TStompVersion level) const { return stompVersion_ >= level; }

void TKQAbstractCommAdapter::RequireStompVersion(TStompVersion level) const {
    Assert(level >= STOMP_VERSION_1_0 && level <= STOMP_VERSION_1_2);
    if (stompVersion_ >= level) return;
    throw EKQStompError(level == STOMP_VERSION_1_1 ? kStomp11Required : kStomp12Required);
}

void TKQAbstractCommAdapter::DispatchFrame(const std::shared_ptr<IStompFrame>& frame) {
    // A frame is never read without a handler in place.
    Assert(static_cast<bool>(onFrame_));
    if (IsKeepingMessages() && IsMessageFrame(*frame)) {
        std::lock_guard lock(keptLock_);
        keptFrames_.push_back(frame);
        return;
    }
    onFrame_(frame);
}

bool TKQAbstractCommAdapter::DispatchKeptFrame() {
    std::shared_ptr<IStompFrame> frame;
    {
        std::lock_guard lock(keptLock_);
        if (keptFrames_.empty()) return false;
        frame = std::move(keptFrames_.front());
        keptFrames_.pop_front();
    }
    DispatchFrame(frame);
    return true;
}

void TKQAbstractCommAdapter::SetTickSource(std::function<uint32_t()> source) { tickSource_ = std::move(source); }
uint32_t TKQAbstractCommAdapter::GetLastHeartbeat() const { return lastHeartbeat_; }

void TKQAbstractCommAdapter::ConfigureConnection() {}

void TKQAbstractCommAdapter::CreateReceiveThread() {}

void TKQAbstractCommAdapter::SetMaxBodyLength(int32_t value) {
    if (value < 1) throw EIllegalArgumentException(fmt::sprintf(kBadMaxBodyLength, std::to_string(value)));
    maxBodyLength_ = value;
}

TKQFrameLimits TKQAbstractCommAdapter::GetFrameLimits() const {
    TKQFrameLimits limits;
    if (GetMaxLineLength() > 0) limits.MaxLineLength = GetMaxLineLength();
    limits.MaxHeaderBlockLength = std::max(MaxHeaderBlockLength, GetMaxLineLength());
    limits.MaxBodyLength = maxBodyLength_;
    return limits;
}

void TKQAbstractCommAdapter::ResetFrameReader() {
    frameReader_.SetLimits(GetFrameLimits());
    frameReader_.Reset();
}

void TKQAbstractCommAdapter::WakeReader() {}

std::shared_ptr<IStompFrame> TKQAbstractCommAdapter::ReadFrameWithin(int32_t timeoutMs, bool whole) {
    const bool forever = timeoutMs == INT32_MAX;
    const int64_t timeout = std::max(timeoutMs, 0);
    const uint32_t start = CurrentTick();
    bool looked = false;
    frameReader_.SetLimits(GetFrameLimits());
    for (;;) {
        for (std::string_view input = ReceivedInput(); !input.empty(); input = ReceivedInput()) {
            const bool began = frameReader_.InFrame();
            const TKQStompFrameReader::TResult result = frameReader_.Feed(input, GetHeaderEscapeLevel());
            ConsumeInput(result.Consumed);
            if (result.Event == TKQStompFrameReader::TEvent::Frame) return frameReader_.TakeFrame();
            if (result.Event == TKQStompFrameReader::TEvent::Heartbeat) {
                if (ServerSendsHeartbeats()) HeartbeatReceived();
            } else if (!began && frameReader_.InFrame()) {
                frameBegan_ = CurrentTick();
            }
        }
        const uint32_t now = CurrentTick();
        int64_t wait = forever ? INT32_MAX : timeout - static_cast<int64_t>(TicksSince(start, now));
        if (frameReader_.InFrame()) {
            const int64_t frameLeft = FrameTimeout - static_cast<int64_t>(TicksSince(frameBegan_, now));
            // A read that must end with the frame names its own time-out when that ran out first.
            if (whole && wait <= 0)
                throw EKQStompError(fmt::sprintf(
                    kTimedOutInsideFrame, fmt::sprintf(kFrameCutShort, timeoutMs, frameReader_.Progress())));
            if (frameLeft <= 0)
                throw EKQStompError(fmt::sprintf(
                    kTimedOutInsideFrame, fmt::sprintf(kFrameNotComplete, FrameTimeout, frameReader_.Progress())));
            wait = std::min(wait, frameLeft);
        }
        if (wait <= 0) {
            // What the system holds already is taken before giving up.
            if (looked) return nullptr;
            looked = true;
            wait = 0;
        }
        const TAwait awaited = AwaitInput(static_cast<int32_t>(forever && wait == INT32_MAX ? INT32_MAX : wait));
        if (awaited == TAwait::Woken && !whole) return nullptr;
        if (awaited == TAwait::TimedOut && wait == 0) return nullptr;
    }
}

void TKQAbstractCommAdapter::ReadHeartbeatLine(int32_t timeoutMs) {
    // Fed octet by octet: the first one that is not part of a line end ends
    // the wait, as a frame begins there.
    const uint32_t start = CurrentTick();
    for (;;) {
        for (std::string_view input = ReceivedInput(); !input.empty(); input = ReceivedInput()) {
            const char octet = input.front();
            const TKQStompFrameReader::TResult result = frameReader_.Feed(input.substr(0, 1), GetHeaderEscapeLevel());
            ConsumeInput(result.Consumed);
            if (result.Event == TKQStompFrameReader::TEvent::Heartbeat) {
                HeartbeatReceived();
                return;
            }
            if (result.Event == TKQStompFrameReader::TEvent::Frame || (frameReader_.InFrame() && octet != '\r')) {
                std::string_view rest = ReceivedInput();
                rest = rest.substr(0, std::min(rest.find(LINE_SEP), size_t{100}));
                throw EKQStompError(fmt::sprintf(kUnexpectedLine, Utf8Excerpt(Utf8Decode(std::string(1, octet) + std::string(rest)))));
            }
        }
        const int64_t wait = static_cast<int64_t>(timeoutMs) - static_cast<int64_t>(TicksSince(start, CurrentTick()));
        if (wait <= 0 || AwaitInput(static_cast<int32_t>(wait)) != TAwait::Input) return;
    }
}

void TKQAbstractCommAdapter::SetConnected(bool value) {
    if (!value) {
        connected_ = false;
        TKQThread* beats = nullptr;
        {
            std::lock_guard lock(heartbeatLock_);
            beats = heartbeatThread_.get();
        }
        if (!beats) return;
        // A report the thread handed to this thread waits for this very call.
        if (heartbeatReporter == this)
            beats->Stop();
        else
            beats->StopAndWaitParked();
        return;
    }
    std::lock_guard lock(heartbeatLock_);
    lossTaken_ = false;
    heartbeatLoss_ = nullptr;
    lastWrite_ = lastInput_ = CurrentTick();
    lastUnreadInput_ = -1;
    connected_ = true;
}

void TKQAbstractCommAdapter::ReadConnectOptions() {
    const std::string maxBody = GetParameter("maxBodyLength");
    if (!maxBody.empty()) {
        const std::optional<int32_t> value = TryStrToInt(maxBody);
        if (!value || *value < 1)
            throw EConfigurationException(fmt::sprintf(kBadMaxBodyLength, Utf8Excerpt(maxBody, 40)));
        maxBodyLength_ = *value;
    }
    ReadHeartbeatOptions();
}

void TKQAbstractCommAdapter::ReadHeartbeatOptions() {
    const std::string value = GetParameter("heartbeat.auto");
    if (!value.empty() && value != "true" && value != "false")
        throw EConfigurationException(fmt::sprintf(kBadAutoHeartbeats, value));
    autoHeartbeats_ = value == "true";
}

void TKQAbstractCommAdapter::StartAutoHeartbeats() {
    if (!autoHeartbeats_ || (outgoingHeartbeat_ <= 0 && incomingHeartbeat_ <= 0)) return;
    std::lock_guard lock(heartbeatLock_);
    if (!heartbeatThread_) heartbeatThread_ = std::make_unique<TKQHeartbeatThread>(*this);
    heartbeatThread_->Start();
}

bool TKQAbstractCommAdapter::IsHeartbeatThreadRunning() const {
    std::lock_guard lock(heartbeatLock_);
    return heartbeatThread_ && heartbeatThread_->IsActive();
}

bool TKQAbstractCommAdapter::WriteHeartbeatIfIdle() {
    Write(TBytes(1, LINE_SEP), -1);
    return true;
}

void TKQAbstractCommAdapter::AbortStream() {}

bool TKQAbstractCommAdapter::PeerHasClosed() const { return false; }

int64_t TKQAbstractCommAdapter::GetUnreadInput() const { return -1; }

int64_t TKQAbstractCommAdapter::GetInputBufferSize() const { return -1; }

void TKQAbstractCommAdapter::NoteWritten() { lastWrite_ = CurrentTick(); }

void TKQAbstractCommAdapter::RaiseHeartbeatLoss() const {
    std::exception_ptr loss;
    {
        std::lock_guard lock(heartbeatLock_);
        loss = heartbeatLoss_;
    }
    if (loss) std::rethrow_exception(loss);
}

void TKQAbstractCommAdapter::ForgetHeartbeatLoss() {
    std::lock_guard lock(heartbeatLock_);
    heartbeatLoss_ = nullptr;
}

// A broker's beats are late by its own scheduling and the network's, and
// some (ActiveMQ) send the first one only two intervals after CONNECTED.
int64_t TKQAbstractCommAdapter::HeartbeatLossLimit(int32_t incomingMs) {
    return int64_t{2} * incomingMs + std::max<int64_t>(incomingMs, kHeartbeatMarginMs);
}

TKQAbstractCommAdapter::THeartbeatRound TKQAbstractCommAdapter::RunHeartbeatRound() {
    THeartbeatRound round;
    int32_t next = kLongestRound;
    int32_t outgoing = 0;
    bool sendNow = false;
    {
        std::lock_guard lock(heartbeatLock_);
        if (!connected_) {
            // Lost or closed meanwhile: the next connect starts the thread again.
            if (heartbeatThread_) heartbeatThread_->Stop();
            return round;
        }
        const uint32_t now = CurrentTick();
        const int32_t incoming = incomingHeartbeat_;
        outgoing = outgoingHeartbeat_;
        if (incoming > 0) {
            const int64_t unread = GetUnreadInput();
            if (unread != lastUnreadInput_) {
                lastUnreadInput_ = unread;
                lastInput_ = now;
            }
            const uint32_t silent = std::min(TicksSince(lastHeartbeat_, now), TicksSince(lastInput_, now));
            const int64_t limit = HeartbeatLossLimit(incoming);
            // Unread input that fills a good part of the socket's buffer may
            // have closed the TCP window: then the broker cannot send its
            // heart-beats, and only the reader, once it reads, can tell.
            const int64_t buffer = GetInputBufferSize();
            const bool windowMayBeShut = unread > 0 && buffer > 0 && unread >= buffer / 4;
            if (silent > limit && !windowMayBeShut) {
                if (!TakeConnectionLossLocked()) return round;
                heartbeatLoss_ = std::make_exception_ptr(
                    ETcpHeartbeatTimeout(fmt::sprintf(kNoHeartbeatFromBroker, static_cast<int64_t>(limit))));
                round.Lost = heartbeatLoss_;
            } else {
                // Looked at twice an interval, so that input nobody reads is seen in time.
                const int64_t left = std::max<int64_t>(limit - silent + 1, 1);
                next = static_cast<int32_t>(std::min<int64_t>({next, left, std::max(incoming / 2, 1)}));
            }
        }
        if (!round.Lost && outgoing > 0) {
            const uint32_t idle = TicksSince(lastWrite_, now);
            const int32_t due = std::max(outgoing - outgoing / 4, 1);
            if (idle >= static_cast<uint32_t>(due))
                sendNow = true;
            else
                next = std::min(next, due - static_cast<int32_t>(idle));
        }
    }
    if (round.Lost) {
        AbortStream();
        return round;
    }
    if (sendNow) {
        try {
            if (WriteHeartbeatIfIdle()) {
                NoteWritten();
                next = std::min(next, std::max(outgoing - outgoing / 4, 1));
            } else {
                next = std::min(next, kHeartbeatRetry);
            }
        } catch (...) {
            // The stream broke: the loss is this round's to report, unless
            // someone found it first.
            AbortStream();
            if (TakeConnectionLoss()) round.Lost = std::current_exception();
            return round;
        }
    }
    round.NextMs = std::max(next, kShortestRound);
    return round;
}

void TKQAbstractCommAdapter::ReportHeartbeatLoss(std::exception_ptr reason) {
    const TKQAbstractCommAdapter* saved = std::exchange(heartbeatReporter, this);
    ReportConnectionLost(std::move(reason));
    heartbeatReporter = saved;
}

bool TKQAbstractCommAdapter::TakeConnectionLoss() {
    std::lock_guard lock(heartbeatLock_);
    return TakeConnectionLossLocked();
}

bool TKQAbstractCommAdapter::TakeConnectionLossLocked() {
    if (!connected_ || lossTaken_.exchange(true)) return false;
    // The adapter says what the client says: the session is over.
    connected_ = false;
    if (heartbeatThread_) heartbeatThread_->Stop();
    return true;
}

void TKQAbstractCommAdapter::ReportConnectionLost(std::exception_ptr reason) {
    if (!onConnectionLost_) return;
    try {
        onConnectionLost_(std::move(reason));
    } catch (...) {
    }
}

int32_t TKQAbstractCommAdapter::GetEffectiveConnectTimeout() const {
    return useConnectTimeout_ && connectTimeout_ > 0 ? connectTimeout_ : DefaultFirstFrameTimeout;
}

uint32_t TKQAbstractCommAdapter::CurrentTick() const { return tickSource_(); }

std::shared_ptr<TKQThread> TKQAbstractCommAdapter::GetReceiveThread() const {
    std::lock_guard lock(receiveThreadLock_);
    return receiveThread_;
}

void TKQAbstractCommAdapter::SetReceiveThread(std::unique_ptr<TKQThread> thread) {
    std::lock_guard lock(receiveThreadLock_);
    receiveThread_ = std::move(thread);
}

void TKQAbstractCommAdapter::EndCallbacks() noexcept {
    std::unique_ptr<TKQThread> beats;
    {
        std::lock_guard lock(heartbeatLock_);
        beats = std::move(heartbeatThread_);
    }
    EndThread(beats);
    std::shared_ptr<TKQThread> receive;
    {
        std::lock_guard lock(receiveThreadLock_);
        receive = std::move(receiveThread_);
    }
    if (receive) {
        // A step waiting for the reader role ends at once.
        receive->Terminate();
        WakeReaderWaiters();
        WakeReader();
    }
    EndThread(receive);
}

std::shared_ptr<IStompFrame> TKQAbstractCommAdapterMQ::ReadFrame(int32_t timeoutMs) {
    return ReadFrameWithin(timeoutMs, false);
}

}  // namespace ostrel
