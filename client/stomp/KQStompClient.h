#pragma once
// TKQStompClient: the STOMP session with one broker. It takes its options
// from the broker URL, sends CONNECT and handles the answer (protocol level,
// heart-beats), handles every incoming frame, sends the client commands
// (SUBSCRIBE, SEND, ACK, ...), asks for receipts and waits for them, and sends
// DISCONNECT. Delivering MESSAGE frames is left to a subclass (the RabbitMQ
// transport), through HandleMessageFrame.
//
// Threads: one application thread configures, connects and disconnects.
// Commands (sends, subscriptions, acknowledgements) may come from several
// threads at once, one per session. HandleFrame runs on the thread that read
// the frame: the caller during Connect and receipt waits, otherwise the
// receive thread or the main thread it hands frames to. What HandleFrame
// writes and the application threads read is atomic or kept under a small
// lock that is never held while calling out. Writes are serialised, so a
// listener may acknowledge on the receive thread while other threads send.
// Never two threads read the connection (the adapter's reader role): while
// a receive thread runs, a receipt is awaited from it; otherwise one waiter
// reads (see TKQReceiptWaits). A wait inside a listener, which the receive
// thread itself waits for, reads on its own and keeps the messages it meets
// for after the listener.
//
// Owns its adapter (see TKQStompConnection), its failover driver, its
// receipt sequence, its options, the receipts awaited synchronously
// (TKQReceiptWaits) and the sends that do not wait (TKQSendWindow). A
// subclass whose HandleMessageFrame uses its own members calls EndCallbacks
// in its destructor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/core/Logging.h>
#include <ostrel/core/StatisticsCounters.h>
#include <ostrel/stomp/KQConnectWithFailoverSupport.h>
#include <ostrel/stomp/KQReceiptWaits.h>
#include <ostrel/stomp/KQSendWindow.h>
#include <ostrel/stomp/KQStompConnection.h>
#include <ostrel/wire/KQStompFrame.h>
#include <ostrel/transport/KQThreadSafe.h>

namespace ostrel {

// How long a receipt is awaited when its time-out option is absent or unreadable.
inline constexpr int32_t DefaultReceiptTimeout = 5000;
// The most octets of an ERROR frame's body that its error text quotes.
inline constexpr size_t ErrorBodyQuoteLimit = 1024;

// The connection options: the broker URL's query as name=value items, in order.
class TKQConnectionParams {
public:
    // Replaces the options with the URI's query (from after a "?" it still
    // holds), split at "&" and at blanks.
    void Load(const IURI& uri);
    void Clear() { options_.clear(); }
    const std::vector<std::string>& GetOptions() const { return options_; }

private:
    std::vector<std::string> options_;
};

// Which commands ask for receipts, from the "*.receipt" options.
class TKQReceiptConfiguration {
public:
    // Only the exact value "true" switches a receipt on.
    void Load(const std::vector<std::string>& options);
    bool IsEnabled(std::string_view command) const;
    // command=true items, in the order the options named them.
    const std::vector<std::string>& GetCommands() const { return commands_; }

private:
    std::vector<std::string> commands_;
};

class TKQParamNameValidator {
public:
    // A name beginning with "connect." or one of the known option names
    // (exact, case-sensitive).
    static bool IsValid(std::string_view name);
};

// Turns a destination text with options ("/queue/a?x-stream-offset=first")
// into SUBSCRIBE headers.
class TSubscribeOptionsBuilder {
public:
    // The text before the first "?", or all of it.
    static std::string DestinationName(std::string_view destination);
    // The text after the first "?"; empty when there is none.
    static std::string DestinationOptions(std::string_view destination);
    // Each name=value item of the option text becomes a header, in order,
    // name and value percent-decoded (a blank in a selector as %20, say); an
    // item without "=" is refused (EIllegalArgumentException).
    static void AddOptionHeaders(std::string_view optionText, IStompFrame& frame);
    // A "transformation" header for every "subscribe.transformation" option.
    static void AddTransformation(IStompFrame& frame, const TKQConnectionParams& params);
};

class TKQStompClient : public TKQStompConnection {
public:
    TKQStompClient();
    ~TKQStompClient() override;

