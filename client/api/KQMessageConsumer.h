#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/core/ThreadSafeList.h>

namespace ostrel {

class TKQAbstractSession;
class TKQAbstractConnection;
class TKQMessage;

/// The subscription id of one consumer, owned by the consumer; an empty text
/// becomes a new GUID text. Immutable: any thread may read it.
class TKQConsumerID {
public:
    /// Keeps the id, or makes a new GUID text when it is empty.
    explicit TKQConsumerID(const std::string& id);
    /// The id, the "id" of the consumer's SUBSCRIBE.
    const std::string& GetID() const { return id_; }

private:
    std::string id_;
};

/// The list a session keeps its consumers in (see IConsumerList); owned by the
/// session. Thread-safe: every operation takes the list's lock. Consumers are
/// also indexed by their id: adding one and finding one by id cost the same
/// however many the list holds, and so does removing the one added last.
class TKQMessageConsumerList final : public virtual IConsumerList {
public:
    int32_t Add(const IMessageConsumerPtr& consumer) override;
    int32_t Remove(const IMessageConsumerPtr& consumer) override;
    bool Contains(const IMessageConsumerPtr& consumer) const override;
    int32_t GetCount() const override;
    void Clear() override;
    IMessageConsumerPtr GetItem(int32_t index) const override;
    IMessageConsumerPtr FindByConsumerID(const std::string& id) const override;
    TConsumerArray GetConsumers() const override;
    bool HasListener() const override;

private:
    // The id a consumer is indexed under; none for a consumer of another library.
    static const std::string* IDOf(const IMessageConsumerPtr& consumer);

