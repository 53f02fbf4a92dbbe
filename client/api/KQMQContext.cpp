#include <ostrel/api/KQMQContext.h>

#include <ostrel/api/KQMQConsumer.h>
#include <ostrel/api/KQMQProducer.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kInterfaceNotSupported = "Interface not supported";
}

TKQMQContext::TKQMQContext(IConnectionPtr connection)
    : TKQMQContext(std::move(connection), TAcknowledgementMode::AutoAcknowledge) {}

TKQMQContext::TKQMQContext(IConnectionPtr connection, TAcknowledgementMode sessionMode)
    : connection_(std::move(connection)) {
    Assert(connection_ != nullptr);
    session_ = connection_->CreateSession(sessionMode);
}

template <typename TFacet>
TFacet& TKQMQContext::Facet() const {
    auto* facet = dynamic_cast<TFacet*>(connection_.get());
    if (!facet) throw EIntfCastError(kInterfaceNotSupported);
    return *facet;
}

bool TKQMQContext::GetEnableFailoverProtocol() const { return Facet<IFailoverOption>().GetEnableFailoverProtocol(); }

void TKQMQContext::SetEnableFailoverProtocol(bool value) { Facet<IFailoverOption>().SetEnableFailoverProtocol(value); }

int32_t TKQMQContext::GetMaxLineLength() const { return Facet<IMaxLineLength>().GetMaxLineLength(); }

void TKQMQContext::SetMaxLineLength(int32_t value) { Facet<IMaxLineLength>().SetMaxLineLength(value); }

TConnectionStatistics TKQMQContext::GetStatistics() const { return Facet<IConnectionStatistics>().GetStatistics(); }

void TKQMQContext::SendHeartbeat() { Facet<IHeartbeatSupport>().SendHeartbeat(); }

void TKQMQContext::CheckHeartbeat() { Facet<IHeartbeatSupport>().CheckHeartbeat(); }

bool TKQMQContext::WaitForHeartbeat(int32_t timeoutMs) {
    return Facet<IHeartbeatSupport>().WaitForHeartbeat(timeoutMs);
}

std::shared_ptr<IMessageTransformer> TKQMQContext::GetMessageTransformer() const {
    return Facet<ITransformationSupport>().GetMessageTransformer();
}

void TKQMQContext::SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) {
    Facet<ITransformationSupport>().SetMessageTransformer(std::move(transformer));
}

void TKQMQContext::SetMapTransformationID(const std::string& id) {
    Facet<ITransformationSupport>().SetMapTransformationID(id);
}

void TKQMQContext::SetObjectTransformationID(const std::string& id) {
    Facet<ITransformationSupport>().SetObjectTransformationID(id);
}

bool TKQMQContext::IsConnected() const { return Facet<IConnectionInfo>().IsConnected(); }

std::string TKQMQContext::GetSessionID() const { return Facet<IConnectionInfo>().GetSessionID(); }

std::string TKQMQContext::GetServer() const { return Facet<IConnectionInfo>().GetServer(); }

TStompVersion TKQMQContext::GetStompVersion() const { return Facet<IConnectionInfo>().GetStompVersion(); }

std::shared_ptr<IExceptionListener> TKQMQContext::GetExceptionListener() const {
    return Facet<IExceptionListenerSupport>().GetExceptionListener();
}

void TKQMQContext::SetExceptionListener(std::shared_ptr<IExceptionListener> listener) {
    Facet<IExceptionListenerSupport>().SetExceptionListener(std::move(listener));
}

void TKQMQContext::Close() { connection_->Close(); }

void TKQMQContext::Commit() { session_->Commit(); }

std::shared_ptr<IQueueBrowser> TKQMQContext::CreateBrowser(const std::shared_ptr<IQueue>& queue) {
    return CreateBrowser(queue, std::string());
}

std::shared_ptr<IQueueBrowser> TKQMQContext::CreateBrowser(const std::shared_ptr<IQueue>& queue,
                                                           const std::string& messageSelector) {
    // Only the broker that answered says whether it browses.
    connection_->Start();
    return session_->CreateBrowser(queue, messageSelector);
}

std::shared_ptr<IBytesMessage> TKQMQContext::CreateBytesMessage() { return session_->CreateBytesMessage(); }

std::shared_ptr<IMQConsumer> TKQMQContext::CreateConsumer(const IDestinationPtr& destination) {
    connection_->Start();
    return std::make_shared<TKQMQConsumer>(session_, destination);
}

std::shared_ptr<IMQConsumer> TKQMQContext::CreateConsumer(const IDestinationPtr& destination,
                                                          const std::string& messageSelector) {
    connection_->Start();
    return std::make_shared<TKQMQConsumer>(session_, destination, messageSelector);
}

std::shared_ptr<ITopicSubscriber> TKQMQContext::CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                        const std::string& name) {
    connection_->Start();
    return session_->CreateDurableSubscriber(topic, name);
}

std::shared_ptr<ITopicSubscriber> TKQMQContext::CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                        const std::string& name,
                                                                        const std::string& messageSelector) {
    connection_->Start();
    return session_->CreateDurableSubscriber(topic, name, messageSelector, false);
}

std::shared_ptr<IMapMessage> TKQMQContext::CreateMapMessage() { return session_->CreateMapMessage(); }

std::shared_ptr<IObjectMessage> TKQMQContext::CreateObjectMessage() { return session_->CreateObjectMessage(); }

std::shared_ptr<IObjectMessage> TKQMQContext::CreateObjectMessage(TMessageObject object) {
    return session_->CreateObjectMessage(std::move(object));
}

std::shared_ptr<IMQProducer> TKQMQContext::CreateProducer() {
    connection_->Start();
    return TKQMQProducer::Create(session_);
}

std::shared_ptr<IQueue> TKQMQContext::CreateQueue(const std::string& queueName) {
    return session_->CreateQueue(queueName);
}

std::shared_ptr<ITemporaryQueue> TKQMQContext::CreateTemporaryQueue() { return session_->CreateTemporaryQueue(); }

std::shared_ptr<ITemporaryTopic> TKQMQContext::CreateTemporaryTopic() { return session_->CreateTemporaryTopic(); }

std::shared_ptr<ITextMessage> TKQMQContext::CreateTextMessage() { return session_->CreateTextMessage(); }

std::shared_ptr<ITextMessage> TKQMQContext::CreateTextMessage(const std::string& text) {
    return session_->CreateTextMessage(text);
}

std::shared_ptr<ITopic> TKQMQContext::CreateTopic(const std::string& topicName) {
    return session_->CreateTopic(topicName);
}

TAcknowledgementMode TKQMQContext::GetAcknowledgeMode() const { return session_->GetAcknowledgeMode(); }

std::string TKQMQContext::GetClientID() const { return connection_->GetClientID(); }

bool TKQMQContext::GetTransacted() const { return session_->GetTransacted(); }

void TKQMQContext::Rollback() { session_->Rollback(); }

void TKQMQContext::Start() { connection_->Start(); }

void TKQMQContext::Stop() { connection_->Stop(); }

void TKQMQContext::Unsubscribe(const std::string& topicName, const std::string& subscriptionName) {
    connection_->Start();
    session_->Unsubscribe(topicName, subscriptionName);
}

}  // namespace ostrel