    // The base behaviour, then the options are read from the URI's query.
    void SetURI(const std::shared_ptr<IURI>& uri) override;
    // Connects to the adapter's URI: a failover URL through the failover
    // driver (when enabled), otherwise directly. Raises on an ERROR answer,
    // no answer, or a transport failure; a failed attempt closes the socket.
    void Connect() override;
    // Stops the receive thread, sends DISCONNECT (awaiting its receipt when
    // asked to) and closes the connection. An error while sending leaves the
    // session as it was.
    void Disconnect() override;

    // Delivers a MESSAGE frame; on the thread that handles frames.
    virtual void HandleMessageFrame(const std::shared_ptr<IStompFrame>& frame) = 0;
    virtual void UnsubscribeDurable(const std::string& destination, const std::string& subscriptionName) = 0;

    // Client commands. Each builds its frame completely before writing it.
    // Ack mode: 0 "auto", 2 "client-individual", anything else "client".
    // What a SUBSCRIBE waits for whatever the receipt options say: nothing
    // more than they ask (AsOptions), its own receipt (Subscribe), or its
    // receipt and that of the UNSUBSCRIBE that ends it (SubscribeAndUnsubscribe).
    enum class TForcedReceipt { AsOptions, Subscribe, SubscribeAndUnsubscribe };
    // Picks, for each SUBSCRIBE frame, what it waits for. None by default
    // (every frame AsOptions): a broker's transport sets the rule its broker
    // needs, before it subscribes.
    using TForcedReceiptRule = std::function<TForcedReceipt(const IStompFrame& subscribe)>;
    void SetForcedSubscriptionReceipts(TForcedReceiptRule rule);

    void Subscribe(const std::string& destination, int32_t ackMode, const std::string& id, const std::string& selector,
                   bool noLocal);
    virtual void Unsubscribe(const std::string& subscriptionId);
    // headers: the header list of another frame, added after destination and
    // content-length. A receipt is asked for when receiptRequired is set or
    // "send.receipt" is on; in a transaction (a "transaction" header) it is
    // not waited for, since a broker may answer it only at COMMIT:
    // CommitTransaction waits for it (none is asked when the COMMIT is
    // unconfirmed, "commit.receipt=false").
    // written, when given, is set once the frame is on its way: a send that
    // raises with it still false never reached the broker whole.
    void Send(const std::string& destination, TBytes body, const TStompHeaderList& headers, bool omitContentLength,
              bool receiptRequired, int32_t sendTimeoutMs, bool* written = nullptr);
    // How a send that did not wait ends: no error once the broker's RECEIPT
    // came; otherwise the ERROR naming its receipt, the loss of the
    // connection, its time-out, or the end of the session.
    using TSendCompletion = TKQSendWindow::TCompletion;
    // Writes the SEND with a receipt request and returns without waiting for
    // it; in a transaction (a "transaction" header) the send is complete once
    // written, and only a persistent one asks for a receipt, which
    // CommitTransaction waits for (as Send). While the window (option "send.window") is full it waits until a
    // quarter of it is free (one slot below 8), up to the completion
    // time-out: sendTimeoutMs when above 0, else the
    // "send.receipt.timeout" option; no room in that time, or any error
    // before the frame is written, raises and done is never called.
    // Otherwise done runs exactly once, in the order of the sends, where
    // frames are dispatched (the receive thread, or the main thread it hands
    // frames to), never inside this call unless it had to wait for a slot
    // on that very thread; a failure found by some other call (a lost
    // stream, a close) is reported on that call's thread. A send not
    // confirmed within the time-out, counted from the send, fails. owner
    // tags the send for WaitForOutstandingSends.
    void SendAsync(const std::string& destination, TBytes body, const TStompHeaderList& headers, bool omitContentLength,
                   int32_t sendTimeoutMs, const void* owner, TSendCompletion done);
    // Waits until no send of the owner (of anyone, for nullptr) is
    // outstanding or being reported on another thread; each one fails at
    // its own deadline at the latest.
    void WaitForOutstandingSends(const void* owner);
    // Sends written without waiting whose completion has not run yet.
    size_t GetOutstandingSends() const { return window_.GetSize(); }
    // The most sends outstanding at once: the "send.window" option, read at
    // connect (DefaultSendWindow when absent or below 1).
    size_t GetSendWindow() const { return window_.GetCapacity(); }

