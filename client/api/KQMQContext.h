#pragma once
#include <memory>
#include <string>

#include <ostrel/core/Statistics.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/transport/KQCommInterfaces.h>

namespace ostrel {

/// The simplified interface's context, one connection with one session.
/// Nearly everything forwards to the connection or the session; the first
/// CreateConsumer or CreateProducer starts (and so connects) the connection.
/// Made by the connection factory's CreateContext.
///
/// Ownership: held by the application; it holds its connection and session
/// counted, and the producers and consumers made from it hold the session.
/// Threads: as the connection and session it forwards to.
class TKQMQContext final : public virtual IFailoverOption,
                           public virtual IMaxLineLength,
                           public virtual IStoppable,
                           public virtual IStartable,
                           public virtual IHeartbeatSupport,
                           public virtual ITransformationSupport,
                           public virtual IConnectionInfo,
                           public virtual IExceptionListenerSupport,
                           public virtual IConnectionStatistics,
                           public virtual IMQContext {
public:
    /// Makes an AutoAcknowledge session on the connection.
    explicit TKQMQContext(IConnectionPtr connection);
    /// Makes a session of that mode on the connection; SessionTransacted makes
    /// a transacted session.
    TKQMQContext(IConnectionPtr connection, TAcknowledgementMode sessionMode);

    bool GetEnableFailoverProtocol() const override;
    void SetEnableFailoverProtocol(bool value) override;
    /// The connection's header line limit (see TKQAbstractConnection).
    ///@{
    int32_t GetMaxLineLength() const override;
    void SetMaxLineLength(int32_t value) override;
    ///@}
    void SendHeartbeat() override;
    void CheckHeartbeat() override;
    bool WaitForHeartbeat(int32_t timeoutMs) override;
    std::shared_ptr<IMessageTransformer> GetMessageTransformer() const override;
    void SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) override;
    void SetMapTransformationID(const std::string& id) override;
    void SetObjectTransformationID(const std::string& id) override;
    bool IsConnected() const override;
    std::string GetSessionID() const override;
    std::string GetServer() const override;
    TStompVersion GetStompVersion() const override;
    /// The listener of the context's connection; may be none.
    std::shared_ptr<IExceptionListener> GetExceptionListener() const override;
    /// Sets the listener of the context's connection; none removes it.
    void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) override;
    /// The statistics of the context's connection.
    TConnectionStatistics GetStatistics() const override;

    void Close() override;
    void Commit() override;
    std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue) override;
    std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue,
                                                 const std::string& messageSelector) override;
    std::shared_ptr<IBytesMessage> CreateBytesMessage() override;
    std::shared_ptr<IMQConsumer> CreateConsumer(const IDestinationPtr& destination) override;
    std::shared_ptr<IMQConsumer> CreateConsumer(const IDestinationPtr& destination,
                                                const std::string& messageSelector) override;
    std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                              const std::string& name) override;
    std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                              const std::string& name,
                                                              const std::string& messageSelector) override;
    std::shared_ptr<IMapMessage> CreateMapMessage() override;
    std::shared_ptr<IObjectMessage> CreateObjectMessage() override;
    std::shared_ptr<IObjectMessage> CreateObjectMessage(TMessageObject object) override;
    std::shared_ptr<IMQProducer> CreateProducer() override;
    std::shared_ptr<IQueue> CreateQueue(const std::string& queueName) override;
    std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() override;
    std::shared_ptr<ITemporaryTopic> CreateTemporaryTopic() override;
    std::shared_ptr<ITextMessage> CreateTextMessage() override;
    std::shared_ptr<ITextMessage> CreateTextMessage(const std::string& text) override;
    std::shared_ptr<ITopic> CreateTopic(const std::string& topicName) override;
    TAcknowledgementMode GetAcknowledgeMode() const override;
    std::string GetClientID() const override;
    bool GetTransacted() const override;
    void Rollback() override;
    void Start() override;
    void Stop() override;
    void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) override;

    /// The context's connection.
    const IConnectionPtr& GetConnection() const { return connection_; }
    /// The context's session.
    const ISessionPtr& GetSession() const { return session_; }

private:
    // The connection's facet; EIntfCastError when it does not offer it.
    template <typename TFacet>
    TFacet& Facet() const;

    IConnectionPtr connection_;
    ISessionPtr session_;
};

}  // namespace ostrel
