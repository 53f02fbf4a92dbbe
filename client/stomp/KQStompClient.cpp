#include <ostrel/stomp/KQStompClient.h>

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>

#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Logging.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/transport/KQTcpErrors.h>
#include <ostrel/wire/KQStompEncoder.h>

namespace ostrel {

namespace {
const char* const kOptionWithoutName =
    "Header name must not be empty: the destination option \"%s\" has no \"=\" (write a blank, \"&\" or \"%%\" "
    "in an option value as %%20, %%26 or %%25)";

const char* const kDefaultVirtualHost = "/";
const char* const kUnknownOption = "Connection URL contains unknown option: %s";
const char* const kNotConnected = "Not connected! Command: %s";
const char* const kUnexpectedFirstFrame = "Expected CONNECTED or ERROR as the first frame, received %s";
const char* const kUnsupportedProtocol = "Unsupported Protocol \"%s\" ! (set EnableFailoverProtocol to enable it)";
const char* const kFailoverAfterConnect = "EnableFailoverProtocol cannot be changed after connecting";
const char* const kChangingHeader = "Changing STOMP header \"%s\" from \"%s\" to \"%s\" is not supported";
const char* const kEmptyTransactionHeader = "Empty \"%s\" header in %s frame";
const char* const kMessageIdEmpty = "MessageID header must not be empty";
const char* const kNackIdEmpty = "NACK header must not be empty";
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
    // read by the transport: the broker's rules
    "broker",
    // read by the TCP adapter: stomp+ssl, automatic heart-beats
    "tls.ca", "tls.cert", "tls.key", "tls.verify", "heartbeat.auto", "maxBodyLength",
    // read by the connection: reconnect and restore after a loss
    "recovery",
    // read by the session: how long a queue browser waits for the broker
    "browse.timeout"};

// Receipt options and the commands they switch on.
struct TReceiptOption {
    std::string_view Option;
    std::string_view Command;
};
const TReceiptOption kReceiptOptions[] = {{"subscribe.receipt", "SUBSCRIBE"}, {"unsubscribe.receipt", "UNSUBSCRIBE"},
                                          {"send.receipt", "SEND"},           {"disconnect.receipt", "DISCONNECT"},
                                          {"begin.receipt", "BEGIN"},         {"commit.receipt", "COMMIT"},
                                          {"abort.receipt", "ABORT"}};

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

// The body of an ERROR as its text quotes it: whole up to ErrorBodyQuoteLimit
// octets, otherwise cut at a character boundary within that many, marked
// "..." and followed by the body's size. Only the quoted part is decoded, so
// a large body is never copied.
std::string QuotedErrorBody(const TBytes& body) {
    const std::string_view octets(reinterpret_cast<const char*>(body.data()), body.size());
    if (octets.size() <= ErrorBodyQuoteLimit) return Utf8Decode(octets);
    // A character cut by the prefix lies beyond the limit, so the excerpt drops it.
    const std::string head = Utf8Decode(octets.substr(0, ErrorBodyQuoteLimit + 3));
    return Utf8Excerpt(head, ErrorBodyQuoteLimit) + fmt::format(" ({} octets)", octets.size());
}

// The text of an ERROR frame: the "message" header in full, then a blank and
// the body (quoted, see QuotedErrorBody) when there is one, then "receipt:"
// and the receipt it answers (brokers name it in "receipt-id").
std::string ServerErrorText(const IStompFrame& frame) {
    std::string text = frame.GetHeader("message");
    if (!frame.GetBody().empty()) text += " " + QuotedErrorBody(frame.GetBody());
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
    for (const std::string& item : SplitOptionItems(optionText)) {
        const std::string_view name = OptionName(item);
        if (name.empty()) throw EIllegalArgumentException(fmt::sprintf(kOptionWithoutName, item));
        frame.AddHeader(PercentDecoded(name), PercentDecoded(OptionValue(item)));
    }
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
    window_.FailAll(NotConnectedError(kSend));
}

std::exception_ptr TKQStompClient::NotConnectedError(const std::string& command) {
    return std::make_exception_ptr(EKQStompClientNotConnectedError(fmt::sprintf(kNotConnected, command)));
}

bool TKQStompClient::TWindowSession::IsConnected() const {
    return client_.GetCommAdapter() && client_.GetConnected();
}

bool TKQStompClient::TWindowSession::ReadAsWaiter(int32_t timeoutMs) {
    const auto& adapter = client_.GetCommAdapter();
    // This thread reads (a listener's dispatch, or no receive thread),
    // unless another thread does already.
    if (!adapter || (!adapter->IsDispatchingOnCallingThread() && adapter->IsReceiveThreadRunning())) return false;
    return adapter->ReadForWaiter(timeoutMs);
}

void TKQStompClient::TWindowSession::SetIdleWanted(bool wanted) {
    if (const auto& adapter = client_.GetCommAdapter()) adapter->SetIdleWanted(wanted);
}

void TKQStompClient::TWindowSession::ReceiptsExpired(const std::vector<std::string>& receiptIds) {
    client_.receipts_.Forget(receiptIds);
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
        window_.Expire();
        window_.ReportSettled();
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
    ValidateOptions();
    SelectBrokerRules(nullptr);
    sender.SetEscapeHeadersAtStomp10(BrokerEscapesHeadersAtStomp10());
    TKQStompFrame frame(kConnect);
    if (!GetLogin().empty()) {
        frame.AddHeader("login", GetLogin());
        frame.AddHeader("passcode", GetPasscode());
    }
    // Rewritten only when it differs: a reconnect runs beside application threads that read it.
    TKQReceiptConfiguration receipts;
    receipts.Load(connectionParams_.GetOptions());
    if (receipts.GetCommands() != receiptConfiguration_.GetCommands()) receiptConfiguration_ = std::move(receipts);
    sendReceipts_.store(receiptConfiguration_.IsEnabled(kSend));
    const int32_t window = StrToIntDef(GetParameter("send.window"), 0);
    window_.SetCapacity(window > 0 ? static_cast<size_t>(window) : DefaultSendWindow);
    ApplyConnectOptions(frame);
    if (!HasHeader(frame, "accept-version")) frame.AddHeader("accept-version", "1.2");
    // STOMP 1.1 and 1.2 require a host: RabbitMQ reads it as its virtual host,
    // "/" by default; ActiveMQ ignores it.
    if (!HasHeader(frame, "host")) frame.AddHeader("host", kDefaultVirtualHost);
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
    receipts_.FrameArrived();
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
        if (window_.GetSize() > 0) {
            window_.Expire();
            window_.ReportSettled();
        }
        HandleMessageFrame(frame);
        return;
    }
    if (command == kReceipt) {
        // A send that did not wait: its completion is all the RECEIPT means.
        if (window_.GetSize() > 0 && window_.Settle(frame->GetHeader("receipt-id"), nullptr)) {
            if (adapter.ServerSendsHeartbeats()) adapter.HeartbeatReceived();
            window_.Expire();
            // The completion may release this object: nothing is touched after it.
            window_.ReportSettled();
            return;
        }
        receipts_.Record(frame->GetHeader("receipt-id"));
    } else if (command == kConnected) {
        HandleConnected(*frame);
    } else if (command == kError) {
        // Returns only for a notice, which is no heart-beat either.
        HandleError(*frame);
        return;
    }
    if (adapter.ServerSendsHeartbeats()) adapter.HeartbeatReceived();
}

