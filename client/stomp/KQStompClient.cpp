#include <ostrel/stomp/KQStompClient.h>

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>

#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Logging.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/transport/KQTcpErrors.h>
#include <ostrel/wire/KQStompEncoder.h>

namespace ostrel {

namespace {

const char* const kUnknownOption = "Connection URL contains unknown option: %s";
const char* const kNotConnected = "Not connected! Command: %s";
const char* const kNoReceipt = "No RECEIPT received. Timeout: %d msec Expected: %s";
const char* const kUnexpectedFirstFrame = "Expected CONNECTED or ERROR as the first frame, received %s";
const char* const kWrongReceipt = "Wrong RECEIPT received - expected %s, received %s";
const char* const kUnsupportedProtocol = "Unsupported Protocol \"%s\" ! (set EnableFailoverProtocol to enable it)";
const char* const kFailoverAfterConnect = "EnableFailoverProtocol cannot be changed after connecting";
const char* const kChangingHeader = "Changing STOMP header \"%s\" from \"%s\" to \"%s\" is not supported";
const char* const kEmptyTransactionHeader = "Empty \"%s\" header in %s frame";
const char* const kMessageIdEmpty = "MessageID header must not be empty";
const char* const kNackIdEmpty = "NACK header must not be empty";
const char* const kWindowFull = "No room for another send: %d sends await their receipts (time-out %d msec)";
const char* const kLostBeforeReceipt = "The connection to the broker was lost before its RECEIPT %s came";
const char* const kSendsUnconfirmed =
    "The broker confirmed the COMMIT of transaction %s, but %d of its %d persistent sends were not confirmed "
    "within %d msec: they may not be stored";

const std::string kConnect = "CONNECT";
const std::string kConnected = "CONNECTED";
const std::string kMessage = "MESSAGE";
const std::string kReceipt = "RECEIPT";
const std::string kError = "ERROR";
const std::string kSend = "SEND";
const std::string kTransactionHeader = "transaction";

const std::string_view kConnectPrefix = "connect.";
const std::string_view kSubscribePrefix = "subscribe.";
const std::string_view kTransformationOption = "subscribe.transformation";

const std::string_view kKnownOptions[] = {
    "subscribe.receipt", "subscribe.receipt.timeout", "unsubscribe.receipt", "unsubscribe.receipt.timeout",
    "send.receipt", "send.receipt.timeout", "disconnect.receipt", "disconnect.receipt.timeout", "begin.receipt",
    "begin.receipt.timeout", "commit.receipt", "commit.receipt.timeout", "abort.receipt", "abort.receipt.timeout",
    "subscribe.transformation", "subscribe.prefetch-count", "message.subscription_check", "send.window",
    // read by the TCP adapter: stomp+ssl, automatic heart-beats
    "tls.ca", "tls.cert", "tls.key", "tls.verify", "heartbeat.auto",
    // read by the connection: reconnect and restore after a loss
    "recovery"};

// Receipt options and the commands they switch on.
struct TReceiptOption {
    std::string_view Option;
    std::string_view Command;
};
const TReceiptOption kReceiptOptions[] = {{"subscribe.receipt", "SUBSCRIBE"}, {"unsubscribe.receipt", "UNSUBSCRIBE"},
                                          {"send.receipt", "SEND"},           {"disconnect.receipt", "DISCONNECT"},
                                          {"begin.receipt", "BEGIN"},         {"commit.receipt", "COMMIT"},
                                          {"abort.receipt", "ABORT"}};

// Stray receipts, and ids whose waiters gave up, remembered.
constexpr size_t kStrayReceiptsKept = 64;
constexpr size_t kForgottenReceiptsKept = 256;
// How often a main thread that waits for a receipt serves hand-overs.
constexpr auto kMainThreadPoll = std::chrono::milliseconds(2);
// How often a wait for a receipt that the receive thread reads looks
// whether the thread was stopped.
constexpr auto kParkedPoll = std::chrono::milliseconds(20);
// Longest wait for the thread that handles an ERROR to finish closing.
constexpr auto kErrorSettleLimit = std::chrono::seconds(5);
// The shortest receipt wait, as for every read of one frame.
constexpr int32_t kMinReceiptWait = 20;
// How often a wait for outstanding sends looks at their deadlines and at the
// receive thread.
constexpr auto kSendsPoll = std::chrono::milliseconds(20);
// How often the deadlines of outstanding sends are looked at, at most.
constexpr auto kExpiryScanInterval = std::chrono::milliseconds(5);
// Reads a write makes of what a closed peer sent before its close, at most.
constexpr int32_t kMaxFramesBeforeClose = 100000;
// Frames up to this size are encoded without an allocation of their own.
constexpr size_t kKeptEncodeCapacity = 256 * 1024;

// A frame as the log shows it: command, headers (the passcode masked), body summary.
std::string DescribeFrame(std::string_view direction, const IStompFrame& frame) {
    std::string text(direction);
    text += frame.GetCommand();
    for (const TStompHeaderItem& header : frame.GetHeaders()) {
        text += ' ';
        text += header.Name;
        text += ':';
        text += header.Name == "passcode" ? std::string_view("****") : std::string_view(header.Value);
    }
    const TBytes& body = frame.GetBody();
    text += " | ";
    text += SummariseBody(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    return text;
}

// The octets of a frame read: its command, header lines, blank line, body and NUL.
uint64_t FrameOctets(const IStompFrame& frame) {
    uint64_t octets = frame.GetCommand().size() + 3 + frame.GetBody().size();
    for (const TStompHeaderItem& header : frame.GetHeaders()) octets += header.Name.size() + header.Value.size() + 2;
    return octets;
}

std::string URLText(const std::shared_ptr<IURI>& uri) { return uri ? MaskURL(uri->GetURL()) : std::string("?"); }

// Splits a heart-beat value at its first comma. Without a comma the whole
// value is the second part.
struct THeartbeatPair {
    int32_t First;
    int32_t Second;
};

int32_t ReadInterval(std::string_view text) { return std::max(StrToIntDef(text, 0), 0); }

THeartbeatPair SplitHeartbeat(std::string_view value) {
    const size_t comma = value.find(',');
    if (comma == std::string_view::npos) return {0, ReadInterval(value)};
    return {ReadInterval(value.substr(0, comma)), ReadInterval(value.substr(comma + 1))};
}

int32_t NegotiatedInterval(int32_t mine, int32_t theirs) {
    return mine != 0 && theirs != 0 ? std::max(mine, theirs) : 0;
}

bool HasHeader(const IStompFrame& frame, std::string_view name) {
    const TStompHeaderList& headers = frame.GetHeaders();
    return std::any_of(headers.begin(), headers.end(), [&](const TStompHeaderItem& h) { return h.Name == name; });
}

// The text of an ERROR frame: the "message" header, then a blank and the
// body when there is one, then "receipt:" and the receipt it answers (brokers
// name it in "receipt-id").
std::string ServerErrorText(const IStompFrame& frame) {
    std::string text = frame.GetHeader("message");
    const std::string body = frame.GetBodyAsString();
    if (!body.empty()) text += " " + body;
    if (HasHeader(frame, "receipt-id")) text += "receipt:" + frame.GetHeader("receipt-id");
    return text;
}

}  // namespace

void TKQConnectionParams::Load(const IURI& uri) {
    const std::string text = uri.GetQuery();
    std::string_view query = text;
    const size_t mark = query.find('?');
    if (mark != std::string_view::npos) query = query.substr(mark + 1);
    options_ = SplitOptionItems(query);
}

void TKQReceiptConfiguration::Load(const std::vector<std::string>& options) {
    commands_.clear();
    for (const std::string& item : options) {
        if (OptionValue(item) != "true") continue;
        const std::string_view name = OptionName(item);
        for (const TReceiptOption& r : kReceiptOptions)
            if (name == r.Option) commands_.push_back(std::string(r.Command) + "=true");
    }
}

bool TKQReceiptConfiguration::IsEnabled(std::string_view command) const {
    for (const std::string& item : commands_)
        if (OptionName(item) == command) return OptionValue(item) == "true";
    return false;
}

bool TKQParamNameValidator::IsValid(std::string_view name) {
    if (name.starts_with(kConnectPrefix)) return true;
    return std::find(std::begin(kKnownOptions), std::end(kKnownOptions), name) != std::end(kKnownOptions);
}

std::string TSubscribeOptionsBuilder::DestinationName(std::string_view destination) {
    return std::string(destination.substr(0, destination.find('?')));
}

std::string TSubscribeOptionsBuilder::DestinationOptions(std::string_view destination) {
    const size_t mark = destination.find('?');
    return mark == std::string_view::npos ? std::string() : std::string(destination.substr(mark + 1));
}

void TSubscribeOptionsBuilder::AddOptionHeaders(std::string_view optionText, IStompFrame& frame) {
    if (optionText.empty()) return;
    for (const std::string& item : SplitOptionItems(optionText))
        frame.AddHeader(std::string(OptionName(item)), std::string(OptionValue(item)));
}

void TSubscribeOptionsBuilder::AddTransformation(IStompFrame& frame, const TKQConnectionParams& params) {
    // The options are left as they are, so every SUBSCRIBE carries the header
    // and a later CONNECT still knows the option.
    for (const std::string& item : params.GetOptions()) {
        const std::string_view text = item;
        if (!text.starts_with(kTransformationOption)) continue;
        const std::string_view rest = text.substr(kSubscribePrefix.size());
        frame.AddHeader(std::string(OptionName(rest)), std::string(OptionValue(rest)));
    }
}

TKQStompClient::TKQStompClient()
    : receiptSequence_(std::make_unique<TKQThreadSafeIntegerSequence>()),
      failoverSupport_(std::make_unique<TKQConnectWithFailoverSupport>(*this)) {
    failoverSupport_->SetLogTag(logTag_);
}

TKQStompClient::~TKQStompClient() {
    // Frames the receive thread still hands over while it is ended find a
    // half-destroyed object: they are dropped.
    closing_.store(true);
    EndCallbacks();
    // Every send gets its one answer, also when nobody closed the session.
    {
        std::lock_guard lock(sendsLock_);
        for (TOutstandingSend& send : outstandingSends_) send.Written = true;
    }
    FailOutstandingSends(std::make_exception_ptr(EKQStompClientNotConnectedError(fmt::sprintf(kNotConnected, kSend))));
    ReportSettledSends();
}

void TKQStompClient::SetURI(const std::shared_ptr<IURI>& uri) {
    // A reconnect to the same URL changes nothing that other threads read.
    if (const std::shared_ptr<IURI> current = GetURI(); current && uri && current->GetURL() == uri->GetURL()) return;
    TKQStompConnection::SetURI(uri);
    connectionParams_.Load(*uri);
}

void TKQStompClient::SetEnableFailoverProtocol(bool value) {
    if (IsConnected()) throw EMQException(kFailoverAfterConnect);
    enableFailoverProtocol_ = value;
}

void TKQStompClient::Connect() {
    IStompCommAdapter& adapter = Adapter();
    const std::shared_ptr<IURI> uri = adapter.GetURI();
    Assert(uri != nullptr);
    if (IsFailoverScheme(uri->GetScheme())) {
        if (!enableFailoverProtocol_) throw EMQException(fmt::sprintf(kUnsupportedProtocol, uri->GetScheme()));
        failoverSupport_->ConnectWithFailover(uri);
        return;
    }
    adapter.SetOnConnected([this](IStompCommAdapter& sender) { SendConnect(sender); });
    adapter.SetOnFrame([this](const std::shared_ptr<IStompFrame>& frame) { HandleFrame(frame); });
    adapter.SetOnConnectionLost([this](std::exception_ptr reason) { HandleConnectionLost(std::move(reason)); });
    adapter.SetOnIdle([this] {
        ExpireOutstandingSends();
        ReportSettledSends();
    });
    adapter.SetOnReaderFree([this] { ReaderFreed(); });
    try {
        connecting_.store(true);
        adapter.Connect();
        connecting_.store(false);
    } catch (...) {
        connecting_.store(false);
        // A refused CONNECT or a failed check after the socket opened must not
        // leave the socket open; an adapter that was connected already stays so.
        if (!adapter.IsConnected()) {
            SetConnected(false);
            try {
                adapter.Disconnect();
            } catch (...) {
            }
        }
        throw;
    }
}

void TKQStompClient::SendConnect(IStompCommAdapter& sender) {
    disconnecting_.store(false);
    sender.SetStompVersion(STOMP_VERSION_1_0);
    sender.SetEscapeHeadersAtStomp10(BrokerEscapesHeadersAtStomp10());
    TKQStompFrame frame(kConnect);
    if (!GetLogin().empty()) {
        frame.AddHeader("login", GetLogin());
        frame.AddHeader("passcode", GetPasscode());
    }
    ValidateOptions();
    // Rewritten only when it differs: a reconnect runs beside application threads that read it.
    TKQReceiptConfiguration receipts;
    receipts.Load(connectionParams_.GetOptions());
    if (receipts.GetCommands() != receiptConfiguration_.GetCommands()) receiptConfiguration_ = std::move(receipts);
    sendReceipts_.store(receiptConfiguration_.IsEnabled(kSend));
    const int32_t window = StrToIntDef(GetParameter("send.window"), 0);
    sendWindow_.store(window > 0 ? static_cast<size_t>(window) : DefaultSendWindow);
    ApplyConnectOptions(frame);
    if (!HasHeader(frame, "accept-version")) frame.AddHeader("accept-version", "1.2");
    // A failed earlier attempt on this adapter may have left a request behind.
    sender.SetOutgoingHeartbeat(0);
    sender.SetIncomingHeartbeat(0);
    SetRequestedHeartbeat(sender, frame.GetHeader("heart-beat"));
    AddHeaderIfNotBlank(frame, "client-id", GetClientID());
    WriteFrame(frame, -1);
}

void TKQStompClient::ValidateOptions() const {
    for (const std::string& item : connectionParams_.GetOptions())
        if (!TKQParamNameValidator::IsValid(OptionName(item))) throw EMQException(fmt::sprintf(kUnknownOption, item));
}

void TKQStompClient::ApplyConnectOptions(IStompFrame& frame) const {
    for (const std::string& item : connectionParams_.GetOptions()) {
        const std::string_view name = OptionName(item);
        if (name.starts_with(kConnectPrefix))
            frame.AddHeader(std::string(name.substr(kConnectPrefix.size())), std::string(OptionValue(item)));
    }
}

void TKQStompClient::SetRequestedHeartbeat(IStompCommAdapter& adapter, const std::string& value) {
    Assert(adapter.GetOutgoingHeartbeat() == 0 && adapter.GetIncomingHeartbeat() == 0);
    if (value.empty()) return;
    const THeartbeatPair request = SplitHeartbeat(value);
    adapter.SetOutgoingHeartbeat(request.First);
    adapter.SetIncomingHeartbeat(request.Second);
}

void TKQStompClient::NegotiateHeartbeat(const std::string& value) {
    IStompCommAdapter& adapter = Adapter();
    if (value.empty()) {
        adapter.SetOutgoingHeartbeat(0);
        adapter.SetIncomingHeartbeat(0);
        return;
    }
    const int32_t cx = adapter.GetOutgoingHeartbeat();
    const int32_t cy = adapter.GetIncomingHeartbeat();
    const THeartbeatPair server = SplitHeartbeat(value);
    adapter.SetOutgoingHeartbeat(NegotiatedInterval(cx, server.Second));
    adapter.SetIncomingHeartbeat(NegotiatedInterval(server.First, cy));
}

void TKQStompClient::HandleFrame(const std::shared_ptr<IStompFrame>& frame) {
    Assert(frame != nullptr);
    if (closing_.load()) return;
    receiptReceived_.store(false, std::memory_order_release);
    statistics_.FrameIn(FrameOctets(*frame));
    if (LogEnabled(TLogLevel::Frame)) Log(TLogLevel::Frame, logTag_ + DescribeFrame("<<< ", *frame));
    IStompCommAdapter& adapter = Adapter();
    const std::string& command = frame->GetCommand();
    // The broker's first frame answers CONNECT; anything else is no session.
    if (connecting_.load() && command != kConnected && command != kError)
        throw EKQStompClientConnectError(fmt::sprintf(kUnexpectedFirstFrame, command));
    if (command == kMessage) {
        // Recorded first: the listener behind the delivery may release this object.
        if (adapter.ServerSendsHeartbeats()) adapter.HeartbeatReceived();
        if (outstandingCount_.load(std::memory_order_relaxed) > 0) {
            ExpireOutstandingSends();
            ReportSettledSends();
        }
        HandleMessageFrame(frame);
        return;
    }
    if (command == kReceipt) {
        // A send that did not wait: its completion is all the RECEIPT means.
        if (outstandingCount_.load(std::memory_order_relaxed) > 0 &&
            SettleSend(frame->GetHeader("receipt-id"), nullptr)) {
            if (adapter.ServerSendsHeartbeats()) adapter.HeartbeatReceived();
            ExpireOutstandingSends();
            // The completion may release this object: nothing is touched after it.
            ReportSettledSends();
            return;
        }
        {
            std::lock_guard lock(frameStateLock_);
            receivedReceiptID_ = frame->GetHeader("receipt-id");
            if (const auto it = awaitedReceipts_.find(receivedReceiptID_); it != awaitedReceipts_.end()) {
                if (!it->second.Arrived) statistics_.ReceiptIn(TClock::now() - it->second.Asked);
                it->second.Arrived = true;
            } else if (const auto late =
                           std::find(forgottenReceipts_.begin(), forgottenReceipts_.end(), receivedReceiptID_);
                       late != forgottenReceipts_.end()) {
                // Too late for its waiter; nobody else's answer either.
                forgottenReceipts_.erase(late);
            } else {
                strayReceipts_.push_back(TStrayReceipt{++strayCount_, receivedReceiptID_, std::this_thread::get_id()});
                if (strayReceipts_.size() > kStrayReceiptsKept) strayReceipts_.pop_front();
            }
            ++receiptCount_;
            receiptReceived_.store(true, std::memory_order_release);
        }
        frameStateChanged_.notify_all();
    } else if (command == kConnected) {
        generation_.fetch_add(1, std::memory_order_acq_rel);
        serverErrorSeen_.store(false);
        // Transactions of an earlier session are over.
        ForgetTransactionReceipts();
        SetConnected(true);
        {
            std::lock_guard lock(frameStateLock_);
            sessionID_ = frame->GetHeader("session");
            serverName_ = frame->GetHeader("server");
            lastFailure_ = nullptr;
        }
        const std::string version = frame->GetHeader("version");
        if (version == "1.2")
            adapter.SetStompVersion(STOMP_VERSION_1_2);
        else if (version == "1.1")
            adapter.SetStompVersion(STOMP_VERSION_1_1);
        NegotiateHeartbeat(frame->GetHeader("heart-beat"));
        TStatisticsCounters::Add(statistics_.Connects);
        if (LogEnabled(TLogLevel::Connection))
            Log(TLogLevel::Connection,
                logTag_ + fmt::format("connected to {} (session {}, server {}, STOMP {})", URLText(adapter.GetURI()),
                                      frame->GetHeader("session"), frame->GetHeader("server"),
                                      version.empty() ? "1.0" : version));
    } else if (command == kError) {
        // A notice the broker carries on after, such as one about a delivery
        // to a subscription that was just closed.
        if (!HasHeader(*frame, "receipt-id") && IsErrorNotice(*frame)) return;
        // Recorded before the adapter stops its receive thread, so a waiter
        // that sees the thread stopped also sees the error; the waiter raises
        // it once the adapter is disconnected.
        const std::string errorText = ServerErrorText(*frame);
        TStatisticsCounters::Add(statistics_.ErrorsReceived);
        if (LogEnabled(TLogLevel::Error))
            Log(TLogLevel::Error, logTag_ + fmt::format("ERROR from {}: {}", URLText(adapter.GetURI()), errorText));
        const std::exception_ptr error = std::make_exception_ptr(EKQStompServerErrorMessage(errorText));
        if (HasHeader(*frame, "receipt-id")) SettleSend(frame->GetHeader("receipt-id"), error);
        serverErrorSeen_.store(true);
        RecordFailure(error);
        // The broker closes the connection after an ERROR: the session is over.
        const bool wasConnected = GetConnected();
        // Told before the waiter is released: once it is, the application
        // may destroy this object.
        auto ended = [&] {
            SetConnected(false);
            ForgetTransactionReceipts();
            // Sends confirmed before the ERROR complete; the rest fail with it.
            FailOutstandingSends(error);
            ReportSettledSends();
            if (wasConnected) TellConnectionLost(error);
            SettleFailure();
        };
        try {
            adapter.Disconnect();
        } catch (...) {
            ended();
            throw;
        }
        ended();
        std::rethrow_exception(error);
    }
    if (adapter.ServerSendsHeartbeats()) adapter.HeartbeatReceived();
}

void TKQStompClient::RecordFailure(std::exception_ptr failure) {
    {
        // A waiter that the receive thread serves learns of the failure here.
        std::lock_guard lock(frameStateLock_);
        lastFailure_ = std::move(failure);
        ++errorCount_;
    }
    frameStateChanged_.notify_all();
}

void TKQStompClient::SettleFailure() {
    {
        std::lock_guard lock(frameStateLock_);
        ++errorsSettled_;
    }
    frameStateChanged_.notify_all();
}

void TKQStompClient::TellConnectionLost(const std::exception_ptr& reason) {
    // What happens after DISCONNECT is the end asked for, reported to its caller if at all.
    if (disconnecting_.load()) return;
    try {
        ConnectionLost(reason);
    } catch (...) {
        // Telling others must not replace the error itself.
    }
}

void TKQStompClient::HandleConnectionLost(std::exception_ptr reason) {
    if (closing_.load()) return;
    // Cleared before a receipt waiter learns of it, so that it finds the
    // session over; the waiter is released last, since once it is, the
    // application may destroy this object. The adapter has closed the stream.
    const bool wasConnected = GetConnected();
    SetConnected(false);
    if (wasConnected && !disconnecting_.load() && LogEnabled(TLogLevel::Warning))
        Log(TLogLevel::Warning, logTag_ + fmt::format("connection to {} lost: {}", URLText(GetURI()), LogText(reason)));
    // The broker drops the open transactions with the connection.
    ForgetTransactionReceipts();
    RecordFailure(reason);
    FailOutstandingSends(reason);
    ReportSettledSends();
    if (wasConnected) TellConnectionLost(reason);
    SettleFailure();
}

void TKQStompClient::ConnectionLost(const std::exception_ptr&) {}

bool TKQStompClient::IsErrorNotice(const IStompFrame&) const { return false; }

bool TKQStompClient::BrokerEscapesHeadersAtStomp10() const { return false; }

std::exception_ptr TKQStompClient::GetConnectionFailure() const {
    if (disconnecting_.load()) return nullptr;
    std::lock_guard lock(frameStateLock_);
    return lastFailure_;
}

void TKQStompClient::RaiseServerError() const {
    if (!serverErrorSeen_.load()) return;
    const std::exception_ptr failure = GetConnectionFailure();
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const EKQStompServerErrorMessage& e) {
        // Every caller gets an object of its own.
        throw EKQStompServerErrorMessage(e.what());
    } catch (...) {
        // A lost stream: told once, by the call that found it.
    }
}

void TKQStompClient::CheckSessionOpen(const std::string& command) const {
    RaiseServerError();
    if (!GetConnected()) throw EKQStompClientNotConnectedError(fmt::sprintf(kNotConnected, command));
}

void TKQStompClient::ReadArrivedFrames() {
    const auto& adapter = GetCommAdapter();
    // The receive thread, or the dispatch this thread is in, reads them.
    if (!adapter || adapter->IsDispatchingOnCallingThread() || adapter->IsReceiveThreadRunning()) return;
    // A broker closes the connection right after an ERROR. While it has not,
    // what waits unread stays in the socket: messages for synchronous
    // receives are not taken into memory by every write.
    if (!adapter->PeerHasClosed()) return;
    // What came before the close is finite: the reads end with the ERROR, or
    // with the end of the stream, which ends the session.
    for (int32_t i = 0; i < kMaxFramesBeforeClose && GetConnected(); ++i) {
        try {
            adapter->PollFrame();
        } catch (...) {
            // The end of the session is raised. A message that could not be
            // handed over fails as on the receive thread: not this write.
            if (!GetConnected() || !adapter->IsConnected()) throw;
        }
    }
}

void TKQStompClient::Disconnect() {
    // Sends under way get their answers first, each within its own time-out.
    if (GetConnected()) WaitForOutstandingSends(nullptr);
    if (!GetConnected()) {
        // After a loss the adapter has closed the stream; its thread is
        // stopped too, so that a new connection starts from a clean state.
        if (const auto& adapter = GetCommAdapter()) adapter->Disconnect();
        return;
    }
    IStompCommAdapter& adapter = Adapter();
    // With a receipt to wait for, a running receive thread delivers it and is
    // stopped afterwards: a paused thread may still be finishing a read.
    const bool threadDeliversReceipt =
        receiptConfiguration_.IsEnabled("DISCONNECT") && adapter.IsReceiveThreadRunning();
    if (!threadDeliversReceipt) adapter.StopReceiveThread();
    // From here the broker may close the connection at any time: no loss.
    disconnecting_.store(true);
    try {
        SendDisconnect();
    } catch (...) {
        disconnecting_.store(false);
        throw;
    }
    if (threadDeliversReceipt) adapter.StopReceiveThread();
    {
        std::lock_guard lock(frameStateLock_);
        sessionID_.clear();
    }
    if (LogEnabled(TLogLevel::Connection))
        Log(TLogLevel::Connection, logTag_ + "disconnected from " + URLText(GetURI()));
    try {
        // The broker reads everything written before the socket closes.
        adapter.DisconnectGracefully(ReceiptTimeout("disconnect.receipt.timeout"));
    } catch (...) {
        // The session has ended whatever happens to the socket.
    }
    FailOutstandingSends(std::make_exception_ptr(EKQStompClientNotConnectedError(fmt::sprintf(kNotConnected, kSend))));
    ReportSettledSends();
}

void TKQStompClient::SendDisconnect() {
    TKQStompFrame frame("DISCONNECT");
    AddHeaderIfNotBlank(frame, "client-id", GetClientID());
    SendFrameWithReceipt(frame);
    SetConnected(false);
}

void TKQStompClient::SendHeartbeat() {
    std::lock_guard lock(writeLock_);
    Adapter().SendHeartbeat();
}

bool TKQStompClient::WaitForHeartbeat(int32_t timeoutMs) { return Adapter().WaitForHeartbeat(timeoutMs); }

void TKQStompClient::CheckHeartbeat() {
    IStompCommAdapter& adapter = Adapter();
    adapter.RequireStompVersion(STOMP_VERSION_1_1);
    adapter.CheckHeartbeat();
}

void TKQStompClient::WriteFrame(const IStompFrame& frame, int32_t sendTimeoutMs) {
    if (frame.GetCommand() != kConnect) {
        CheckSessionOpen(frame.GetCommand());
        ReadArrivedFrames();
        CheckSessionOpen(frame.GetCommand());
    }
    IStompCommAdapter& adapter = Adapter();
    {
        std::lock_guard lock(writeLock_);
        EncodeFrame(frame, adapter.GetHeaderEscapeLevel(), encodeBuffer_);
        try {
            adapter.Write(encodeBuffer_, sendTimeoutMs);
        } catch (const ETcpError&) {
            // The thread that read an ERROR closed the socket under this write.
            RaiseServerError();
            throw;
        }
        statistics_.FrameOut(encodeBuffer_.size());
        // A rare large frame does not keep its memory for the connection's life.
        if (encodeBuffer_.capacity() > kKeptEncodeCapacity) TBytes().swap(encodeBuffer_);
    }
    const std::string& command = frame.GetCommand();
    if (command == kSend)
        TStatisticsCounters::Add(statistics_.MessagesSent);
    else if (command == "ACK")
        TStatisticsCounters::Add(statistics_.MessagesAcknowledged);
    // Told once written, outside the write lock.
    if (LogEnabled(TLogLevel::Frame)) Log(TLogLevel::Frame, logTag_ + DescribeFrame(">>> ", frame));
}

std::string TKQStompClient::NextReceiptId() {
    return "id." + IntToStr(receiptSequence_->NextValue()) + "." + IntToStr(TickCount32());
}

std::string TKQStompClient::ReceiptIdFor(const std::string& command) {
    if (!receiptConfiguration_.IsEnabled(command)) return std::string();
    return LowerCase(command) + ".receipt." + NextReceiptId();
}

void TKQStompClient::AddHeaderIfNotBlank(IStompFrame& frame, const std::string& name, const std::string& value) {
    if (!Trim(value).empty()) frame.AddHeader(name, value);
}

void TKQStompClient::SendFrameWithReceipt(IStompFrame& frame) {
    const std::string receiptId = ReceiptIdFor(frame.GetCommand());
    AddHeaderIfNotBlank(frame, "receipt", receiptId);
    const TReceiptMark mark = MarkReceipts(receiptId);
    WriteAwaited(frame, -1, receiptId);
    if (!receiptId.empty()) WaitForReceipt(receiptId, LowerCase(frame.GetCommand()) + ".receipt.timeout", mark);
}

int32_t TKQStompClient::ReceiptTimeout(const std::string& optionName) const {
    return StrToIntDef(GetParameter(optionName), DefaultReceiptTimeout);
}

TKQStompClient::TReceiptMark TKQStompClient::MarkReceipts(const std::string& awaitedId) {
    std::lock_guard lock(frameStateLock_);
    // Registered before the frame goes out, so that its RECEIPT, whoever
    // reads it, is recorded for this waiter.
    if (!awaitedId.empty()) {
        TAwaitedReceipt& awaited = awaitedReceipts_[awaitedId];
        if (awaited.Waiters++ == 0 && !awaited.Arrived) {
            awaited.Asked = TClock::now();
            TStatisticsCounters::Add(statistics_.ReceiptsAwaited);
        }
        // Marked after the frame was written: its RECEIPT may have come already.
        const auto early = std::find_if(strayReceipts_.begin(), strayReceipts_.end(),
                                        [&](const TStrayReceipt& stray) { return stray.Id == awaitedId; });
        if (early != strayReceipts_.end()) {
            // Came before it was marked: its latency is not known, but it came.
            if (awaited.Waiters == 1 && !awaited.Arrived) statistics_.ReceiptIn(TClock::duration::zero());
            awaited.Arrived = true;
            strayReceipts_.erase(early);
        }
    }
    return TReceiptMark{receiptCount_, errorCount_, strayCount_};
}

std::string TKQStompClient::StrayReceipt(const TReceiptMark& mark, bool ownOnly) const {
    const std::thread::id self = std::this_thread::get_id();
    for (const TStrayReceipt& stray : strayReceipts_)
        if (stray.Number > mark.Strays && (!ownOnly || stray.Reader == self)) return stray.Id;
    return std::string();
}

void TKQStompClient::EndAwait(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard lock(frameStateLock_);
    EndAwaitLocked(id);
}

void TKQStompClient::EndAwaitLocked(const std::string& id) {
    const auto it = awaitedReceipts_.find(id);
    if (it == awaitedReceipts_.end() || --it->second.Waiters > 0) return;
    if (!it->second.Arrived) ForgetReceipt(id);
    awaitedReceipts_.erase(it);
}

std::string TKQStompClient::AddTransactionReceipt(IStompFrame& frame, bool wanted) {
    // Without a confirmed COMMIT nobody would wait for it.
    if (!wanted || !CommitConfirmed()) return std::string();
    std::string id = "send.receipt." + NextReceiptId();
    CheckHeaderUnchanged(frame, "receipt", id);
    frame.AddHeader("receipt", id);
    // Awaited from now on, so that its RECEIPT, whoever reads it and
    // whenever it comes, is recorded for the commit.
    MarkReceipts(id);
    std::lock_guard lock(frameStateLock_);
    transactionReceipts_[frame.GetHeader(kTransactionHeader)].push_back(id);
    return id;
}

void TKQStompClient::DropTransactionReceipt(const std::string& transactionId, const std::string& id) {
    if (id.empty()) return;
    std::lock_guard lock(frameStateLock_);
    if (const auto it = transactionReceipts_.find(transactionId); it != transactionReceipts_.end()) {
        std::vector<std::string>& ids = it->second;
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        if (ids.empty()) transactionReceipts_.erase(it);
    }
    EndAwaitLocked(id);
}

std::vector<std::string> TKQStompClient::TakeTransactionReceipts(const std::string& transactionId) {
    std::lock_guard lock(frameStateLock_);
    const auto it = transactionReceipts_.find(transactionId);
    if (it == transactionReceipts_.end()) return {};
    std::vector<std::string> ids = std::move(it->second);
    transactionReceipts_.erase(it);
    return ids;
}

void TKQStompClient::ForgetTransactionReceipts() {
    std::lock_guard lock(frameStateLock_);
    for (const auto& [transaction, ids] : transactionReceipts_)
        for (const std::string& id : ids) EndAwaitLocked(id);
    transactionReceipts_.clear();
}

bool TKQStompClient::CommitConfirmed() const { return GetParameter("commit.receipt") != "false"; }

void TKQStompClient::WriteAwaited(const IStompFrame& frame, int32_t sendTimeoutMs, const std::string& receiptId) {
    try {
        WriteFrame(frame, sendTimeoutMs);
    } catch (...) {
        EndAwait(receiptId);
        throw;
    }
}

void TKQStompClient::ForgetReceipt(const std::string& id) {
    forgottenReceipts_.push_back(id);
    if (forgottenReceipts_.size() > kForgottenReceiptsKept) forgottenReceipts_.pop_front();
}

void TKQStompClient::ReaderFreed() {
    {
        std::lock_guard lock(frameStateLock_);
        readerFrees_.fetch_add(1);
    }
    frameStateChanged_.notify_all();
    {
        // Taken so that a send waiter that found the count unchanged is waiting by now.
        std::lock_guard lock(sendsLock_);
    }
    sendsChanged_.notify_all();
}

void TKQStompClient::WaitForReceipt(const std::string& expectedId, const std::string& timeoutOptionName) {
    WaitForReceipt(expectedId, timeoutOptionName, MarkReceipts(expectedId));
}

void TKQStompClient::WaitForReceipt(const std::string& expectedId, const std::string& timeoutOptionName,
                                    const TReceiptMark& mark) {
    struct TAwaited {
        TKQStompClient& Client;
        const std::string& Id;
        ~TAwaited() { Client.EndAwait(Id); }
    } awaited{*this, expectedId};
    const int32_t timeout = std::max(ReceiptTimeout(timeoutOptionName), kMinReceiptWait);
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(timeout);
    if (AwaitReceipt(expectedId, deadline, mark)) return;
    IStompCommAdapter& adapter = Adapter();
    // A last read that finds nothing at all ends the stream, as any read for
    // an answer that never comes (unless another thread reads now).
    if (!adapter.IsDispatchingOnCallingThread() && !adapter.IsReceiveThreadRunning()) {
        adapter.ReadOneMessage(kMinReceiptWait, true);
        std::unique_lock lock(frameStateLock_);
        if (ReceiptArrived(lock, expectedId, mark)) return;
    }
    std::string stray;
    {
        std::lock_guard lock(frameStateLock_);
        if (!expectedId.empty()) stray = StrayReceipt(mark, false);
    }
    if (!stray.empty()) throw EKQStompError(fmt::sprintf(kWrongReceipt, expectedId, stray));
    throw EKQStompError(fmt::sprintf(kNoReceipt, timeout, expectedId));
}

bool TKQStompClient::AwaitReceipt(const std::string& expectedId, TClock::time_point deadline,
                                  const TReceiptMark& mark) {
    IStompCommAdapter& adapter = Adapter();
    // The main thread keeps serving what is handed to it (by this
    // connection's receive thread or by any other).
    const bool serveMainThread = IsMainThread();
    // Whether this thread is the one that reads: inside a dispatch the
    // receive thread waits for it, without a receive thread any waiter may.
    auto readsItself = [&] { return adapter.IsDispatchingOnCallingThread() || !adapter.IsReceiveThreadRunning(); };
    for (;;) {
        uint64_t frees = 0;
        {
            std::unique_lock lock(frameStateLock_);
            if (ReceiptArrived(lock, expectedId, mark)) return true;
            // A RECEIPT nobody asked for that this thread read answers its
            // frame instead: the broker is not answering as asked.
            if (!expectedId.empty()) {
                const std::string stray = StrayReceipt(mark, true);
                if (!stray.empty()) throw EKQStompError(fmt::sprintf(kWrongReceipt, expectedId, stray));
            }
            frees = readerFrees_.load();
        }
        const TClock::time_point now = TClock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Frames that come first (messages for a subscription, say) are
        // handled as usual, or kept for after the dispatch this wait is in.
        if (readsItself() && adapter.ReadForWaiter(static_cast<int32_t>(left.count()))) continue;
        // Another thread reads: it records the receipt, or gives the role up.
        std::unique_lock lock(frameStateLock_);
        if (readerFrees_.load() != frees) continue;
        if (ReceiptArrived(lock, expectedId, mark)) return true;
        if (serveMainThread) {
            lock.unlock();
            const bool served = CheckSynchronize();
            lock.lock();
            if (!served) frameStateChanged_.wait_for(lock, std::min<TClock::duration>(deadline - now, kMainThreadPoll));
        } else {
            // A receive thread stopped meanwhile reads no more: looked at again after the poll.
            frameStateChanged_.wait_for(lock, std::min<TClock::duration>(deadline - now, kParkedPoll));
        }
    }
    return false;
}

bool TKQStompClient::ReceiptArrived(std::unique_lock<std::mutex>& lock, const std::string& expectedId,
                                    const TReceiptMark& mark) {
    // A receipt that came before the connection ended still counts: a
    // broker closes the connection right after the RECEIPT of a DISCONNECT.
    bool arrived = receiptCount_ != mark.Receipts;
    if (!expectedId.empty()) {
        const auto it = awaitedReceipts_.find(expectedId);
        arrived = it != awaitedReceipts_.end() && it->second.Arrived;
    }
    if (arrived || errorCount_ == mark.Errors) return arrived;
    // The thread handling the ERROR is closing the connection; the error is
    // raised once that is done (it takes no longer than a close).
    frameStateChanged_.wait_for(lock, kErrorSettleLimit, [&] { return errorsSettled_ == errorCount_; });
    // A recovery may have connected again meanwhile, which forgets the failure.
    if (!lastFailure_) throw EKQStompClientNotConnectedError(fmt::sprintf(kLostBeforeReceipt, expectedId));
    std::rethrow_exception(lastFailure_);
}

std::string TKQStompClient::GetSessionID() const {
    std::lock_guard lock(frameStateLock_);
    return sessionID_;
}

std::string TKQStompClient::GetServerName() const {
    std::lock_guard lock(frameStateLock_);
    return serverName_;
}

std::string TKQStompClient::GetReceivedReceiptID() const {
    std::lock_guard lock(frameStateLock_);
    return receiptReceived_.load(std::memory_order_acquire) ? receivedReceiptID_ : std::string();
}

std::string TKQStompClient::AckModeName(int32_t ackMode) {
    switch (ackMode) {
        case 0:
            return "auto";
        case 2:
            return "client-individual";
        default:
            return "client";
    }
}

void TKQStompClient::Subscribe(const std::string& destination, int32_t ackMode, const std::string& id,
                               const std::string& selector, bool noLocal) {
    TKQStompFrame frame("SUBSCRIBE");
    frame.AddHeader("destination", TSubscribeOptionsBuilder::DestinationName(destination));
    frame.AddHeader("ack", AckModeName(ackMode));
    AddHeaderIfNotBlank(frame, "id", id);
    AddHeaderIfNotBlank(frame, "selector", selector);
    if (noLocal) frame.AddHeader("no-local", "true");
    TSubscribeOptionsBuilder::AddOptionHeaders(TSubscribeOptionsBuilder::DestinationOptions(destination), frame);
    TSubscribeOptionsBuilder::AddTransformation(frame, connectionParams_);
    const TForcedReceipt forced = forcedReceiptRule_ ? forcedReceiptRule_(frame) : TForcedReceipt::AsOptions;
    if (forced == TForcedReceipt::AsOptions) {
        SendFrameWithReceipt(frame);
        return;
    }
    SendFrameWithForcedReceipt(frame);
    if (forced != TForcedReceipt::SubscribeAndUnsubscribe) return;
    std::lock_guard lock(frameStateLock_);
    forcedReceiptSubscriptions_.insert(id);
}

void TKQStompClient::SetForcedSubscriptionReceipts(TForcedReceiptRule rule) { forcedReceiptRule_ = std::move(rule); }

void TKQStompClient::SendFrameWithForcedReceipt(IStompFrame& frame) {
    if (receiptConfiguration_.IsEnabled(frame.GetCommand())) {
        SendFrameWithReceipt(frame);
        return;
    }
    const std::string receiptId = LowerCase(frame.GetCommand()) + ".receipt." + NextReceiptId();
    frame.AddHeader("receipt", receiptId);
    const TReceiptMark mark = MarkReceipts(receiptId);
    WriteAwaited(frame, -1, receiptId);
    WaitForReceipt(receiptId, LowerCase(frame.GetCommand()) + ".receipt.timeout", mark);
}

void TKQStompClient::Unsubscribe(const std::string& subscriptionId) {
    TKQStompFrame frame("UNSUBSCRIBE");
    frame.AddHeader("id", subscriptionId);
    bool forced = false;
    {
        std::lock_guard lock(frameStateLock_);
        forced = forcedReceiptSubscriptions_.erase(subscriptionId) > 0;
    }
    if (forced)
        SendFrameWithForcedReceipt(frame);
    else
        SendFrameWithReceipt(frame);
}

void TKQStompClient::Send(const std::string& destination, TBytes body, const TStompHeaderList& headers,
                          bool omitContentLength, bool receiptRequired, int32_t sendTimeoutMs, bool* written) {
    TKQStompFrame frame(kSend);
    frame.AddHeader("destination", destination);
    if (!omitContentLength) frame.AddHeader("content-length", IntToStr(static_cast<int64_t>(body.size())));
    frame.SetBody(std::move(body));
    for (const TStompHeaderItem& header : headers) frame.AddHeader(header.Name, header.Value);
    // A send inside a transaction does not wait for its receipt: a broker
    // may answer it only at COMMIT (RabbitMQ does, once the message is
    // stored), and the commit waits for it.
    const std::string transaction = frame.GetHeader(kTransactionHeader);
    if (!Trim(transaction).empty()) {
        const std::string receiptId = AddTransactionReceipt(frame, receiptRequired || sendReceipts_);
        try {
            WriteFrame(frame, sendTimeoutMs);
        } catch (...) {
            DropTransactionReceipt(transaction, receiptId);
            throw;
        }
        if (written) *written = true;
        return;
    }
    if (!receiptRequired && !sendReceipts_) {
        WriteFrame(frame, sendTimeoutMs);
        if (written) *written = true;
        return;
    }
    const std::string receiptId = "send.receipt." + NextReceiptId();
    CheckHeaderUnchanged(frame, "receipt", receiptId);
    frame.AddHeader("receipt", receiptId);
    const TReceiptMark mark = MarkReceipts(receiptId);
    WriteAwaited(frame, sendTimeoutMs, receiptId);
    if (written) *written = true;
    WaitForReceipt(receiptId, "send.receipt.timeout", mark);
}

void TKQStompClient::SendAsync(const std::string& destination, TBytes body, const TStompHeaderList& headers,
                               bool omitContentLength, int32_t sendTimeoutMs, const void* owner, TSendCompletion done) {
    Assert(done != nullptr);
    CheckSessionOpen(kSend);
    const int32_t timeout =
        std::max(sendTimeoutMs > 0 ? sendTimeoutMs : ReceiptTimeout("send.receipt.timeout"), kMinReceiptWait);
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(timeout);
    const size_t window = sendWindow_.load();
    // A full window waits until a quarter of it is free again: the sender
    // then writes a run of frames instead of one per completion, and the two
    // threads do not take turns for every receipt.
    const size_t resume = window - std::max<size_t>(window / 4, 1);
    if (outstandingCount_.load() >= window &&
        !AwaitSends([&] { return outstandingSends_.size() <= resume; }, deadline, resume))
        throw EKQStompError(fmt::sprintf(kWindowFull, static_cast<int64_t>(window), timeout));
    TKQStompFrame frame(kSend);
    frame.AddHeader("destination", destination);
    if (!omitContentLength) frame.AddHeader("content-length", IntToStr(static_cast<int64_t>(body.size())));
    frame.SetBody(std::move(body));
    for (const TStompHeaderItem& header : headers) frame.AddHeader(header.Name, header.Value);
    // Short: the broker reads every header octet of every frame one at a time,
    // and at a full window a longer id costs it measurably. The letter keeps
    // these apart from the ".receipt." ids of waiting commands.
    std::string receiptId = IntToStr(receiptSequence_->NextValue());
    receiptId.insert(0, 1, 'a');
    // In a transaction the send is complete once written, as for Send: a
    // persistent one asks for the receipt that the commit waits for.
    const std::string transaction = frame.GetHeader(kTransactionHeader);
    const bool transactional = !Trim(transaction).empty();
    std::string transactionReceiptId;
    if (!transactional) {
        CheckHeaderUnchanged(frame, "receipt", receiptId);
        frame.AddHeader("receipt", receiptId);
    } else {
        transactionReceiptId = AddTransactionReceipt(frame, frame.GetHeader("persistent") == "true" || sendReceipts_);
    }
    IStompCommAdapter& adapter = Adapter();
    {
        // Queued before the frame goes out: the RECEIPT may come before Write
        // returns. Queued before the receive thread is started, too: a
        // session on another thread that finds no send outstanding may stop
        // the thread; it then finds this one and starts it again.
        std::lock_guard lock(sendsLock_);
        TOutstandingSend send;
        send.ReceiptId = receiptId;
        send.Owner = owner;
        send.TimeoutMs = timeout;
        send.Deadline = deadline;
        send.Done = std::move(done);
        send.Queued = TClock::now();
        outstandingSends_.push_back(std::move(send));
        outstandingCount_.store(outstandingSends_.size());
        statistics_.Outstanding(outstandingSends_.size());
        if (!transactional) TStatisticsCounters::Add(statistics_.ReceiptsAwaited);
        adapter.SetIdleWanted(true);
    }
    auto drop = [&] {
        std::lock_guard lock(sendsLock_);
        const auto it = std::find_if(outstandingSends_.begin(), outstandingSends_.end(),
                                     [&](const TOutstandingSend& send) { return send.ReceiptId == receiptId; });
        if (it != outstandingSends_.end()) outstandingSends_.erase(it);
        outstandingCount_.store(outstandingSends_.size());
        statistics_.Outstanding(outstandingSends_.size());
    };
    try {
        // Someone must read the RECEIPT: the receive thread, unless this
        // thread is dispatching what it read (then it runs already).
        if (!adapter.IsDispatchingOnCallingThread()) adapter.StartReceiveThread();
        WriteFrame(frame, sendTimeoutMs);
    } catch (...) {
        // The caller learns of this send from the exception; those behind it
        // that a loss settled meanwhile are reported now.
        drop();
        DropTransactionReceipt(transaction, transactionReceiptId);
        ReportSettledSends();
        throw;
    }
    bool lostMeanwhile = false;
    {
        std::lock_guard lock(sendsLock_);
        for (auto it = outstandingSends_.rbegin(); it != outstandingSends_.rend(); ++it)
            if (it->ReceiptId == receiptId) {
                it->Written = true;
                it->Settled = it->Settled || (transactional && GetConnected());
                break;
            }
        lostMeanwhile = !GetConnected();
    }
    // A loss found by the receive thread while this frame was being written
    // skipped it: it fails as the others did.
    if (lostMeanwhile) {
        std::exception_ptr failure = GetConnectionFailure();
        if (!failure)
            failure = std::make_exception_ptr(EKQStompClientNotConnectedError(fmt::sprintf(kNotConnected, kSend)));
        FailOutstandingSends(failure);
        ReportSettledSends();
    }
}

bool TKQStompClient::SettleSend(const std::string& receiptId, std::exception_ptr error) {
    bool wake = false;
    {
        std::lock_guard lock(sendsLock_);
        // Receipts come in send order: the one sought is nearly always at the front.
        const auto it = std::find_if(outstandingSends_.begin(), outstandingSends_.end(),
                                     [&](const TOutstandingSend& send) { return send.ReceiptId == receiptId; });
        if (it == outstandingSends_.end()) return false;
        if (!it->Settled) {
            it->Settled = true;
            if (!error) statistics_.ReceiptIn(TClock::now() - it->Queued);
            it->Error = std::move(error);
        }
        // A sender waiting for window space learns of it once the completion has run.
        wake = anyChangeWaiters_ > 0;
    }
    if (wake) sendsChanged_.notify_all();
    return true;
}

void TKQStompClient::FailOutstandingSends(const std::exception_ptr& error) {
    {
        std::lock_guard lock(sendsLock_);
        for (TOutstandingSend& send : outstandingSends_)
            if (send.Written && !send.Settled) {
                send.Settled = true;
                send.Error = error;
            }
    }
    sendsChanged_.notify_all();
}

void TKQStompClient::ExpireOutstandingSends() {
    if (outstandingCount_.load() == 0) return;
    const TClock::time_point now = TClock::now();
    std::vector<std::string> expired;
    {
        std::lock_guard lock(sendsLock_);
        // A scan of the whole window per RECEIPT would cost more than the rest
        // of handling it: deadlines are looked at every few milliseconds.
        if (now < nextExpiryScan_) return;
        nextExpiryScan_ = now + kExpiryScanInterval;
        for (TOutstandingSend& send : outstandingSends_)
            if (send.Written && !send.Settled && send.Deadline <= now) {
                send.Settled = true;
                send.Error =
                    std::make_exception_ptr(EKQStompError(fmt::sprintf(kNoReceipt, send.TimeoutMs, send.ReceiptId)));
                expired.push_back(send.ReceiptId);
            }
    }
    if (expired.empty()) return;
    sendsChanged_.notify_all();
    // Their RECEIPTs may still come, after the completions have run.
    std::lock_guard lock(frameStateLock_);
    for (const std::string& id : expired) ForgetReceipt(id);
}

void TKQStompClient::ReportSettledSends(bool nestedWanted) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(sendsLock_);
    // Another thread reports: it also reports what was settled before it
    // looks again. So does this thread's own loop around a completion that
    // reads (a synchronous send waiting for its receipt).
    if (reportingSends_ && (reportingThread_ != self || !nestedWanted)) return;
    const bool nested = reportingSends_;
    const void* const outerOwner = reportingOwner_;
    reportingSends_ = true;
    reportingThread_ = self;
    while (!outstandingSends_.empty() && outstandingSends_.front().Settled) {
        TOutstandingSend send = std::move(outstandingSends_.front());
        outstandingSends_.pop_front();
        outstandingCount_.store(outstandingSends_.size());
        statistics_.Outstanding(outstandingSends_.size());
        reportingOwner_ = send.Owner;
        // Waking a sender that waits for a full window to drain for every
        // slot would make the two threads take turns for each receipt.
        const bool wake = WaiterWantsWake(outstandingSends_.size());
        lock.unlock();
        if (wake) sendsChanged_.notify_all();
        try {
            send.Done(send.Error);
        } catch (...) {
            // One failing completion does not cost the others theirs.
        }
        send.Done = nullptr;
        lock.lock();
    }
    if (nested) {
        reportingOwner_ = outerOwner;
    } else {
        reportingSends_ = false;
        reportingThread_ = std::thread::id();
        reportingOwner_ = nullptr;
    }
    // Under the lock: a send queued meanwhile on another thread wants it again.
    if (outstandingSends_.empty())
        if (const auto& adapter = GetCommAdapter()) adapter->SetIdleWanted(false);
    const bool wake = WaiterWantsWake(outstandingSends_.size());
    lock.unlock();
    if (wake) sendsChanged_.notify_all();
}