    // messageId: the MESSAGE's "ack" header at 1.2, its "message-id" below.
    void Ack(const std::string& messageId, const std::string& subscription, const std::string& transaction);
    // extraHeaders: name=value items.
    void Nack(const std::string& messageId, const std::string& subscription, const std::string& transaction,
              const std::vector<std::string>& extraHeaders = {});
    // BEGIN waits for its receipt when "begin.receipt" is "true"; COMMIT and
    // ABORT always do, unless "commit.receipt" ("abort.receipt") is "false".
    // COMMIT then also waits for the receipts of the transaction's sends,
    // within the same time-out, and raises when some did not come; ABORT
    // forgets them, as the end of the session does.
    void BeginTransaction(const std::string& transactionId);
    void CommitTransaction(const std::string& transactionId);
    void AbortTransaction(const std::string& transactionId);

    // Raises when set while connected, leaving the value as it was.
    void SetEnableFailoverProtocol(bool value);
    bool GetEnableFailoverProtocol() const { return enableFailoverProtocol_; }
    TKQConnectWithFailoverSupport& GetFailoverSupport() { return *failoverSupport_; }

    void SendHeartbeat();
    bool WaitForHeartbeat(int32_t timeoutMs);
    void CheckHeartbeat();

    // Encodes the frame at the adapter's level and writes it. Refuses any
    // command but CONNECT once the session is over (CheckSessionOpen), also
    // when an ERROR or the broker's close had arrived unread: a command is
    // never written after the end of the session it was meant for. A write
    // that fails because an ERROR ended the session raises that ERROR.
    void WriteFrame(const IStompFrame& frame, int32_t sendTimeoutMs);
    // Adds a receipt when the options ask for one for this command, writes
    // the frame and then waits for that receipt.
    void SendFrameWithReceipt(IStompFrame& frame);
    // The same with a receipt whatever the options say.
    void SendFrameWithForcedReceipt(IStompFrame& frame);
    // Waits for the RECEIPT expectedId (any, when empty) within the time-out
    // named by the option. Frames arriving meanwhile are handled as usual.
    void WaitForReceipt(const std::string& expectedId, const std::string& timeoutOptionName);
    // "id.<sequence>.<tick count>"
    std::string NextReceiptId();
    static void AddHeaderIfNotBlank(IStompFrame& frame, const std::string& name, const std::string& value);

    // The adapter's handlers.
    void SendConnect(IStompCommAdapter& sender);
    void HandleFrame(const std::shared_ptr<IStompFrame>& frame);
    // The stream of the connected session ended without Disconnect: the
    // session is over. Clears the connected flag, fails a receipt wait with
    // the reason and calls ConnectionLost.
    void HandleConnectionLost(std::exception_ptr reason);

    // What ended the session without Disconnect (an ERROR frame or a lost
    // stream); none until then, and again once CONNECTED arrives.
    std::exception_ptr GetConnectionFailure() const;
    // Raises the broker's ERROR (EKQStompServerErrorMessage, a new copy) when
    // one has ended the session; from the moment it was read, also while the
    // thread that read it is still closing the connection. Nothing otherwise.
    void RaiseServerError() const;
    // Before a command goes out: the broker's ERROR when one ended the
    // session, EKQStompClientNotConnectedError when it is over otherwise.
    void CheckSessionOpen(const std::string& command) const;

