#pragma once
// TKQMQTransportRabbitMQ: the transport, with RabbitMQ's rules unless the
// broker is another (see TKQBrokerRules: picked before each CONNECT from the
// "broker" option and, for "auto", once CONNECTED names the server).
// With RabbitMQ's, destinations map to RabbitMQ's STOMP destinations
// (/queue/, /amq/queue/, /topic/, /exchange/, /temp-queue/, /reply-queue/)
// and back; message fields travel as headers and every other received header
// becomes a string property; temporary-queue consumers never unsubscribe and
// durable subscriptions are removed with RabbitMQ's "persistent" UNSUBSCRIBE.
// Threads: as TKQAbstractTransport.
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <ostrel/messaging/KQAbstractTransport.h>
#include <ostrel/messaging/KQBrokerRules.h>

namespace ostrel {

class TKQMessage;

// Received headers that fill message fields and so do not become properties.
inline constexpr std::array<std::string_view, 11> StandardMessageHeaders = {
    "message-id",     "correlation-id", "expires",   "persistent", "priority",   "destination",
    "content-length", "reply-to",       "timestamp", "type",       "redelivered"};

class TKQMQTransportRabbitMQ : public TKQAbstractTransport {
public:
    // Stream subscriptions always wait for their receipts (see the constructor).
    TKQMQTransportRabbitMQ();
    /// Ends the receive thread before any part of this object goes.
    ~TKQMQTransportRabbitMQ() override;

    void HandleMessageFrame(const std::shared_ptr<IStompFrame>& frame) override;
    void UnsubscribeDurable(const std::string& destination, const std::string& subscriptionName) override;
    void Unsubscribe(const std::string& subscriptionId) override;

    TDateTime ExpirationOf(const IStompFrame& frame) const override;
    void MessageToFrame(const IMessage& message, IStompFrame& frame, TStompVersion level) const override;
    bool IsReservedPropertyName(const std::string& name) const override;
    void CheckPropertyName(const std::string& name) const override;
    bool IsStandardHeader(const std::string& name) const override;
    IDestinationPtr CreateDestinationFromStompName(const std::string& text) const override;
    std::string GetDestinationName(const IDestinationPtr& destination) const override;
    // One of this connection's temporary queues that the broker subscribes
    // itself (RabbitMQ's) goes to the queue the broker made for it, learned
    // from the first message that arrived on it; before that
    // EIllegalStateException, as RabbitMQ takes no SEND to "/temp-queue/".
    std::string GetSendDestinationName(const IDestinationPtr& destination) const override;

    // The rules of the broker of the current (or last) session; RabbitMQ's
    // before the first. Any thread.
    const TKQBrokerRules& GetBrokerRules() const { return *rules_.load(std::memory_order_acquire); }
    // As the broker's rules say.
    bool SubscribesTemporaryQueues() const override { return GetBrokerRules().SubscribesTemporaryQueues(); }
    bool GivesBackByNack() const override { return GetBrokerRules().GivesBackByNack(); }
    std::string DurableSubscriptionOptions(const std::string& subscriptionName) const override {
        return GetBrokerRules().DurableSubscriptionOptions(subscriptionName);
    }
    bool RemovesDurableSubscriptionsWhileInactive() const override {
        return GetBrokerRules().RemovesDurableSubscriptionsWhileInactive();
    }
    bool HasSelectors() const override { return GetBrokerRules().HasSelectors(); }
    bool HasTemporaryTopics() const override { return GetBrokerRules().HasTemporaryTopics(); }
    bool HasQueueBrowsers() const override { return GetBrokerRules().HasQueueBrowsers(); }
    std::string BrokerName() const override { return GetBrokerRules().Name(); }
    std::string NoLocalOption() const override { return GetBrokerRules().NoLocalOption(); }
    std::string_view PrefetchHeader() const override { return GetBrokerRules().PrefetchHeader(); }
    bool SendsTextWithContentLength() const override { return GetBrokerRules().SendsTextWithContentLength(); }
    void CheckDurableRemoval(const std::string& subscriptionName) const override;

    // Fills a received message's fields and properties from the frame's
    // headers; a repeated header counts with its first occurrence.
    void FrameToMessage(TKQMessage& message, const IStompFrame& frame) const;

protected:
    // The message of a MESSAGE frame's kind, with its body; raises for a
    // "transformation" that is neither of the connection's ids. takesText:
    // a text message whose text is the frame's body as it stands, left for
    // the caller to move in.
    std::shared_ptr<TKQMessage> MessageOfFrame(const IStompFrame& frame, const std::string& subscription,
                                               bool& takesText);

    // RabbitMQ escapes header text at every level, 1.0 included; ActiveMQ
    // not at 1.0.
    bool BrokerEscapesHeadersAtStomp10() const override;
    void SelectBrokerRules(const IStompFrame* connected) override;
    // A delivery that was on its way to a subscription this connection had
    // just closed: RabbitMQ tells it with an ERROR ("Subscription not
    // found", "There is no current subscription with tag 'T_ID'.") and
    // carries on; the message stays the broker's, unacknowledged.
    bool IsErrorNotice(const IStompFrame& error) const override;

protected:
    // Whether the STOMP name is one of the connection's temporary queues
    // that the broker subscribes itself (see TKQBrokerRules).
    bool IsSelfSubscribedTemporary(const std::string& stompName) const;
    // The broker's temporary queues end with the connection: their names are forgotten.
    void ConnectionLost(const std::exception_ptr& reason) override;

private:
    // The option's rules while the "broker" option forces one; null for auto.
    std::atomic<const TKQBrokerRules*> forcedRules_{nullptr};
    std::atomic<const TKQBrokerRules*> rules_{&RabbitMQRules()};

    // The STOMP name of one of this connection's self-subscribed temporary
    // queues to the queue the broker made for it ("/temp-queue/NAME" to
    // RabbitMQ's "/reply-queue/..."); written by the thread that reads frames.
    mutable std::mutex temporaryQueuesLock_;
    std::map<std::string, std::string> temporaryQueues_;
};

}  // namespace ostrel
