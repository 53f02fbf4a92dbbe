#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include <ostrel/messaging/KQMQInterfaces.h>

namespace ostrel {

class TKQAbstractSession;

/// The sending defaults of a producer (delivery mode, priority, time to
/// live); TKQMessageProducer adds the rest. Ownership and threads as
/// TKQMessageProducer.
class TKQMessageProducerSupport : public virtual IMessageProducer {
public:
    void SetDeliveryMode(TDeliveryMode mode) override;
    void SetPriority(int32_t priority) override;
    void SetTimeToLive(int32_t ms) override;
    TDeliveryMode GetDeliveryMode() const override;
    int32_t GetPriority() const override;
    int32_t GetTimeToLive() const override;

protected:
    /// Links the producer to its session without counting it.
    explicit TKQMessageProducerSupport(const std::shared_ptr<TKQAbstractSession>& session);

    /// Raises EIllegalStateException "The producer is closed" when closed.
    virtual void CheckNotClosed() const = 0;
    /// The session, when it still exists.
    std::shared_ptr<TKQAbstractSession> FindSession() const { return session_.lock(); }

private:
    std::weak_ptr<TKQAbstractSession> session_;
    int32_t timeToLive_ = 0;
    int32_t priority_ = 0;
    TDeliveryMode deliveryMode_ = TDeliveryMode::NonPersistent;
};

/// A message producer (see IMessageProducer): an optional destination of its
/// own, the connection's message transformer and send time-out, and every
/// message handed to its session, which copies, stamps and sends it.
///
/// Made only by the session (ISession::CreateProducer), which keeps it in its
/// producer list; the producer links back to the session without counting it,
/// so a producer the application keeps after its session is gone behaves as
/// closed.
///
/// Threads: no lock of its own; use a producer from one thread at a time. The
/// SEND frame is written on the calling thread.
class TKQMessageProducer final : public TKQMessageProducerSupport,
                                 public std::enable_shared_from_this<TKQMessageProducer>,
                                 public virtual IDetachable {
public:
    /// Makes the producer and adds it to the session.
    static std::shared_ptr<TKQMessageProducer> Create(const std::shared_ptr<TKQAbstractSession>& session,
                                                      int32_t sendTimeoutMs, IDestinationPtr destination);

    /// Waits for the completions of the producer's asynchronous sends (each
    /// within its time-out), then leaves the session's list and marks the
    /// producer closed.
    void Detach() override;
    void Close() override;
    void Send(const IMessagePtr& message) override;
    void Send(const IDestinationPtr& destination, const IMessagePtr& message) override;
    void Send(const IMessagePtr& message, TDeliveryMode mode, int32_t priority, int32_t timeToLive) override;
    void Send(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode, int32_t priority,
              int32_t timeToLive) override;
    void Send(const IMessagePtr& message, ICompletionListenerPtr listener) override;
    void Send(const IDestinationPtr& destination, const IMessagePtr& message, ICompletionListenerPtr listener) override;
    void Send(const IMessagePtr& message, TDeliveryMode mode, int32_t priority, int32_t timeToLive,
              ICompletionListenerPtr listener) override;
    void Send(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode, int32_t priority,
              int32_t timeToLive, ICompletionListenerPtr listener) override;

    /// The producer's own destination, nullptr when it has none.
    IDestinationPtr GetDestination() const;
    /// The send time-out in milliseconds taken from the connection; -1 leaves the socket's own.
    int32_t GetSendTimeout() const { return sendTimeout_; }
    /// Whether the producer is closed.
    bool GetClosed() const { return closed_.load(); }

protected:
    void CheckNotClosed() const override;

private:
    // The producer's delivery mode, priority and time to live, then SendWith.
    void SendWithDefaults(const IDestinationPtr& destination, const IMessagePtr& message,
                          ICompletionListenerPtr listener);
    // The send of every form; listener nullptr for a synchronous one.
    void SendWith(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode, int32_t priority,
                  int32_t timeToLive, ICompletionListenerPtr listener);

    TKQMessageProducer(const std::shared_ptr<TKQAbstractSession>& session, int32_t sendTimeoutMs,
                       IDestinationPtr destination);

    IDestinationPtr destination_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<IMessageTransformer> messageTransformer_;
    int32_t sendTimeout_;
};

}  // namespace ostrel
