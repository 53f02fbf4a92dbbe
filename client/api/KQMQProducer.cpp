#include <ostrel/api/KQMQProducer.h>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

TKQMQProducer::TKQMQProducer(ISessionPtr session)
    : session_(std::move(session)),
      producer_(session_->CreateProducer(nullptr)),
      properties_(std::make_shared<TPrimitiveMap>()) {}

std::shared_ptr<TKQMQProducer> TKQMQProducer::Create(ISessionPtr session) {
    Assert(session != nullptr);
    return std::shared_ptr<TKQMQProducer>(new TKQMQProducer(std::move(session)));
}

std::shared_ptr<IMQProducer> TKQMQProducer::SetDeliveryMode(TDeliveryMode mode) {
    producer_->SetDeliveryMode(mode);
    return shared_from_this();
}

std::shared_ptr<IMQProducer> TKQMQProducer::SetPriority(int32_t priority) {
    producer_->SetPriority(priority);
    return shared_from_this();
}

std::shared_ptr<IMQProducer> TKQMQProducer::SetTimeToLive(int32_t ms) {
    producer_->SetTimeToLive(ms);
    return shared_from_this();
}

void TKQMQProducer::ApplyAndSend(const IMessagePtr& message, const IDestinationPtr& destination) {
    for (const std::string& name : properties_->GetNames())
        message->SetStringProperty(name, properties_->GetString(name));
    if (!correlationID_.empty()) message->SetJMSCorrelationID(correlationID_);
    if (!messageType_.empty()) message->SetJMSType(messageType_);
    if (replyTo_) message->SetJMSReplyTo(replyTo_);
    if (async_)
        producer_->Send(destination, message, async_);
    else
        producer_->Send(destination, message);
}

std::shared_ptr<IMQProducer> TKQMQProducer::SetAsync(ICompletionListenerPtr listener) {
    async_ = std::move(listener);
    return shared_from_this();
}

std::shared_ptr<IMQProducer> TKQMQProducer::Send(const IDestinationPtr& destination, const std::string& text) {
    ApplyAndSend(session_->CreateTextMessage(text), destination);
    return shared_from_this();
}

std::shared_ptr<IMQProducer> TKQMQProducer::Send(const IDestinationPtr& destination, const IMessagePtr& message) {
    ApplyAndSend(message, destination);
    return shared_from_this();
}

}  // namespace ostrel