bool TKQStompClient::SendsDone(const void* owner) const {
    if (reportingSends_ && reportingThread_ != std::this_thread::get_id() &&
        (owner == nullptr || reportingOwner_ == owner))
        return false;
    if (owner == nullptr) return outstandingSends_.empty();
    return std::none_of(outstandingSends_.begin(), outstandingSends_.end(),
                        [&](const TOutstandingSend& send) { return send.Owner == owner; });
}

void TKQStompClient::WaitForOutstandingSends(const void* owner) {
    if (outstandingCount_.load() == 0) {
        std::lock_guard lock(sendsLock_);
        if (SendsDone(owner)) return;
    }
    // Each send fails at its own deadline, so the wait ends.
    AwaitSends([&] { return SendsDone(owner); }, TClock::time_point::max());
}

bool TKQStompClient::AwaitSends(const std::function<bool()>& ready, TClock::time_point deadline,
                                size_t wakeLevel) {
    const bool serveMainThread = IsMainThread();
    for (;;) {
        ExpireOutstandingSends();
        // Inside a completion this makes room too, or the wait would be for itself.
        ReportSettledSends(true);
        uint64_t frees = 0;
        {
            std::lock_guard lock(sendsLock_);
            if (ready()) return true;
            frees = readerFrees_.load();
        }
        const TClock::time_point now = TClock::now();
        if (now >= deadline) return false;
        const auto step = std::min<TClock::duration>(deadline - now, kSendsPoll);
        const auto& adapter = GetCommAdapter();
        if (!adapter || !GetConnected()) {
            // Nobody reads any more: what is outstanding cannot be confirmed.
            FailOutstandingSends(
                std::make_exception_ptr(EKQStompClientNotConnectedError(fmt::sprintf(kNotConnected, kSend))));
            continue;
        }
        if (adapter->IsDispatchingOnCallingThread() || !adapter->IsReceiveThreadRunning()) {
            // This thread reads (a listener's dispatch, or no receive thread),
            // unless another thread does already.
            try {
                if (adapter->ReadForWaiter(
                        static_cast<int32_t>(std::chrono::ceil<std::chrono::milliseconds>(step).count())))
                    continue;
            } catch (...) {
                FailOutstandingSends(std::current_exception());
                continue;
            }
        }
        if (serveMainThread && CheckSynchronize()) continue;
        std::unique_lock lock(sendsLock_);
        if (ready()) return true;
        if (readerFrees_.load() != frees) continue;
        if (wakeLevel == kWakeOnAnyChange) {
            ++anyChangeWaiters_;
        } else {
            wakeLevel_ = levelWaiters_ == 0 ? wakeLevel : std::max(wakeLevel_, wakeLevel);
            ++levelWaiters_;
        }
        sendsChanged_.wait_for(lock, serveMainThread ? std::min<TClock::duration>(step, kMainThreadPoll) : step);
        if (wakeLevel == kWakeOnAnyChange)
            --anyChangeWaiters_;
        else
            --levelWaiters_;
    }
}