    std::string GetSessionID() const;
    std::string GetServerName() const;
    // Counts the sessions with the broker: one more at each CONNECTED, so a
    // received message can tell whether the session it came on still runs.
    uint64_t GetGeneration() const { return generation_.load(std::memory_order_acquire); }
    bool GetSendReceipts() const { return sendReceipts_; }
    // Whether the last frame handled was a RECEIPT, and its id.
    bool GetReceiptReceived() const { return receipts_.LastFrameWasReceipt(); }
    std::string GetReceivedReceiptID() const;
    const TKQReceiptConfiguration& GetReceiptConfiguration() const { return receiptConfiguration_; }
    const TKQConnectionParams& GetConnectionParams() const { return connectionParams_; }

    static std::string AckModeName(int32_t ackMode);

    // The connection's counters; frames, receipts, connects and the send
    // window are counted here, deliveries by the consumers.
    TStatisticsCounters& Statistics() { return statistics_; }
    // What begins each log record of this connection, "[N] ".
    const std::string& GetLogTag() const { return logTag_; }
    const TStatisticsCounters& Statistics() const { return statistics_; }

protected:
    // The receipt time-out of an option: its decimal value, else DefaultReceiptTimeout.
    int32_t ReceiptTimeout(const std::string& optionName) const;
    // Called once when a connected session ends without Disconnect: after an
    // ERROR frame (with EKQStompServerErrorMessage) or when the stream was
    // lost (with the reader's error). Runs on the thread that found it, before
    // that thread raises the error itself; it must not raise.
    virtual void ConnectionLost(const std::exception_ptr& reason);
    // Whether the broker escapes and unescapes header text at STOMP 1.0 as
    // well (the adapter is told before each CONNECT and again once CONNECTED
    // has arrived); false here.
    virtual bool BrokerEscapesHeadersAtStomp10() const;
    // Before each CONNECT (connected null; may raise to refuse the options)
    // and when the broker's CONNECTED arrives, before the session counts as
    // connected (must not raise): where a subclass picks the broker's rules.
    // Nothing here.
    virtual void SelectBrokerRules(const IStompFrame* connected);
    // Whether an ERROR frame is a notice after which the broker carries on
    // with the session, so that it ends nothing here. None by default.
    virtual bool IsErrorNotice(const IStompFrame& error) const;

private:
    // What the send window asks of this session.
    class TWindowSession final : public TKQSendWindow::ISession {
    public:
        explicit TWindowSession(TKQStompClient& client) : client_(client) {}
        bool IsConnected() const override;
        bool ReadAsWaiter(int32_t timeoutMs) override;
        void SetIdleWanted(bool wanted) override;
        void ReceiptsExpired(const std::vector<std::string>& receiptIds) override;

    private:
        TKQStompClient& client_;
    };

    // When no other thread reads the connection and the broker has closed its
    // side, handles the frames that arrived before the close, so that a write
    // never follows an ERROR or the close unnoticed.
    void ReadArrivedFrames();

