#pragma once
#include <memory>
#include <string>

#include <ostrel/api/KQAbstractSession.h>
#include <ostrel/messaging/KQDestination.h>

namespace ostrel {

class TKQMessageConsumer;

/// The session applications use (ISession), following the connection's
/// broker rules: with RabbitMQ's, message selectors and no-local are refused
/// for ordinary consumers, temporary queues only with automatic
/// acknowledgement, temporary topics and browsers not at all; with
/// ActiveMQ's all of them work. Consumer ids are unique within a session.
/// Made by IConnection::CreateSession. Thread rules and ownership: see
/// TKQAbstractSession.
class TKQSession final : public TKQAbstractSession, public virtual ISession {
public:
    /// Starts the new session at once when the connection is started, so a
    /// transacted session begins its transaction. The connection adds it to
    /// its list.
    static std::shared_ptr<TKQSession> Create(const std::shared_ptr<TKQAbstractConnection>& connection, bool transacted,
                                              TAcknowledgementMode mode);

    /// The expiration of the copy is the time to live itself, as a moment
    /// after 1970-01-01, so that the "expiration" header carries it.
    void ApplyTimeToLive(TKQMessage& message, uint32_t timeToLiveMs) override;
    /// Refuses a consumer whose id is already in the session
    /// (EDuplicateConsumerIDException).
    void AddConsumer(const IMessageConsumerPtr& consumer) override;

    TAcknowledgementMode GetAcknowledgeMode() const override { return TKQAbstractSession::GetAcknowledgeMode(); }
    bool GetTransacted() const override { return TKQAbstractSession::GetTransacted(); }
    /// Does nothing unless the session is started; rolls a transaction back.
    void Close() override;
    void Commit() override;
    std::shared_ptr<IBytesMessage> CreateBytesMessage() override;
    IMessageConsumerPtr CreateConsumer(const IDestinationPtr& destination) override;
    IMessageConsumerPtr CreateConsumer(const IDestinationPtr& destination, const std::string& messageSelector) override;
    IMessageConsumerPtr CreateConsumer(const IDestinationPtr& destination, const std::string& messageSelector,
                                       bool noLocal) override;
    std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                              const std::string& name) override;
    std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                              const std::string& name,
                                                              const std::string& messageSelector,
                                                              bool noLocal) override;
    IMessagePtr CreateMessage() override;
    IMessageProducerPtr CreateProducer(const IDestinationPtr& destination) override;
    std::shared_ptr<IQueue> CreateQueue(const std::string& queueName) override;
    std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() override;
    std::shared_ptr<ITemporaryTopic> CreateTemporaryTopic() override;
    std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue) override;
    std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue,
                                                 const std::string& messageSelector) override;
    /// For a browser: a consumer of a new browse of the queue, subscribed
    /// with "browser" "true", its messages acknowledged by the broker.
    IMessageConsumerPtr StartBrowse(const std::shared_ptr<IQueue>& queue, const std::string& messageSelector);
    std::shared_ptr<IObjectMessage> CreateObjectMessage() override;
    std::shared_ptr<IObjectMessage> CreateObjectMessage(TMessageObject object) override;
    std::shared_ptr<ITextMessage> CreateTextMessage() override;
    std::shared_ptr<IMapMessage> CreateMapMessage() override;
    std::shared_ptr<ITextMessage> CreateTextMessage(const std::string& text) override;
    std::shared_ptr<ITopic> CreateTopic(const std::string& topicName) override;
    void Rollback() override;
    void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) override;

private:
    using TKQAbstractSession::TKQAbstractSession;

    // "tmp-" and the connection's next temporary queue number.
    std::string NewTemporaryQueueName();
    // Refuses a selector or no-local the broker has no form for; the
    // destination option that asks for no-local.
    static std::string CheckFilters(const TKQAbstractTransport& transport, const std::string& messageSelector,
                                    bool noLocal);
    // What Delete of one of this connection's temporary destinations checks:
    // that no consumer of the connection uses it.
    TKQTemporaryDeletion::TDeleteAction DeleteActionFor(const IDestinationPtr& temporary) const;
    // Subscribes a consumer just made; on failure it leaves the session again.
    void SubscribeOrAbandon(TKQMessageConsumer& consumer, const std::string& stompDestination,
                            const std::string& selector, bool noLocal);
    // A topic's STOMP destination as the named durable subscription names it.
    std::string DurableDestination(std::string stompDestination, const std::string& subscriptionName) const;
    void CheckTransacted() const;
    void CheckMessageTransformer() const;
};

}  // namespace ostrel