void TKQStompClient::CheckHeaderUnchanged(const IStompFrame& frame, const std::string& name, const std::string& value) {
    const std::string old = frame.GetHeader(name);
    if (!old.empty()) throw EKQStompError(fmt::sprintf(kChangingHeader, name, old, value));
}

void TKQStompClient::Ack(const std::string& messageId, const std::string& subscription,
                         const std::string& transaction) {
    if (messageId.empty()) throw EAssertionFailed(kMessageIdEmpty);
    const TStompVersion level = Adapter().GetStompVersion();
    TKQStompFrame frame("ACK");
    if (level == STOMP_VERSION_1_2) {
        frame.AddHeader("id", messageId);
    } else {
        frame.AddHeader("message-id", messageId);
        if (level == STOMP_VERSION_1_1) {
            Assert(!subscription.empty());
            frame.AddHeader("subscription", subscription);
        }
    }
    AddHeaderIfNotBlank(frame, "transaction", transaction);
    SendFrameWithReceipt(frame);
}

void TKQStompClient::Nack(const std::string& messageId, const std::string& subscription, const std::string& transaction,
                          const std::vector<std::string>& extraHeaders) {
    IStompCommAdapter& adapter = Adapter();
    adapter.RequireStompVersion(STOMP_VERSION_1_1);
    if (messageId.empty()) throw EAssertionFailed(kNackIdEmpty);
    const TStompVersion level = adapter.GetStompVersion();
    TKQStompFrame frame("NACK");
    if (level == STOMP_VERSION_1_2) {
        frame.AddHeader("id", messageId);
    } else {
        frame.AddHeader("message-id", messageId);
        frame.AddHeader("subscription", subscription);
    }
    AddHeaders(frame, extraHeaders);
    AddHeaderIfNotBlank(frame, "transaction", transaction);
    SendFrameWithReceipt(frame);
}

