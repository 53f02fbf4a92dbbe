#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/core/ThreadSafeList.h>

namespace ostrel {

class TKQAbstractConnection;

/// The prefetch bound of a subscription that names none (see
/// TKQAbstractSession::SubscribeConsumer): within the range RabbitMQ
/// recommends for throughput, small enough that an idle consumer of 10 KiB
/// messages holds about 1 MiB.
inline constexpr int32_t DefaultPrefetchCount = 100;
class TKQAbstractTransport;
class TKQMessage;
class TKQMessageConsumer;

/// The open transaction of a transacted session, owned by the session. The id
/// is kept under a lock, so the thread that delivers messages may read it.
class TKQTransactionContext {
public:
    /// The id of the open transaction; empty before the first one.
    std::string GetTransactionID() const;
    /// A new GUID text becomes the transaction id.
    void NewTransactionID();

private:
    mutable std::mutex lock_;
    std::string transactionID_;
};

/// The machinery of a session: its consumers and producers, the STOMP
/// transaction of a transacted session, subscribing consumers with the
/// session's acknowledgement mode, stamping and sending outgoing messages, and
/// handing each incoming message to the consumer its subscription names.
/// TKQSession adds ISession and RabbitMQ's rules on top.
///
/// Ownership: the connection keeps its sessions in its list; a session links
/// back to its connection and its transport without counting them. A session
/// the application keeps after its connection is gone raises "Connection is
/// closed." where it needs the connection.
///
/// Threads: DispatchMessage runs on the thread that read the frame. The
/// consumer and producer lists lock themselves and every walk works on a
/// snapshot; the transaction id is read under its own lock, the flags are
/// atomic. All other operations are for one application thread at a time, and
/// the application must not close or reconfigure a session while another
/// thread dispatches into it.
class TKQAbstractSession : public std::enable_shared_from_this<TKQAbstractSession>,
                           public virtual IStoppable,
                           public virtual IStartable,
                           public virtual IMessageDispatcher {
public:
    ~TKQAbstractSession() override;
    TKQAbstractSession(const TKQAbstractSession&) = delete;
    TKQAbstractSession& operator=(const TKQAbstractSession&) = delete;

    /// Sets the expiration of an outgoing copy: its timestamp plus the time to live.
    virtual void ApplyTimeToLive(TKQMessage& message, uint32_t timeToLiveMs);
    /// Appends a consumer to the session's list and the connection's routing
    /// table; a consumer registers itself when made.
    virtual void AddConsumer(const IMessageConsumerPtr& consumer);
    /// Removes a consumer from the session's list and the routing table.
    virtual void RemoveConsumer(const IMessageConsumerPtr& consumer);

    /// Starts the first transaction of a transacted session, then the consumers.
    void Start() override;
    /// Stops the consumers (and so the connection's receive thread).
    void Stop() override;
    /// Hands the message to the consumer its subscription names, as
    /// OfferMessage does; EIllegalStateException when none matches and a
    /// consumer of this session has a listener.
    void DispatchMessage(const IMessagePtr& message) override;
    /// For a consumer of this session, while the session is open: sets the
    /// open transaction on the message, keeps it for that consumer and, where
    /// frames are dispatched to listeners, delivers what the consumer keeps;
    /// true. False once the session is closed.
    bool OfferMessage(const IMessagePtr& message, TKQMessageConsumer& consumer);
    /// Delivers what each consumer keeps to its listener (see TKQMessageConsumer::DeliverKept).
    void DeliverKept();

    /// Every message a producer sends: copied, stamped and sent.
    void SendMessage(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode deliveryMode,
                     uint8_t priority, uint32_t timeToLiveMs, int32_t sendTimeoutMs);
    /// The same without waiting for the receipt: the listener gets
    /// applicationMessage (the one the application passed, which a message
    /// transformer may have replaced by message) once the send is settled.
    /// owner tags the send for WaitForSends.
    void SendMessageAsync(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode deliveryMode,
                          uint8_t priority, uint32_t timeToLiveMs, int32_t sendTimeoutMs, const void* owner,
                          ICompletionListenerPtr listener, const IMessagePtr& applicationMessage);
    /// Runs send once the connection is not recovering, and again after a
    /// recovery when the loss kept its frame from going out whole (outside
    /// transactions); waits for the recovery up to waitMs in all.
    /// send is called as send(bool* written); a template, so that a send
    /// makes no std::function of it (defined and used in the .cpp only).
    template <class TSend>
    void SendThroughRecovery(int32_t waitMs, const TSend& send);
    /// Waits for the completions of the owner's asynchronous sends, each within its time-out.
    void WaitForSends(const void* owner);
    /// A new message of the library's own class with the source's body, fields
    /// and properties ("subscription" left out).
    std::shared_ptr<TKQMessage> CopyMessage(const IMessagePtr& message);
    /// Refuses a synchronous receive while the connection's receive thread
    /// runs for listeners; a thread that runs only for asynchronous sends is
    /// parked once their completions have run.
    void CheckSynchronousReceive();
    /// Appends a producer to the session's list, or removes it.
    ///@{
    void AddProducer(const IMessageProducerPtr& producer);
    void RemoveProducer(const IMessageProducerPtr& producer);
    ///@}
    /// The connection's message transformer, nullptr when none.
    std::shared_ptr<IMessageTransformer> GetMessageTransformer() const;
    /// A transacted session begins its next transaction (BEGIN with a new id).
    void NewTransaction();
    /// Ends the open transaction with COMMIT (commit true) or ABORT and waits
    /// for the broker's receipt (see the "commit.receipt" option). With
    /// recovery on, a connection lost before the receipt came raises
    /// EKQConnectionInterrupted: whether the broker ended the transaction is
    /// then unknown.
    void EndTransaction(bool commit);
    /// NewTransaction after an ended one; a connection lost since is left to
    /// the next call (a recovery begins a transaction itself).
    void BeginNextTransaction();
    /// The connection to the broker was lost: a transaction with sends in it
    /// is gone with it (the broker rolls it back).
    void ConnectionLost();
    /// On a recovered connection (generation): a transacted session begins a
    /// new transaction, and every consumer subscribes again (see
    /// TKQMessageConsumer::Resubscribe). For the recovering thread.
    void Restore(uint64_t generation);
    /// Whether the broker rolled back the open transaction; clears the mark.
    bool TakeTransactionLost() { return transactionLost_.exchange(false); }

    /// Whether the session, not the application, settles what its consumers
    /// hand over: automatic acknowledgement (also any unknown mode) and
    /// transactions. Their subscriptions then use "client-individual".
    bool SettlesDeliveries() const;
    /// A transacted session's consumer handed the message to the
    /// application: its ACK goes out at once inside the open transaction,
    /// which the broker applies at COMMIT and drops at ABORT; the message is
    /// kept for a rollback.
    void HandOverInTransaction(const std::shared_ptr<TKQMessage>& message, const std::string& subscription);
    /// A message handed over in the open transaction, and the subscription it came on.
    struct TTransactionDelivery {
        std::shared_ptr<TKQMessage> Message;
        std::string Subscription;
    };
    /// Rollback and Close of a transacted session, before the ABORT: every
    /// message handed over in the transaction goes back to the broker (a
    /// NACK each, outside the transaction), to be delivered again marked
    /// redelivered. A consumer closed since cannot name its messages any
    /// more (RabbitMQ refuses an ACK or NACK for a subscription it no longer
    /// has): its messages go back once the connection closes. A broker that
    /// takes no NACK for them (ActiveMQ) keeps them dispatched to their
    /// subscriptions: they are returned, oldest first, for RedeliverLocally.
    std::vector<TTransactionDelivery> ReturnTransactionDeliveries();
    /// After the ABORT, once the next transaction is open: the messages the
    /// broker kept go back to their consumers, ahead of what those keep, to
    /// be received again marked redelivered and acknowledged in the new
    /// transaction. A consumer closed since gets nothing (the broker takes
    /// its messages back with the subscription), nor do messages of a
    /// connection lost since (the broker delivers them again itself).
    void RedeliverLocally(const std::vector<TTransactionDelivery>& deliveries);
    /// Commit and a loss: the broker has settled them (COMMIT), or takes them
    /// back itself (the connection ended).
    void ForgetTransactionDeliveries();

    /// The mode the session was made with.
    TAcknowledgementMode GetAcknowledgeMode() const { return acknowledgementMode_; }
    /// Whether the session runs transactions.
    bool GetTransacted() const { return transacted_; }
    /// Whether the session is started.
    bool GetStarted() const { return started_.load(); }
    /// Whether the session is closed.
    bool GetClosed() const { return closed_.load(); }
    /// The id of the open transaction; empty when there is none.
    std::string GetTransactionID() const { return transaction_.GetTransactionID(); }
    /// The session's consumers.
    const std::shared_ptr<IConsumerList>& GetConsumerList() const { return consumers_; }
    /// The number of open producers.
    int32_t GetProducerCount() const { return producers_.Count(); }

    /// The connection, which must still exist ("Connection is closed." otherwise).
    std::shared_ptr<TKQAbstractConnection> LockConnection() const;
    /// The connection's transport, which outlives the connection's own
    /// destruction long enough for its sessions to close; "Connection is
    /// closed." once it is gone.
    std::shared_ptr<TKQAbstractTransport> LockTransport() const;
    /// The transport when it still exists, else nullptr.
    std::shared_ptr<TKQAbstractTransport> FindTransport() const { return transport_.lock(); }
    /// The connection when it still exists, else nullptr.
    std::shared_ptr<TKQAbstractConnection> FindConnection() const { return connection_.lock(); }
    /// This session as the interface the application holds.
    std::shared_ptr<ISession> AsSession();

protected:
    /// Links the session to its connection and that connection's transport.
    TKQAbstractSession(const std::shared_ptr<TKQAbstractConnection>& connection, bool transacted,
                       TAcknowledgementMode mode);

    /// Raises "The session is closed" when closed.
    void CheckNotClosed() const;
public:
    /// Subscribes a consumer with the session's acknowledgement mode; options
    /// after a "?" in the destination text become SUBSCRIBE headers. While
    /// the connection recovers it waits for that first (the receipt time-out).
    ///
    /// Every subscription has a prefetch bound, sent as RabbitMQ's
    /// "prefetch-count" (ActiveMQ's rules: "activemq.prefetchSize", unless
    /// the destination gives that option itself): the most messages the
    /// broker sends it that are not yet acknowledged.
    /// What the application has not taken stays at the broker beyond it, so
    /// a consumer nobody reads (a stopped connection, a listener not yet
    /// set, another consumer's synchronous receive) keeps at most that many.
    /// A "prefetch-count" option of the destination wins; otherwise the
    /// broker URL's "subscribe.prefetch-count" applies, else
    /// DefaultPrefetchCount. 0 asks for no bound (none is sent). A value
    /// that is not a whole number from 0 to 65535 raises
    /// EConfigurationException and subscribes nothing. brokerAcknowledges
    /// subscribes with "ack" "auto" whatever the session's mode (a browse,
    /// whose messages stay on the queue).
    void SubscribeConsumer(const std::string& stompDestination, const std::string& consumerID,
                           const std::string& selector, bool noLocal, bool brokerAcknowledges = false);

protected:
    /// Closes the consumers (last first), detaches the producers (last
    /// first) and leaves the connection, also on failure; the connection's
    /// receive thread then runs on only if another session still listens.
    void CloseResources();
    /// Marks the session closed.
    void MarkClosed() { closed_.store(true); }
    /// Takes what is left in the consumer list out of the connection's
    /// routing table (a closed session gets no message), and empties the
    /// list when clear is set.
    void UnrouteConsumers(bool clear);
    /// How long a send, commit or rollback waits for a recovering
    /// connection: the send time-out when above 0, else the receipt time-out
    /// of sends ("send.receipt.timeout", 5000 ms when absent).
    static int32_t SendWaitLimit(const TKQAbstractTransport& transport, int32_t sendTimeoutMs = 0);

private:
    // A stamped copy of the message for the destination.
    std::shared_ptr<TKQMessage> StampCopy(const IDestinationPtr& destination, const IMessagePtr& message,
                                          TDeliveryMode deliveryMode, uint8_t priority, uint32_t timeToLiveMs);
    TAcknowledgementMode acknowledgementMode_;
    bool transacted_;
    std::weak_ptr<TKQAbstractConnection> connection_;
    std::weak_ptr<TKQAbstractTransport> transport_;
    std::shared_ptr<IConsumerList> consumers_;
    TKQThreadSafeList<IMessageProducerPtr> producers_;
    TKQTransactionContext transaction_;
    std::atomic<bool> started_{false};
    std::atomic<bool> closed_{false};
    // The messages handed over in the open transaction, oldest first.
    mutable std::mutex transactionDeliveriesLock_;
    std::vector<TTransactionDelivery> transactionDeliveries_;  // under transactionDeliveriesLock_
    // The open transaction has sends in it, and the broker rolled one back.
    std::atomic<bool> transactionUsed_{false};
    std::atomic<bool> transactionLost_{false};
};

}  // namespace ostrel
