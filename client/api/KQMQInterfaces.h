#pragma once
// The messaging interfaces that library users program against. Objects are
// handed out as std::shared_ptr to these interfaces.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/api/KQPrimitiveMap.h"
#include "client/stomp/KQStompTypes.h"

namespace ostrel {

// A UTC instant in milliseconds since 1970-01-01 00:00; 0 means "not set".
using TDateTime = int64_t;

enum class TDestinationType : uint8_t { Queue = 0, Topic = 1, TemporaryQueue = 2, TemporaryTopic = 3 };

// Where messages are sent to or received from: a type tag and a name, nothing
// else. Immutable in practice; shared freely between threads once made.
class IDestination {
public:
    virtual ~IDestination() = default;
    virtual TDestinationType GetDestinationType() const = 0;
    virtual void SetDestinationType(TDestinationType value) = 0;
};

class IQueue : public virtual IDestination {
public:
    virtual std::string GetQueueName() const = 0;
};

class ITemporaryQueue : public virtual IQueue {
public:
    // Deleting a temporary queue is not implemented; always raises EMQException.
    virtual void Delete() = 0;
};

class ITopic : public virtual IDestination {
public:
    virtual std::string GetTopicName() const = 0;
};

using IDestinationPtr = std::shared_ptr<IDestination>;

enum class TDeliveryMode : uint8_t { NonPersistent = 0, Persistent = 1 };

// One byte, stored as given: a session keeps whatever value it was made with.
enum class TAcknowledgementMode : uint8_t {
    ClientAcknowledge = 0,
    SessionTransacted = 1,
    AutoAcknowledge = 2,
    ClientIndividualAcknowledge = 3
};

// Declared with the session, producer and consumer; the transformer only
// passes them through.
class ISession;
class IMessageProducer;
class IMessageConsumer;

// A message: standard fields, text properties and acknowledgement. Not
// thread-safe: filled on one thread and handed on.
class IMessage {
public:
    virtual ~IMessage() = default;
    virtual void SetJMSMessageID(const std::string& id) = 0;
    virtual std::string GetJMSMessageID() const = 0;
    virtual void SetJMSDestination(IDestinationPtr destination) = 0;
    virtual IDestinationPtr GetJMSDestination() const = 0;
    virtual void SetJMSReplyTo(IDestinationPtr destination) = 0;
    virtual IDestinationPtr GetJMSReplyTo() const = 0;
    // 0..255; anything else raises EIllegalArgumentException and keeps the old value.
    virtual void SetJMSPriority(int32_t priority) = 0;
    virtual int32_t GetJMSPriority() const = 0;
    virtual void SetJMSDeliveryMode(TDeliveryMode mode) = 0;
    virtual TDeliveryMode GetJMSDeliveryMode() const = 0;
    virtual void SetJMSRedelivered(bool value) = 0;
    virtual bool GetJMSRedelivered() const = 0;
    virtual void SetJMSExpiration(TDateTime value) = 0;
    virtual TDateTime GetJMSExpiration() const = 0;
    virtual void SetJMSCorrelationID(const std::string& id) = 0;
    virtual std::string GetJMSCorrelationID() const = 0;
    virtual std::string GetJMSType() const = 0;
    virtual void SetJMSType(const std::string& type) = 0;
    virtual void SetJMSTimestamp(TDateTime value) = 0;
    virtual TDateTime GetJMSTimestamp() const = 0;
    // Property getters never fail: missing or malformed values read as false, 0 or empty.
    virtual PMStrings GetPropertyNames() const = 0;
    virtual bool GetBooleanProperty(const std::string& name) const = 0;
    virtual void SetBooleanProperty(const std::string& name, bool value) = 0;
    virtual int32_t GetIntProperty(const std::string& name) const = 0;
    virtual void SetIntProperty(const std::string& name, int32_t value) = 0;
    virtual std::string GetStringProperty(const std::string& name) const = 0;
    virtual void SetStringProperty(const std::string& name, const std::string& value) = 0;
    // Each call sends one ACK (or NACK) frame on the connection the message came from.
    virtual void Acknowledge() = 0;
    virtual void Nack() = 0;
};

using IMessagePtr = std::shared_ptr<IMessage>;

class ITextMessage : public virtual IMessage {
public:
    virtual void SetText(const std::string& text) = 0;
    virtual std::string GetText() const = 0;
};

class IBytesMessage : public virtual IMessage {
public:
    virtual void SetBytes(const TBytes& bytes) = 0;
    virtual TBytes GetBytes() const = 0;
};

// The serialized body of a map or object message, which a message
// transformer writes before sending and reads after receipt.
class IMessageBodyBytes {
public:
    virtual ~IMessageBodyBytes() = default;
    virtual void SetBodyBytes(const TBytes& bytes) = 0;
    virtual TBytes GetBodyBytes() const = 0;
};

// Entries follow the rules of IPrimitiveMap, except that ItemExists counts an
// entry holding the empty text as absent.
class IMapMessage : public virtual IMessage {
public:
    virtual PMStrings GetMapNames() const = 0;
    virtual bool ItemExists(const std::string& name) const = 0;
    virtual void SetBoolean(const std::string& name, bool value) = 0;
    virtual bool GetBoolean(const std::string& name) const = 0;
    virtual void SetInt(const std::string& name, int32_t value) = 0;
    virtual int32_t GetInt(const std::string& name) const = 0;
    virtual void SetString(const std::string& name, const std::string& value) = 0;
    virtual std::string GetString(const std::string& name) const = 0;
};

// Any application object, shared with the message so that it cannot dangle.
using TMessageObject = std::shared_ptr<void>;

class IObjectMessage : public virtual IMessage {
public:
    // An empty object raises EIllegalArgumentException and keeps the old one.
    virtual void SetObject(TMessageObject object) = 0;
    virtual TMessageObject GetObject() const = 0;
};

// The subscription a received message arrived on.
class IMessageSubscription {
public:
    virtual ~IMessageSubscription() = default;
    virtual std::string GetSubscriptionID() const = 0;
};

// The transaction in which Acknowledge and Nack are sent.
class IMessageTransaction {
public:
    virtual ~IMessageTransaction() = default;
    virtual void SetTransactionID(const std::string& id) = 0;
    virtual std::string GetTransactionID() const = 0;
};

// Extra "name=value" headers for the NACK frame.
class IMessageNackHeaders {
public:
    virtual ~IMessageNackHeaders() = default;
    virtual void SetNackHeaders(const std::vector<std::string>& headers) = 0;
};

// Implemented by applications: turns map and object bodies into body bytes
// and back. Returning nullptr keeps the given message.
class IMessageTransformer {
public:
    virtual ~IMessageTransformer() = default;
    virtual IMessagePtr TransformIncoming(const std::shared_ptr<ISession>& session,
                                          const std::shared_ptr<IMessageConsumer>& consumer,
                                          const IMessagePtr& message) = 0;
    virtual IMessagePtr TransformOutgoing(const std::shared_ptr<ISession>& session,
                                          const std::shared_ptr<IMessageProducer>& producer,
                                          const IMessagePtr& message) = 0;
};

// Implemented by applications: receives the messages of a consumer.
class IMessageListener {
public:
    virtual ~IMessageListener() = default;
    virtual void OnMessage(const IMessagePtr& message) = 0;
};

}  // namespace ostrel