void TKQStompClient::HandleConnected(const IStompFrame& frame) {
    IStompCommAdapter& adapter = Adapter();
    generation_.fetch_add(1, std::memory_order_acq_rel);
    serverErrorSeen_.store(false);
    // Transactions of an earlier session are over.
    receipts_.ForgetTransactionReceipts();
    SelectBrokerRules(&frame);
    adapter.SetEscapeHeadersAtStomp10(BrokerEscapesHeadersAtStomp10());
    SetConnected(true);
    {
        std::lock_guard lock(sessionLock_);
        sessionID_ = frame.GetHeader("session");
        serverName_ = frame.GetHeader("server");
    }
    receipts_.ClearFailure();
    const std::string version = frame.GetHeader("version");
    if (version == "1.2")
        adapter.SetStompVersion(STOMP_VERSION_1_2);
    else if (version == "1.1")
        adapter.SetStompVersion(STOMP_VERSION_1_1);
    NegotiateHeartbeat(frame.GetHeader("heart-beat"));
    TStatisticsCounters::Add(statistics_.Connects);
    if (LogEnabled(TLogLevel::Connection))
        Log(TLogLevel::Connection,
            logTag_ + fmt::format("connected to {} (session {}, server {}, STOMP {})", URLText(adapter.GetURI()),
                                  frame.GetHeader("session"), frame.GetHeader("server"),
                                  version.empty() ? "1.0" : version));
}