    void ValidateOptions() const;
    void ApplyConnectOptions(IStompFrame& frame) const;
    void SetRequestedHeartbeat(IStompCommAdapter& adapter, const std::string& value);
    void NegotiateHeartbeat(const std::string& value);
    // HandleFrame for CONNECTED and ERROR. HandleError returns only for a
    // notice; otherwise it raises the ERROR once the session is over.
    void HandleConnected(const IStompFrame& frame);
    void HandleError(const IStompFrame& frame);
    // ConnectionLost, dropping what it raises.
    void TellConnectionLost(const std::exception_ptr& reason);
    // The session is over (SetConnected(false) done): the open transactions'
    // receipts are awaited no more, the sends fail with the reason, and
    // ConnectionLost is told when the session had been connected.
    void EndSession(const std::exception_ptr& reason, bool wasConnected);
    // The error for a command after the end of the session, or a send it cut off.
    static std::exception_ptr NotConnectedError(const std::string& command);
    std::string ReceiptIdFor(const std::string& command);
    void SendDisconnect();
    void SendTransactionFrame(const char* command, const std::string& transactionId);
    static void CheckTransactionId(const std::string& transactionId, const std::string& command);
    static void CheckHeaderUnchanged(const IStompFrame& frame, const std::string& name, const std::string& value);
    static void AddHeaders(IStompFrame& frame, const std::vector<std::string>& items);
    // A SEND frame of the destination, body and headers.
    static TKQStompFrame SendFrame(const std::string& destination, TBytes body, const TStompHeaderList& headers,
                                   bool omitContentLength);

    // For a SEND inside a transaction (its "transaction" header): when
    // wanted and the COMMIT is confirmed, asks for a receipt and keeps its
    // id awaited for that transaction's commit. The id, or empty.
    std::string AddTransactionReceipt(IStompFrame& frame, bool wanted);
    // Whether COMMIT waits for its receipt (option "commit.receipt" not "false").
    bool CommitConfirmed() const;
    // WriteFrame for a frame whose receipt id was marked: a write that
    // raises ends the wait before it began.
    void WriteAwaited(const IStompFrame& frame, int32_t sendTimeoutMs, const std::string& receiptId);
    // Writes a frame with the receipt id and waits for it, within the time-out of the command's option.
    // sendTimeoutMs and written as for Send.
    void WriteAndAwaitReceipt(IStompFrame& frame, const std::string& receiptId, int32_t sendTimeoutMs = -1,
                              bool* written = nullptr);
    // Wakes receipt and send waiters: the connection has no reader any more.
    void ReaderFreed();

    std::unique_ptr<TKQThreadSafeIntegerSequence> receiptSequence_;
    TKQReceiptConfiguration receiptConfiguration_;
    TForcedReceiptRule forcedReceiptRule_;
    // Ids of the subscriptions made under that rule, under sessionLock_.
    std::set<std::string> forcedReceiptSubscriptions_;
    TKQConnectionParams connectionParams_;
    std::unique_ptr<TKQConnectWithFailoverSupport> failoverSupport_;
    bool enableFailoverProtocol_ = false;
    std::atomic<bool> sendReceipts_{false};

    // One frame at a time on the wire: a listener may acknowledge on the
    // receive thread while the application thread sends.
    std::mutex writeLock_;
    // Guarded by writeLock_: every frame is encoded here, so that sending
    // allocates nothing for the octets on the wire.
    TBytes encodeBuffer_;

    // Set while the object is being destroyed: frames still handed over are dropped.
    std::atomic<bool> closing_{false};
    // DISCONNECT is under way: the broker closing the connection is expected.
    std::atomic<bool> disconnecting_{false};
    // Connect is waiting for the broker's first frame.
    std::atomic<bool> connecting_{false};
    std::atomic<uint64_t> generation_{0};
    // An ERROR ended the session (set before it is recorded, cleared at
    // CONNECTED): lets a write skip the lock while there is none.
    std::atomic<bool> serverErrorSeen_{false};

    // Written by HandleFrame, read by the application thread.
    mutable std::mutex sessionLock_;
    std::string sessionID_;
    std::string serverName_;
    TStatisticsCounters statistics_;
    const std::string logTag_ = NextLogTag();

    // The receipts awaited synchronously, and what ended the session.
    TKQReceiptWaits receipts_{statistics_};
    TWindowSession windowSession_{*this};
    // The sends that did not wait for their receipts.
    TKQSendWindow window_{windowSession_, statistics_};
};

}  // namespace ostrel
