#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <ostrel/core/Statistics.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/core/ThreadSafeList.h>
#include <ostrel/transport/KQCommInterfaces.h>
#include <ostrel/transport/KQThreadSafe.h>

namespace ostrel {

class TKQAbstractSession;
class TKQAbstractTransport;
class TKQMessageConsumer;

/// A snapshot of a connection's sessions.
using TSessionArray = std::vector<ISessionPtr>;

/// The application's handle on one STOMP connection to the broker. It owns
/// its transport (the STOMP client), connects on its first Start, makes
/// sessions, starts and stops delivery in all of them and hands every incoming
/// message to each session. TKQConnection supplies the session class;
/// connections are made by the connection factory.
///
/// Ownership: counted references only (std::shared_ptr), made by Create,
/// which also installs the connection's dispatch as the transport's message
/// handler. The connection owns the transport, the transport its adapter, the
/// adapter its receive thread. A connection whose last reference goes while
/// one of its own frames is being dispatched (a listener dropping it) is
/// destroyed on a worker thread once that dispatch is over, never inside it.
///
/// Threads: Start, Stop, Close, SetClientID and the settings are for one
/// application thread. DispatchMessage runs on the thread that read the
/// frame; it finds the consumer in the routing table (RouteConsumer), which
/// locks itself, by the message's subscription id, at the same cost for one
/// consumer or ten thousand. The flags other threads read are atomic.
///
/// Automatic recovery (URL option "recovery=true"): a connection that loses
/// its broker after connecting tells its exception listener
/// (EKQConnectionInterrupted) and hands over to its recovery thread, which
/// reconnects through the failover loop, restores every open session
/// (transactions begun anew, consumers subscribed again, streams at the
/// offset after the last message handed over), restarts delivery and tells
/// the listener (EKQConnectionRecovered), or, giving up, the failure (an
/// EMQException). Sends, subscriptions and commits made meanwhile wait for
/// it (AwaitRecovery). Close and the destructor end the thread and wait for it.
class TKQAbstractConnection : public std::enable_shared_from_this<TKQAbstractConnection>,
                              public virtual IFailoverOption,
                              public virtual IMaxLineLength,
                              public virtual IHeartbeatSupport,
                              public virtual ITransformationSupport,
                              public virtual IConnectionInfo,
                              public virtual IExceptionListenerSupport,
                              public virtual IConnectionStatistics,
                              public virtual IConnection,
                              public virtual IStoppable,
                              public virtual IStartable {
public:
    ~TKQAbstractConnection() override;
    TKQAbstractConnection(const TKQAbstractConnection&) = delete;
    TKQAbstractConnection& operator=(const TKQAbstractConnection&) = delete;

    /// A new session of the subclass's kind for this connection; CreateSession adds it to the list.
    virtual ISessionPtr DoCreateSession(bool transacted, TAcknowledgementMode mode) = 0;
    /// Closes every session of a snapshot, last first, all of them also when
    /// one fails; then raises the first failure.
    virtual void CloseSessions();
    /// Refuses durable subscribers unless a client id was given.
    virtual void CheckDurableSubscription();

    bool GetEnableFailoverProtocol() const override;
    void SetEnableFailoverProtocol(bool value) override;

    /// The limit the connection gives its adapter; 0 keeps the adapter's own.
    int32_t GetMaxLineLength() const override { return maxLineLength_; }
    /// Reaches the adapter at the next connect, when above 0. Refused with
    /// EMQException once started.
    void SetMaxLineLength(int32_t value) override;

    void SendHeartbeat() override;
    void CheckHeartbeat() override;
    bool WaitForHeartbeat(int32_t timeoutMs) override;

    std::shared_ptr<IMessageTransformer> GetMessageTransformer() const override { return messageTransformer_; }
    void SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) override;
    void SetMapTransformationID(const std::string& id) override;
    void SetObjectTransformationID(const std::string& id) override;

    bool IsConnected() const override;
    std::string GetSessionID() const override;
    std::string GetServer() const override;
    TStompVersion GetStompVersion() const override;