    mutable std::mutex lock_;
    std::vector<IMessageConsumerPtr> items_;  // in the order added
    // The consumers with each id, in the order added (more than one only
    // where the session allows duplicate ids).
    std::unordered_map<std::string, std::vector<IMessageConsumerPtr>> byID_;
};

/// The consumer of one subscription (see IMessageConsumer).
///
/// A consumer is made by its session (TKQSession), which subscribes it on the
/// broker and registers it in its list; the consumer links back to the session
/// without counting it, so a consumer the application keeps after its session
/// is gone behaves as closed.
///
/// Threads: the receive operations run on the calling thread and are refused
/// while the connection's receive thread runs. DispatchMessage runs on the
/// thread that read the frame (the receive thread, or the main thread it hands
/// frames to). A message of this consumer's subscription that is read
/// anywhere else (by another consumer's synchronous receive, or while the
/// session is stopped) is kept and delivered later by that same path, in
/// order. The listener and the kept messages are under a small lock so that
/// they may change while frames arrive; the flags are atomic. Everything else
/// is used from one application thread at a time.
///
/// What was handed over. A message is handed over when a receive returns it
/// or when it is given to the listener; until then it is kept (kept_), and
/// the broker counts it delivered but not acknowledged. What the session
/// settles itself (SettlesDeliveries): in automatic acknowledgement the
/// message a listener got is acknowledged once the listener returned, the
/// one a receive returned at the consumer's next receive or its Close
/// (pendingAck_); in a transaction it is acknowledged inside the transaction
/// at once (TKQAbstractSession::HandOverInTransaction). Close returns what
/// was kept and never handed over to the broker (a NACK each, before the
/// UNSUBSCRIBE: RabbitMQ refuses both after it), except for "client"
/// subscriptions, whose NACK would take back every earlier delivery of the
/// connection; those wait, as does whatever arrives after the UNSUBSCRIBE,
/// unacknowledged at the broker until the connection closes. A loss leaves
/// all of it to the broker, which delivers it again.
class TKQMessageConsumer : public std::enable_shared_from_this<TKQMessageConsumer>,
                           public virtual IStoppable,
                           public virtual IStartable,
                           public virtual IMessageDispatcher,
                           public virtual IConsumerIDProvider,
                           public virtual IDetachable,
                           public virtual IMessageConsumer {
public:
    /// Makes the consumer, starts it when the connection is started and adds
    /// it to the session (which refuses a duplicate id). noLocal and name are
    /// not kept: the session has already applied them.
    static std::shared_ptr<TKQMessageConsumer> Create(const std::shared_ptr<TKQAbstractSession>& session,
                                                      std::shared_ptr<IMessageListener> listener, bool noLocal,
                                                      const std::string& selector, const std::string& name,
                                                      const IDestinationPtr& destination,
                                                      const std::string& consumerID);
    ~TKQMessageConsumer() override;

    /// Stops the connection's receive thread, listener or not.
    void Stop() override;
    /// Starts the connection's receive thread when a listener is set.
    void Start() override;
    /// Transforms the message and hands it to the listener.
    void DispatchMessage(const IMessagePtr& message) override;
    /// Keeps a message of this consumer's subscription until its listener or
    /// a synchronous receive takes it. Nothing is dropped: the
    /// subscription's prefetch bound (TKQAbstractSession::SubscribeConsumer)
    /// limits how many wait, in every acknowledgement mode, since every
    /// subscription acknowledges ("client" or "client-individual").
    void Keep(const IMessagePtr& message);
    /// Hands the kept messages to the listener, first kept first, while the
    /// consumer is started, open and has one. For the thread that dispatches
    /// frames to listeners.
    void DeliverKept();
    /// Messages of this consumer that a transaction handed over and rolled
    /// back while the broker keeps them dispatched (see
    /// TKQAbstractSession::RedeliverLocally): copies marked redelivered are
    /// kept again, in their order ahead of what is kept, for the next receive or
    /// the listener (on the thread that dispatches frames). A consumer that
    /// is closing or closed keeps nothing.
    void Redeliver(const std::vector<std::shared_ptr<TKQMessage>>& messages);
    /// How many messages are kept.
    size_t GetKeptCount() const;
    /// Takes a message that no consumer of the connection claims, read by
    /// this consumer's synchronous receive on this thread.
    void TakeUnclaimed(const IMessagePtr& message);
    /// The consumer whose synchronous receive runs on the calling thread, if any.
    static TKQMessageConsumer* SynchronousReceiver();
    /// The subscription a received message came on: read in place from the
    /// library's own messages, otherwise copied into storage.
    static const std::string& SubscriptionOf(const IMessage& message, std::string& storage);
    const TKQConsumerID& GetConsumerID() const override { return *consumerID_; }
    /// Leaves the session's list.
    void Detach() override;
    /// Leaves the session's list and counts as closed, sending nothing: for a
    /// consumer whose subscription failed or was ended another way.
    void Abandon();

    std::shared_ptr<IMessageListener> GetMessageListener() const override;
    void SetMessageListener(std::shared_ptr<IMessageListener> listener) override;
    std::string GetMessageSelector() const override { return messageSelector_; }
    IMessagePtr Receive() override;
    IMessagePtr Receive(int32_t timeoutMs) override;
    IMessagePtr ReceiveNoWait() override;
    void Close() override;

    /// Remembers how the session subscribed the consumer, so that a recovery
    /// can subscribe it again the same way.
    void RememberSubscription(const std::string& stompDestination, const std::string& selector, bool noLocal);
    /// Says how the subscription is made, before it is: by the broker itself
    /// (a temporary queue on RabbitMQ, the default for temporary
    /// destinations) or by the library, and whether the broker settles what
    /// arrives on it (nothing acknowledged, nothing given back).
    void SetSubscribedByBroker(bool subscribedByBroker, bool brokerSettles);
    /// Once a recovered connection runs its session generation: drops the
    /// kept messages of the lost session that the broker delivers again
    /// (those awaiting an acknowledgement, a stream's after the last one
    /// handed to the application), remembers what was handed over so that
    /// its coming again is marked redelivered, then subscribes again with
    /// the same id and options, a stream at the offset after the last
    /// message handed to the application. A closed consumer, or one the
    /// session never subscribed (a temporary queue's), is left alone.
    void Resubscribe(uint64_t generation);
    /// The destination text a recovery subscribes with: the remembered one, a
    /// stream's with its "x-stream-offset" moved on; empty when the consumer
    /// was never subscribed.
    std::string ResumeDestination() const;

    /// The destination the consumer reads.
    IDestinationPtr GetDestination() const { return destination_; }
    /// Whether the consumer is started.
    bool GetStarted() const { return started_.load(); }
    /// Whether the consumer is closed.
    bool GetClosed() const { return closed_.load(); }

protected:
    /// Keeps the settings; Create registers the new consumer.
    TKQMessageConsumer(const std::shared_ptr<TKQAbstractSession>& session, std::shared_ptr<IMessageListener> listener,
                       const std::string& selector, IDestinationPtr destination, const std::string& consumerID);
    /// Construction steps that need the object to be shared already.
    void Register();

private:
    enum class TReceiveKind { Wait, Within, Poll };

    IMessagePtr ReceiveMessage(TReceiveKind kind, int32_t timeoutMs);
    // Waits while the connection recovers, as the kind of receive allows:
    // false when the receive must return without a message. Raises the
    // recovery's failure.
    bool AwaitRecovery(TKQAbstractConnection& connection, TReceiveKind kind,
                       std::chrono::steady_clock::time_point deadline);
    IMessagePtr TakeKept();
    // One listener call with a message taken from kept_ (counted in
    // dispatching_ by the caller); a message the listener cannot take any
    // more goes back to the front of kept_.
    void Deliver(const IMessagePtr& message);
    // The application has the message now: the session's part of settling it.
    void HandedOver(TKQAbstractSession& session, const IMessagePtr& message);
    // Acknowledges the message handed over last in automatic acknowledgement, if any.
    void SettlePendingAck();
    // Whether the message came on a session whose deliveries the broker
    // makes again on the recovered one: it must not reach the application.
    bool IsStale(const IMessage& message) const;
    // The message goes to the application: a stream's offset and the
    // message's print are recorded, and a message of a recovered connection
    // that was handed over before is marked redelivered.
    void NoteHandedOver(IMessage& message);
    // A recovery starts session generation generation: what was handed over
    // until now is what may come again.
    void RememberHandedOver(uint64_t generation);
    // Starts or stops the connection's receive thread as its listeners need.
    void UpdateReceiveThread() const;
    // Tells the connection whether this consumer counts as listening.
    void NoteListening();
    // The message as the application gets it: through the connection's
    // transformer. A message that cannot be handed over (marked so on
    // arrival, or refused by the transformer) raises why, after GiveBack.
    IMessagePtr TransformIncoming(const std::shared_ptr<TKQAbstractSession>& session, const IMessagePtr& message);
    // An undeliverable message goes back to the broker where it waits for an
    // answer: NACK in client-individual mode and where the session settles
    // deliveries (automatic, transacted), requeued the first time, not
    // again once redelivered (the broker dead-letters or drops it then).
    static void GiveBack(const TKQAbstractSession& session, IMessage& message);
    // Tells the connection's exception listener that a message could not be
    // handed to this consumer's listener, and why.
    void TellUndeliverable(const TKQAbstractSession& session, const IMessage& message,
                           const std::exception_ptr& reason) const;
    void CheckNotClosed() const;
    std::shared_ptr<TKQAbstractSession> LockSession() const;

    mutable std::mutex listenerLock_;
    std::shared_ptr<IMessageListener> messageListener_;
    IDestinationPtr destination_;
    std::unique_ptr<TKQConsumerID> consumerID_;
    std::weak_ptr<TKQAbstractSession> session_;
    std::string messageSelector_;
    std::shared_ptr<IMessageTransformer> messageTransformer_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> started_{false};
    // Its subscription failed or was ended another way: Close sends nothing.
    std::atomic<bool> abandoned_{false};
    // Close has begun: nothing more is handed over.
    std::atomic<bool> closing_{false};
    // A temporary queue's consumer the broker subscribed itself: no
    // subscription of the library's to mark closed.
    std::atomic<bool> temporary_{false};
    // The broker settles what arrives (that temporary queue, or a browse):
    // nothing to acknowledge or give back.
    std::atomic<bool> brokerSettles_{false};
    // Handed over, its acknowledgement not yet sent (automatic acknowledgement).
    std::shared_ptr<TKQMessage> pendingAck_;  // under listenerLock_
    bool subscriptionCheckOff_ = false;
    // Messages of this subscription not yet taken, oldest first.
    std::deque<IMessagePtr> kept_;  // under listenerLock_
    // A message for no consumer, read by this consumer's synchronous receive.
    IMessagePtr unclaimed_;             // only on the receiving thread
    std::recursive_mutex deliverLock_;  // one listener call at a time
    // Listener calls under way, and the thread of the latest.
    std::atomic<int32_t> dispatching_{0};
    std::atomic<std::thread::id> dispatchThread_{};
    // How the session subscribed the consumer; set once, before any recovery.
    std::string subscribedDestination_;
    std::string subscribedSelector_;
    bool subscribedNoLocal_ = false;
    bool subscribed_ = false;
    // The "x-stream-offset" of the last message handed to the application,
    // and of the first one kept since the last subscription; -1 for none.
    std::atomic<int64_t> lastHandedOffset_{-1};
    std::atomic<int64_t> firstKeptOffset_{-1};
    // Messages of earlier session generations are stale for this consumer.
    std::atomic<uint64_t> firstLiveGeneration_{0};
    // Prints of the latest messages handed over, oldest first, and, sorted,
    // of those handed over before the last recovery that have not come again
    // since (on that recovery's generation or later).
    bool rememberHandOvers_ = false;  // set once, when made
    std::mutex handedLock_;
    std::deque<uint64_t> handed_;          // under handedLock_
    std::vector<uint64_t> handedBefore_;   // under handedLock_
    uint64_t handedBeforeGeneration_ = 0;  // under handedLock_
};

/// A durable topic subscriber, made by the session's CreateDurableSubscriber.
/// Ownership and threads as TKQMessageConsumer.
class TKQTopicSubscriber final : public TKQMessageConsumer, public virtual ITopicSubscriber {
public:
    /// Makes the subscriber as TKQMessageConsumer::Create does, without a listener.
    static std::shared_ptr<TKQTopicSubscriber> Create(const std::shared_ptr<TKQAbstractSession>& session, bool noLocal,
                                                      const std::string& selector, const std::string& name,
                                                      const std::shared_ptr<ITopic>& topic,
                                                      const std::string& consumerID);

    /// Raises EIntfCastError when the destination is not a topic.
    std::shared_ptr<ITopic> GetTopic() const override;

private:
    using TKQMessageConsumer::TKQMessageConsumer;
};

}  // namespace ostrel