void TKQStompClient::AddHeaders(IStompFrame& frame, const std::vector<std::string>& items) {
    for (const std::string& item : items)
        frame.AddHeader(std::string(OptionName(item)), std::string(OptionValue(item)));
}

void TKQStompClient::CheckTransactionId(const std::string& transactionId, const std::string& command) {
    if (Trim(transactionId).empty())
        throw EKQStompInvalidTransactionIdError(fmt::sprintf(kEmptyTransactionHeader, "transaction", command));
}

void TKQStompClient::SendTransactionFrame(const char* command, const std::string& transactionId) {
    CheckTransactionId(transactionId, command);
    TKQStompFrame frame(command);
    frame.AddHeader(kTransactionHeader, transactionId);
    // COMMIT and ABORT wait for the broker's receipt unless their option is
    // "false": a transaction ended without one may not have ended at all.
    const bool confirmed =
        std::string_view(command) != "BEGIN" && GetParameter(LowerCase(command) + ".receipt") != "false";
    if (confirmed)
        SendFrameWithForcedReceipt(frame);
    else
        SendFrameWithReceipt(frame);
}

void TKQStompClient::BeginTransaction(const std::string& transactionId) {
    SendTransactionFrame("BEGIN", transactionId);
}

void TKQStompClient::CommitTransaction(const std::string& transactionId) {
    CheckTransactionId(transactionId, "COMMIT");
    if (!CommitConfirmed()) {
        SendTransactionFrame("COMMIT", transactionId);
        return;
    }
    // Taken before the COMMIT goes out: from here they are this call's, and
    // what ends the connection meanwhile ends this wait too.
    const std::vector<std::string> sends = TakeTransactionReceipts(transactionId);
    struct TSendsAwaited {
        TKQStompClient& Client;
        const std::vector<std::string>& Ids;
        ~TSendsAwaited() {
            for (const std::string& id : Ids) Client.EndAwait(id);
        }
    } sendsAwaited{*this, sends};
    TKQStompFrame frame("COMMIT");
    frame.AddHeader(kTransactionHeader, transactionId);
    const std::string receiptId = "commit.receipt." + NextReceiptId();
    frame.AddHeader("receipt", receiptId);
    const TReceiptMark mark = MarkReceipts(receiptId);
    const int32_t timeout = std::max(ReceiptTimeout("commit.receipt.timeout"), kMinReceiptWait);
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(timeout);
    WriteAwaited(frame, -1, receiptId);
    WaitForReceipt(receiptId, "commit.receipt.timeout", mark);
    // RabbitMQ confirms the COMMIT before the transaction's persistent
    // messages are stored, and each of their receipts once it is: the commit
    // is made only with all of them, within the same time-out.
    int64_t missing = 0;
    for (const std::string& id : sends) {
        if (missing == 0 && AwaitReceipt(id, deadline, mark)) continue;
        std::unique_lock lock(frameStateLock_);
        if (!ReceiptArrived(lock, id, mark)) ++missing;
    }
    if (missing > 0)
        throw EKQStompError(
            fmt::sprintf(kSendsUnconfirmed, transactionId, missing, static_cast<int64_t>(sends.size()), timeout));
}

void TKQStompClient::AbortTransaction(const std::string& transactionId) {
    // RabbitMQ never answers the sends of a transaction it aborts.
    for (const std::string& id : TakeTransactionReceipts(transactionId)) EndAwait(id);
    SendTransactionFrame("ABORT", transactionId);
}

}  // namespace ostrel