    /// The listener told when the connection is lost; may be none.
    std::shared_ptr<IExceptionListener> GetExceptionListener() const override;
    /// May be set and replaced at any time, from any thread; none removes it.
    void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) override;

    /// The transport's counters; any thread, any time.
    TConnectionStatistics GetStatistics() const override;

    std::string GetClientID() const override { return clientID_; }
    void SetClientID(const std::string& id) override;
    void Start() override;
    void Stop() override;
    void Close() override;
    ISessionPtr CreateSession(bool transacted, TAcknowledgementMode mode) override;
    ISessionPtr CreateSession(TAcknowledgementMode mode) override;

    /// Records the time-out, and that one is in use, only when it differs
    /// from the current value.
    void SetConnectTimeout(int32_t ms);
    /// The connect time-out in milliseconds given to the adapter before connecting.
    int32_t GetConnectTimeout() const { return connectTimeout_; }
    /// Whether the connect time-out is in use.
    bool GetUseConnectTimeout() const { return useConnectTimeout_; }
    /// The send time-out in milliseconds; -1 leaves the socket's send time-out
    /// unchanged. Copied into producers when they are made.
    ///@{
    void SetSendTimeout(int32_t ms) { sendTimeout_ = ms; }
    int32_t GetSendTimeout() const { return sendTimeout_; }
    ///@}
    /// The factory's way of giving the client id.
    void AssignClientID(const std::string& id);
    /// Appends a session to the list, or removes it (a closing session does).
    ///@{
    void AddSession(const ISessionPtr& session);
    void RemoveSession(const ISessionPtr& session);
    ///@}
    /// A snapshot of the sessions, in the order they were made.
    TSessionArray GetSessions() const { return sessions_.Snapshot(); }
    /// Ends a durable subscription: UNSUBSCRIBE with "persistent" and "auto-delete".
    void UnsubscribeDurable(const std::string& stompDestination, const std::string& subscriptionName);
    /// Hands the message to the consumer its subscription names, in whatever
    /// session that is. A message no consumer has goes to a synchronous
    /// receive running on this thread, or raises EIllegalStateException back
    /// to whoever read the frame.
    void DispatchMessage(const IMessagePtr& message);
    /// Delivers what consumers kept to their listeners; run by the receive
    /// thread where it dispatches frames.
    void DeliverKept();
    /// The consumer of an open session with this subscription id, if any.
    std::shared_ptr<TKQMessageConsumer> FindConsumer(const std::string& consumerID) const;
    /// Whether a consumer of an open session consumes from the STOMP destination.
    bool HasConsumerOf(const std::string& stompDestination) const;
    /// The routing table of incoming messages, kept in step with the
    /// sessions' consumer lists: a consumer is routed when its session adds
    /// it and unrouted when the session removes it (close, abandon, the
    /// session's close). Lookups by subscription id cost the same however
    /// many consumers the connection has. Any thread.
    ///@{
    void RouteConsumer(const std::shared_ptr<TKQAbstractSession>& session,
                       const std::shared_ptr<TKQMessageConsumer>& consumer);
    void UnrouteConsumer(const TKQMessageConsumer& consumer);
    ///@}
    /// Whether a routed consumer counts for HasListeners: it is started and
    /// has a listener. The consumer tells each change, under its own lock;
    /// an unrouted consumer is not counted.
    void SetListening(const TKQMessageConsumer& consumer, bool listening);
    /// Messages of this subscription that no consumer claims are dropped
    /// quietly from now on: a subscription resumed only to be removed.
    void DiscardUnclaimed(const std::string& subscription);
    /// Runs the receive thread while a started consumer of an open session
    /// has a listener and the connection is started, or while asynchronous
    /// sends await their receipts; parks it otherwise.
    void UpdateReceiveThread();
    /// Whether a started consumer of an open session has a listener and the
    /// connection is started; a counter kept by SetListening, not a walk.
    bool HasListeners() const;
    /// While a recovery is under way, waits for it up to timeoutMs (serving
    /// hand-overs on the main thread); then raises EKQConnectionInterrupted
    /// when it still is, and the failure when it gave up. Returns at once
    /// without recovery, when connected, and on the recovering thread.
    void AwaitRecovery(int32_t timeoutMs);
    /// The same up to a deadline; limitMs is the wait the error names.
    void AwaitRecoveryUntil(std::chrono::steady_clock::time_point deadline, int32_t limitMs);
    /// Whether automatic recovery is on: the URL asked for it (known once connected).
    bool GetRecoveryEnabled() const { return recoveryEnabled_.load(); }
    /// Whether a recovery is under way.
    bool GetRecovering() const;

    /// Whether delivery runs (set by a successful Start, cleared by Stop).
    bool GetStarted() const { return started_.load(); }
    /// Whether Close has run.
    bool GetClosed() const { return closed_.load(); }
    /// Whether the last connect attempt failed.
    bool GetFailed() const { return failed_.load(); }
    /// The transport the connection owns.
    ///@{
    TKQAbstractTransport& GetTransport() const { return *transport_; }
    const std::shared_ptr<TKQAbstractTransport>& GetTransportPtr() const { return transport_; }
    ///@}
    /// The transport's communication adapter.
    IStompCommAdapter& GetCommAdapter() const;
    /// Numbers the temporary queues of all sessions ("tmp-0", "tmp-1", ...).
    TKQThreadSafeIntegerSequence& GetTemporaryQueueCounter() { return temporaryQueueCounter_; }

