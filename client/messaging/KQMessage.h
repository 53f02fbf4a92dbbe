#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/messaging/KQPrimitiveMap.h>

namespace ostrel {

class TKQStompClient;

/// The base of every message kind. It carries the standard fields, the text
/// properties and, for a received message, the subscription it came on and a
/// link to the STOMP client that acknowledges it.
///
/// Made by a session or context for sending, or by the library for a received
/// frame; held through std::shared_ptr. The client belongs to the connection,
/// and user code may keep a message after its connection is gone: the link is
/// a std::weak_ptr, and Acknowledge or Nack on a message whose client no
/// longer exists raises EIllegalStateException instead of touching freed
/// memory.
///
/// Not thread-safe: a message is filled on one thread and handed on.
class OSTREL_EXPORT TKQMessage : public virtual IMessageSubscription,
                                 public virtual IMessageTransaction,
                                 public virtual IMessageNackHeaders,
                                 public virtual IMessage {
public:
    /// The lowest and highest priority a message can have.
    ///@{
    static constexpr int32_t MinPriority = 0;
    static constexpr int32_t MaxPriority = 255;
    ///@}

    /// A message tied to the STOMP client that acknowledges it.
    explicit TKQMessage(std::weak_ptr<TKQStompClient> client);
    /// A received message: also the subscription it came on.
    TKQMessage(std::weak_ptr<TKQStompClient> client, std::string subscriptionId);
    /// A received message: also the subscription it came on and its body octets.
    TKQMessage(std::weak_ptr<TKQStompClient> client, std::string subscriptionId, TBytes bodyBytes);

    /// A copy of the same kind: fields, properties, body and, for a
    /// received message, what names it in an ACK or NACK.
    virtual std::shared_ptr<TKQMessage> Duplicate() const { return std::make_shared<TKQMessage>(*this); }

    std::string GetSubscriptionID() const override { return subscriptionId_; }
    /// The subscription it came on, read in place.
    const std::string& SubscriptionIdRef() const { return subscriptionId_; }

    void SetTransactionID(const std::string& id) override { transactionId_ = id; }
    std::string GetTransactionID() const override { return transactionId_; }

    void SetNackHeaders(const std::vector<std::string>& headers) override { nackHeaders_ = headers; }

    void SetJMSMessageID(const std::string& id) override { messageId_ = id; }
    std::string GetJMSMessageID() const override { return messageId_; }
    void SetJMSDestination(IDestinationPtr destination) override { destination_ = std::move(destination); }
    IDestinationPtr GetJMSDestination() const override { return destination_; }
    void SetJMSReplyTo(IDestinationPtr destination) override { replyTo_ = std::move(destination); }
    IDestinationPtr GetJMSReplyTo() const override { return replyTo_; }
    void SetJMSPriority(int32_t priority) override;
    int32_t GetJMSPriority() const override { return priority_; }
    void SetJMSDeliveryMode(TDeliveryMode mode) override { deliveryMode_ = mode; }
    TDeliveryMode GetJMSDeliveryMode() const override { return deliveryMode_; }
    void SetJMSRedelivered(bool value) override { redelivered_ = value; }
    bool GetJMSRedelivered() const override { return redelivered_; }
    void SetJMSExpiration(TDateTime value) override { expiration_ = value; }
    TDateTime GetJMSExpiration() const override { return expiration_; }
    void SetJMSCorrelationID(const std::string& id) override { correlationId_ = id; }
    std::string GetJMSCorrelationID() const override { return correlationId_; }
    std::string GetJMSType() const override { return type_; }
    void SetJMSType(const std::string& type) override { type_ = type; }
    void SetJMSTimestamp(TDateTime value) override { timestamp_ = value; }
    TDateTime GetJMSTimestamp() const override { return timestamp_; }

    PMStrings GetPropertyNames() const override { return properties_.GetNames(); }
    bool GetBooleanProperty(const std::string& name) const override { return properties_.GetBoolean(name); }
    void SetBooleanProperty(const std::string& name, bool value) override { properties_.SetBoolean(name, value); }
    int32_t GetIntProperty(const std::string& name) const override { return properties_.GetInt(name); }
    void SetIntProperty(const std::string& name, int32_t value) override { properties_.SetInt(name, value); }
    std::string GetStringProperty(const std::string& name) const override { return properties_.GetString(name); }
    void SetStringProperty(const std::string& name, const std::string& value) override {
        properties_.SetString(name, value);
    }

    /// Send an ACK or NACK frame, except for a message that an automatically
    /// acknowledged or transacted session delivered: the session settles
    /// those itself, and both do nothing.
    ///@{
    void Acknowledge() override;
    void Nack() override;
    ///@}

    /// The session, not the application, settles this received message
    /// (automatic acknowledgement and transactions).
    ///@{
    void SetSettledBySession(bool value) { settledBySession_ = value; }
    bool GetSettledBySession() const { return settledBySession_; }
    ///@}
    /// The session's own ACK (accept) or NACK (the broker delivers it again)
    /// of this received message, in the transaction when one is given.
    /// Nothing is sent, and false returned, when the broker has taken the
    /// message back already (its connection is gone or was lost since), when
    /// it carries no id to name it, or for a NACK below STOMP 1.1.
    /// nackHeaders: name=value items the NACK carries besides.
    bool Settle(bool accept, const std::string& transaction, const std::vector<std::string>& nackHeaders = {});

    /// Whether a property of this name was set (an empty value counts).
    bool PropertyExists(const std::string& name) const { return properties_.ItemExists(name); }
    /// The properties as name/value items, in the order of GetPropertyNames.
    const TPrimitiveMapItems& GetPropertyItems() const { return properties_.GetItems(); }
    /// Room for count more properties (a received frame's headers).
    void ReserveProperties(size_t count) { properties_.Reserve(count); }

    /// The time to live the session gives a copy it sends, in milliseconds; 0
    /// when the message carries only its expiration. It travels as given, while
    /// an expiration alone travels as the time left until then.
    ///@{
    void SetTimeToLive(uint32_t ms) { timeToLive_ = ms; }
    uint32_t GetTimeToLive() const { return timeToLive_; }
    ///@}
    /// Whether the library made this message from a received frame: its
    /// properties then hold the headers of that delivery too. generation is
    /// the client's session count when it arrived (TKQStompClient::GetGeneration).
    ///@{
    void MarkReceived(uint64_t generation) {
        received_ = true;
        generation_ = generation;
    }
    bool IsReceived() const { return received_; }
    uint64_t GetGeneration() const { return generation_; }
    ///@}
    /// Why a received message cannot be handed to the application (a
    /// "transformation" the connection does not know, a header it cannot
    /// read); empty for every other message. Such a message still reaches its
    /// consumer, which raises the reason from Receive or tells the exception
    /// listener instead of calling its message listener.
    ///@{
    void MarkUndeliverable(std::string reason) { undeliverableReason_ = std::move(reason); }
    const std::string& GetUndeliverableReason() const { return undeliverableReason_; }
    ///@}
    /// Moves the body out into body and returns true, leaving the message
    /// without one; false (body untouched) for a kind that keeps its body
    /// elsewhere. For a message that is not used again, such as the copy a
    /// send makes, so that its frame need not copy the body once more.
    virtual bool TakeBody(TBytes& /*body*/) { return false; }

protected:
    /// The body octets of the bytes, map and object kinds; unused by text messages.
    ///@{
    const TBytes& BodyBytes() const { return bodyBytes_; }
    void SetBodyBytesField(TBytes bytes) { bodyBytes_ = std::move(bytes); }
    TBytes ReleaseBodyBytesField() { return std::exchange(bodyBytes_, TBytes()); }
    ///@}

private:
    // The client, or EIllegalStateException when it is gone.
    std::shared_ptr<TKQStompClient> LockClient() const;
    // The same, or EIllegalStateException when the message came on a session
    // with the broker that has ended since.
    std::shared_ptr<TKQStompClient> LockClientOfThisSession() const;
    // The id that ACK and NACK name at the client's protocol level.
    const std::string& AckId(const TKQStompClient& client) const;

    std::string messageId_;
    std::string correlationId_;
    TDateTime expiration_ = 0;
    TDeliveryMode deliveryMode_ = TDeliveryMode::NonPersistent;
    int32_t priority_ = 0;
    IDestinationPtr replyTo_;
    IDestinationPtr destination_;
    TDateTime timestamp_ = 0;
    bool redelivered_ = false;
    std::string type_;
    std::string subscriptionId_;
    std::string transactionId_;
    TBytes bodyBytes_;
    std::weak_ptr<TKQStompClient> client_;
    std::vector<std::string> nackHeaders_;
    TPrimitiveMap properties_;
    uint32_t timeToLive_ = 0;
    bool received_ = false;
    uint64_t generation_ = 0;
    bool settledBySession_ = false;
    std::string undeliverableReason_;
};

}  // namespace ostrel