void TKQStompClient::HandleError(const IStompFrame& frame) {
    // A notice the broker carries on after, such as one about a delivery
    // to a subscription that was just closed.
    const bool answersReceipt = HasHeader(frame, "receipt-id");
    if (!answersReceipt && IsErrorNotice(frame)) return;
    IStompCommAdapter& adapter = Adapter();
    // Recorded before the adapter stops its receive thread, so a waiter
    // that sees the thread stopped also sees the error; the waiter raises
    // it once the adapter is disconnected.
    const std::string errorText = ServerErrorText(frame);
    TStatisticsCounters::Add(statistics_.ErrorsReceived);
    if (LogEnabled(TLogLevel::Error))
        Log(TLogLevel::Error, logTag_ + fmt::format("ERROR from {}: {}", URLText(adapter.GetURI()), errorText));
    const std::exception_ptr error = std::make_exception_ptr(EKQStompServerErrorMessage(errorText));
    if (answersReceipt) window_.Settle(frame.GetHeader("receipt-id"), error);
    serverErrorSeen_.store(true);
    receipts_.RecordFailure(error);
    // The broker closes the connection after an ERROR: the session is over.
    const bool wasConnected = GetConnected();
    auto ended = [&] {
        SetConnected(false);
        EndSession(error, wasConnected);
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

void TKQStompClient::EndSession(const std::exception_ptr& reason, bool wasConnected) {
    // The broker drops the open transactions with the connection.
    receipts_.ForgetTransactionReceipts();
    // Sends confirmed before the end complete; the rest fail with it.
    window_.FailWritten(reason);
    window_.ReportSettled();
    if (wasConnected) TellConnectionLost(reason);
    // Told before the waiter is released: once it is, the application may
    // destroy this object.
    receipts_.SettleFailure();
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
    receipts_.RecordFailure(reason);
    EndSession(reason, wasConnected);
}

void TKQStompClient::ConnectionLost(const std::exception_ptr&) {}

bool TKQStompClient::IsErrorNotice(const IStompFrame&) const { return false; }

bool TKQStompClient::BrokerEscapesHeadersAtStomp10() const { return false; }

void TKQStompClient::SelectBrokerRules(const IStompFrame* /*connected*/) {}

std::exception_ptr TKQStompClient::GetConnectionFailure() const {
    if (disconnecting_.load()) return nullptr;
    return receipts_.GetFailure();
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
        std::lock_guard lock(sessionLock_);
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
    window_.FailWritten(NotConnectedError(kSend));
    window_.ReportSettled();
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
    if (receiptId.empty())
        WriteFrame(frame, -1);
    else
        WriteAndAwaitReceipt(frame, receiptId);
}

void TKQStompClient::WriteAndAwaitReceipt(IStompFrame& frame, const std::string& receiptId, int32_t sendTimeoutMs,
                                          bool* written) {
    frame.AddHeader("receipt", receiptId);
    const TKQReceiptWaits::TMark mark = receipts_.Mark(receiptId);
    WriteAwaited(frame, sendTimeoutMs, receiptId);
    if (written) *written = true;
    receipts_.Wait(Adapter(), receiptId, ReceiptTimeout(LowerCase(frame.GetCommand()) + ".receipt.timeout"), mark);
}

int32_t TKQStompClient::ReceiptTimeout(const std::string& optionName) const {
    return StrToIntDef(GetParameter(optionName), DefaultReceiptTimeout);
}

std::string TKQStompClient::AddTransactionReceipt(IStompFrame& frame, bool wanted) {
    // Without a confirmed COMMIT nobody would wait for it.
    if (!wanted || !CommitConfirmed()) return std::string();
    std::string id = "send.receipt." + NextReceiptId();
    CheckHeaderUnchanged(frame, "receipt", id);
    frame.AddHeader("receipt", id);
    // Awaited from now on, so that its RECEIPT, whoever reads it and
    // whenever it comes, is recorded for the commit.
    receipts_.AwaitForTransaction(frame.GetHeader(kTransactionHeader), id);
    return id;
}

bool TKQStompClient::CommitConfirmed() const { return GetParameter("commit.receipt") != "false"; }

void TKQStompClient::WriteAwaited(const IStompFrame& frame, int32_t sendTimeoutMs, const std::string& receiptId) {
    try {
        WriteFrame(frame, sendTimeoutMs);
    } catch (...) {
        receipts_.EndAwait(receiptId);
        throw;
    }
}

void TKQStompClient::ReaderFreed() {
    receipts_.ReaderFreed();
    window_.ReaderFreed();
}

void TKQStompClient::WaitForReceipt(const std::string& expectedId, const std::string& timeoutOptionName) {
    receipts_.Wait(Adapter(), expectedId, ReceiptTimeout(timeoutOptionName), receipts_.Mark(expectedId));
}

std::string TKQStompClient::GetSessionID() const {
    std::lock_guard lock(sessionLock_);
    return sessionID_;
}

std::string TKQStompClient::GetServerName() const {
    std::lock_guard lock(sessionLock_);
    return serverName_;
}

std::string TKQStompClient::GetReceivedReceiptID() const { return receipts_.LastReceiptId(); }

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
    std::lock_guard lock(sessionLock_);
    forcedReceiptSubscriptions_.insert(id);
}

void TKQStompClient::SetForcedSubscriptionReceipts(TForcedReceiptRule rule) { forcedReceiptRule_ = std::move(rule); }

void TKQStompClient::SendFrameWithForcedReceipt(IStompFrame& frame) {
    if (receiptConfiguration_.IsEnabled(frame.GetCommand()))
        SendFrameWithReceipt(frame);
    else
        WriteAndAwaitReceipt(frame, LowerCase(frame.GetCommand()) + ".receipt." + NextReceiptId());
}

void TKQStompClient::Unsubscribe(const std::string& subscriptionId) {
    TKQStompFrame frame("UNSUBSCRIBE");
    frame.AddHeader("id", subscriptionId);
    bool forced = false;
    {
        std::lock_guard lock(sessionLock_);
        forced = forcedReceiptSubscriptions_.erase(subscriptionId) > 0;
    }
    if (forced)
        SendFrameWithForcedReceipt(frame);
    else
        SendFrameWithReceipt(frame);
}

TKQStompFrame TKQStompClient::SendFrame(const std::string& destination, TBytes body, const TStompHeaderList& headers,
                                        bool omitContentLength) {
    TKQStompFrame frame(kSend);
    // destination, content-length, the message's and a receipt: the list grows once.
    frame.ReserveHeaders(headers.size() + 3);
    frame.AddHeader("destination", destination);
    if (!omitContentLength) frame.AddHeader("content-length", IntToStr(static_cast<int64_t>(body.size())));
    frame.SetBody(std::move(body));
    for (const TStompHeaderItem& header : headers) frame.AddHeader(header.Name, header.Value);
    return frame;
}

void TKQStompClient::Send(const std::string& destination, TBytes body, const TStompHeaderList& headers,
                          bool omitContentLength, bool receiptRequired, int32_t sendTimeoutMs, bool* written) {
    TKQStompFrame frame = SendFrame(destination, std::move(body), headers, omitContentLength);
    // A send inside a transaction does not wait for its receipt: a broker
    // may answer it only at COMMIT (RabbitMQ does, once the message is
    // stored), and the commit waits for it.
    const std::string transaction = frame.GetHeader(kTransactionHeader);
    if (!Trim(transaction).empty()) {
        const std::string receiptId = AddTransactionReceipt(frame, receiptRequired || sendReceipts_);
        try {
            WriteFrame(frame, sendTimeoutMs);
        } catch (...) {
            receipts_.DropTransactionReceipt(transaction, receiptId);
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
    WriteAndAwaitReceipt(frame, receiptId, sendTimeoutMs, written);
}

void TKQStompClient::SendAsync(const std::string& destination, TBytes body, const TStompHeaderList& headers,
                               bool omitContentLength, int32_t sendTimeoutMs, const void* owner, TSendCompletion done) {
    Assert(done != nullptr);
    CheckSessionOpen(kSend);
    static const std::string timeoutOption = "send.receipt.timeout";
    const int32_t timeout = std::max(sendTimeoutMs > 0 ? sendTimeoutMs : ReceiptTimeout(timeoutOption), MinReceiptWait);
    const auto deadline = TKQSendWindow::TClock::now() + std::chrono::milliseconds(timeout);
    window_.WaitForRoom(deadline, timeout);
    TKQStompFrame frame = SendFrame(destination, std::move(body), headers, omitContentLength);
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
    // Queued before the frame goes out: the RECEIPT may come before Write
    // returns. Queued before the receive thread is started, too: a session
    // on another thread that finds no send outstanding may stop the thread;
    // it then finds this one and starts it again.
    window_.Queue(receiptId, owner, timeout, deadline, std::move(done));
    if (!transactional) TStatisticsCounters::Add(statistics_.ReceiptsAwaited);
    try {
        // Someone must read the RECEIPT: the receive thread, unless this
        // thread is dispatching what it read (then it runs already).
        if (!adapter.IsDispatchingOnCallingThread()) adapter.StartReceiveThread();
        WriteFrame(frame, sendTimeoutMs);
    } catch (...) {
        // The caller learns of this send from the exception; those behind it
        // that a loss settled meanwhile are reported now.
        window_.Drop(receiptId);
        receipts_.DropTransactionReceipt(transaction, transactionReceiptId);
        window_.ReportSettled();
        throw;
    }
    // A loss found by the receive thread while this frame was being written
    // skipped it: it fails as the others did.
    if (window_.MarkWritten(receiptId, transactional)) {
        std::exception_ptr failure = GetConnectionFailure();
        if (!failure) failure = NotConnectedError(kSend);
        window_.FailWritten(failure);
        window_.ReportSettled();
    }
}

void TKQStompClient::WaitForOutstandingSends(const void* owner) { window_.WaitForOwner(owner); }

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
    const TKQReceiptWaits::TAwaitedIds sends(receipts_, receipts_.TakeTransactionReceipts(transactionId));
    TKQStompFrame frame("COMMIT");
    frame.AddHeader(kTransactionHeader, transactionId);
    const std::string receiptId = "commit.receipt." + NextReceiptId();
    frame.AddHeader("receipt", receiptId);
    const TKQReceiptWaits::TMark mark = receipts_.Mark(receiptId);
    const int32_t timeout = std::max(ReceiptTimeout("commit.receipt.timeout"), MinReceiptWait);
    const auto deadline = TKQReceiptWaits::TClock::now() + std::chrono::milliseconds(timeout);
    WriteAwaited(frame, -1, receiptId);
    receipts_.Wait(Adapter(), receiptId, timeout, mark);
    // RabbitMQ confirms the COMMIT before the transaction's persistent
    // messages are stored, and each of their receipts once it is: the commit
    // is made only with all of them, within the same time-out.
    const int64_t missing = receipts_.AwaitTransactionSends(Adapter(), sends.Ids(), deadline, mark);
    if (missing > 0)
        throw EKQStompError(fmt::sprintf(kSendsUnconfirmed, transactionId, missing,
                                         static_cast<int64_t>(sends.Ids().size()), timeout));
}

void TKQStompClient::AbortTransaction(const std::string& transactionId) {
    // RabbitMQ never answers the sends of a transaction it aborts.
    for (const std::string& id : receipts_.TakeTransactionReceipts(transactionId)) receipts_.EndAwait(id);
    SendTransactionFrame("ABORT", transactionId);
}

}  // namespace ostrel