protected:
    /// Keeps the transport; subclasses make the connection through Adopt.
    explicit TKQAbstractConnection(std::shared_ptr<TKQAbstractTransport> transport);

    /// Takes ownership of a new connection and installs its dispatch as the
    /// transport's message handler. Every subclass's Create goes through here.
    template <typename TConnection>
    static std::shared_ptr<TConnection> Adopt(TConnection* connection) {
        std::shared_ptr<TConnection> result(Own(connection), connection);
        result->InstallMessageHandler();
        return result;
    }

private:
    // Owns a new connection through the callback guard's deleter.
    static std::shared_ptr<TKQAbstractConnection> Own(TKQAbstractConnection* connection);

    void InstallMessageHandler();
    // The transport's session ended without Close: tells the exception listener.
    void ConnectionLost(const std::exception_ptr& reason);
    void CheckNotClosed() const;
    void CheckNotClosedAndNotFailed() const;
    void CheckNotStarted() const;
    void ConnectTransport();
    // Whether the session with the broker and the stream under it are both still up.
    bool StillConnected() const;
    // Whether the URL the connection was made with asks for recovery.
    bool RecoveryRequested() const;
    // The loss of a connection with recovery: tells the listener and wakes
    // the recovery thread (made on the first loss).
    void StartRecovery(const std::exception_ptr& reason);
    // The recovery thread: one recovery per loss until stopped.
    void RecoveryMain();
    // One recovery: reconnect, restore the sessions, restart delivery.
    void Recover();
    // Stops the recovery thread; waits for it to end unless this is it.
    void EndRecovery() noexcept;
    // Tells the exception listener, inside a callback scope; what it raises is dropped.
    void TellListener(const EMQException& error);

    enum class TRecoveryState { Idle, Recovering, Failed };

    std::atomic<bool> closed_{false};
    // Set while Close runs: what closing does to the transport is no loss.
    std::atomic<bool> closing_{false};
    int32_t connectTimeout_ = 0;
    bool useConnectTimeout_ = false;
    int32_t maxLineLength_ = 0;
    int32_t sendTimeout_ = -1;
    std::atomic<bool> started_{false};
    std::shared_ptr<TKQAbstractTransport> transport_;
    std::atomic<bool> failed_{false};
    std::string failureText_;
    std::string clientID_;
    TKQThreadSafeList<ISessionPtr> sessions_;
    std::shared_ptr<IMessageTransformer> messageTransformer_;
    mutable std::mutex exceptionListenerLock_;
    std::shared_ptr<IExceptionListener> exceptionListener_;
    TKQThreadSafeIntegerSequence temporaryQueueCounter_;
    // One consumer of a subscription id; both links are weak, the session's
    // list owns the consumer.
    struct TConsumerRoute {
        std::weak_ptr<TKQAbstractSession> Session;
        std::weak_ptr<TKQMessageConsumer> Consumer;
        const TKQMessageConsumer* Identity = nullptr;
        bool Listening = false;
    };
    // The first route of the id whose session is open and whose consumer lives.
    bool FindRoute(const std::string& subscription, std::shared_ptr<TKQAbstractSession>& session,
                   std::shared_ptr<TKQMessageConsumer>& consumer) const;
    mutable std::mutex routesLock_;
    // Every routed consumer by subscription id, in the order routed (more
    // than one only when sessions share an id).
    std::unordered_map<std::string, std::vector<TConsumerRoute>> routes_;  // under routesLock_
    // Routes with Listening set.
    std::atomic<int64_t> listening_{0};
    mutable std::mutex discardedLock_;
    std::set<std::string> discarded_;
    bool clientIDSet_ = false;
    // A connect has succeeded: the client id can no longer reach the broker.
    bool used_ = false;

    // The URL of the first connect, which a recovery connects to again.
    std::shared_ptr<IURI> connectURI_;
    std::atomic<bool> recoveryEnabled_{false};
    mutable std::mutex recoveryLock_;
    std::condition_variable recoveryChanged_;
    TRecoveryState recoveryState_ = TRecoveryState::Idle;  // under recoveryLock_
    bool lossPending_ = false;                             // under recoveryLock_
    bool recoveryStopping_ = false;                        // under recoveryLock_
    std::string recoveryFailure_;                          // under recoveryLock_
    std::thread recoveryThread_;                           // made under recoveryLock_
    std::atomic<std::thread::id> recoveryThreadId_{};
    std::atomic<bool> recoveryThreadDone_{false};
};

}  // namespace ostrel
