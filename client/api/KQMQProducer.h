#pragma once
#include <memory>
#include <string>

#include <ostrel/messaging/KQMQInterfaces.h>

namespace ostrel {

/// The simplified interface's producer. It wraps a message producer without a
/// destination of its own and puts its own properties and header values
/// (correlation id, type, reply-to) onto every message it sends, until they
/// are changed or cleared. The setters of the sending defaults and both Send
/// forms return the producer, so calls chain.
///
/// Made by the context's CreateProducer and held by the application; it holds
/// its session counted. Threads: use from one thread at a time.
class TKQMQProducer final : public std::enable_shared_from_this<TKQMQProducer>, public virtual IMQProducer {
public:
    /// A new producer sending through the session.
    static std::shared_ptr<TKQMQProducer> Create(ISessionPtr session);

    std::shared_ptr<IMQProducer> SetDeliveryMode(TDeliveryMode mode) override;
    std::shared_ptr<IMQProducer> SetPriority(int32_t priority) override;
    std::shared_ptr<IMQProducer> SetTimeToLive(int32_t ms) override;
    TDeliveryMode GetDeliveryMode() const override { return producer_->GetDeliveryMode(); }
    int32_t GetPriority() const override { return producer_->GetPriority(); }
    int32_t GetTimeToLive() const override { return producer_->GetTimeToLive(); }
    void SetJMSCorrelationID(const std::string& id) override { correlationID_ = id; }
    std::string GetJMSCorrelationID() const override { return correlationID_; }
    std::string GetJMSType() const override { return messageType_; }
    void SetJMSType(const std::string& type) override { messageType_ = type; }
    void SetJMSReplyTo(IDestinationPtr destination) override { replyTo_ = std::move(destination); }
    IDestinationPtr GetJMSReplyTo() const override { return replyTo_; }
    void ClearProperties() override { properties_->Clear(); }
    PMStrings GetPropertyNames() const override { return properties_->GetNames(); }
    bool PropertyExists(const std::string& name) const override { return properties_->ItemExists(name); }
    bool GetBooleanProperty(const std::string& name) const override { return properties_->GetBoolean(name); }
    void SetBooleanProperty(const std::string& name, bool value) override { properties_->SetBoolean(name, value); }
    int32_t GetIntProperty(const std::string& name) const override { return properties_->GetInt(name); }
    void SetIntProperty(const std::string& name, int32_t value) override { properties_->SetInt(name, value); }
    std::string GetStringProperty(const std::string& name) const override { return properties_->GetString(name); }
    void SetStringProperty(const std::string& name, const std::string& value) override {
        properties_->SetString(name, value);
    }
    std::shared_ptr<IMQProducer> Send(const IDestinationPtr& destination, const std::string& text) override;
    std::shared_ptr<IMQProducer> Send(const IDestinationPtr& destination, const IMessagePtr& message) override;
    std::shared_ptr<IMQProducer> SetAsync(ICompletionListenerPtr listener) override;
    ICompletionListenerPtr GetAsync() const override { return async_; }

    /// The wrapped message producer.
    const IMessageProducerPtr& GetProducer() const { return producer_; }

private:
    explicit TKQMQProducer(ISessionPtr session);
    // Properties and header values onto the message, then the send.
    void ApplyAndSend(const IMessagePtr& message, const IDestinationPtr& destination);

    ISessionPtr session_;
    IMessageProducerPtr producer_;
    std::shared_ptr<IPrimitiveMap> properties_;
    std::string correlationID_;
    std::string messageType_;
    IDestinationPtr replyTo_;
    ICompletionListenerPtr async_;
};

}  // namespace ostrel
