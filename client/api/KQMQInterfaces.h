#pragma once
// The messaging interfaces that library users program against. Objects are
// handed out as std::shared_ptr to these interfaces.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/api/KQPrimitiveMap.h"
#include "client/core/Exceptions.h"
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

// Implemented by applications: told when a connection ends without being
// closed, because the broker answered with an ERROR frame (the error is an
// EKQStompServerErrorMessage) or because the connection to it was lost. Runs
// once per connection, on the thread that found it: the thread message
// listeners run on, or the thread of a synchronous call that is about to
// raise the error itself. The connection is of no further use; close it.
class IExceptionListener {
public:
    virtual ~IExceptionListener() = default;
    virtual void OnException(const EMQException& error) = 0;
};

class TKQConsumerID;
class IMQContext;

// Lifecycle facets shared by connection, session, consumer and context.
class IStartable {
public:
    virtual ~IStartable() = default;
    virtual void Start() = 0;
};

class IStoppable {
public:
    virtual ~IStoppable() = default;
    virtual void Stop() = 0;
};

// Takes one incoming message on the thread that read its frame.
class IMessageDispatcher {
public:
    virtual ~IMessageDispatcher() = default;
    virtual void DispatchMessage(const IMessagePtr& message) = 0;
};

// Leaves the owner's list without talking to the broker.
class IDetachable {
public:
    virtual ~IDetachable() = default;
    virtual void Detach() = 0;
};

// Connection options; the setters are refused once the connection has started.
class IFailoverOption {
public:
    virtual ~IFailoverOption() = default;
    virtual bool GetEnableFailoverProtocol() const = 0;
    virtual void SetEnableFailoverProtocol(bool value) = 0;
};

// Heart-beats are sent and checked only when the application asks.
class IHeartbeatSupport {
public:
    virtual ~IHeartbeatSupport() = default;
    virtual void SendHeartbeat() = 0;
    // Needs STOMP 1.1 at least.
    virtual void CheckHeartbeat() = 0;
    virtual bool WaitForHeartbeat(int32_t timeoutMs) = 0;
};

class ITransformationSupport {
public:
    virtual ~ITransformationSupport() = default;
    virtual std::shared_ptr<IMessageTransformer> GetMessageTransformer() const = 0;
    // Producers and consumers take the transformer when they are made.
    virtual void SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) = 0;
    // The "transformation" header values of map and object messages; the two must differ.
    virtual void SetMapTransformationID(const std::string& id) = 0;
    virtual void SetObjectTransformationID(const std::string& id) = 0;
};

// The exception listener of a connection; offered by connections and contexts.
class IExceptionListenerSupport {
public:
    virtual ~IExceptionListenerSupport() = default;
    virtual std::shared_ptr<IExceptionListener> GetExceptionListener() const = 0;
    virtual void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) = 0;
};

// What the broker said in its CONNECTED frame.
class IConnectionInfo {
public:
    virtual ~IConnectionInfo() = default;
    virtual bool IsConnected() const = 0;
    virtual std::string GetSessionID() const = 0;
    virtual std::string GetServer() const = 0;
    // 1 = STOMP 1.0, 2 = 1.1, 3 = 1.2.
    virtual TStompVersion GetStompVersion() const = 0;
};

// Queue browsing is not offered by the broker; no object of this type is made.
class IQueueBrowser {
public:
    virtual ~IQueueBrowser() = default;
};

// One STOMP connection to the broker. Connects on the first Start.
class IConnection {
public:
    virtual ~IConnection() = default;
    virtual std::string GetClientID() const = 0;
    // Once per connection, before Close.
    virtual void SetClientID(const std::string& id) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Never raises.
    virtual void Close() = 0;
    virtual std::shared_ptr<ISession> CreateSession(bool transacted, TAcknowledgementMode mode) = 0;
    // Transacted exactly when the mode is SessionTransacted.
    virtual std::shared_ptr<ISession> CreateSession(TAcknowledgementMode mode) = 0;
};

using IConnectionPtr = std::shared_ptr<IConnection>;

class ITopicSubscriber;

// The unit of work inside a connection: makes messages, destinations,
// producers and consumers, and runs the transaction of a transacted session.
class ISession {
public:
    virtual ~ISession() = default;
    virtual TAcknowledgementMode GetAcknowledgeMode() const = 0;
    virtual bool GetTransacted() const = 0;
    virtual void Close() = 0;
    virtual void Commit() = 0;
    virtual std::shared_ptr<IBytesMessage> CreateBytesMessage() = 0;
    virtual std::shared_ptr<IMessageConsumer> CreateConsumer(const IDestinationPtr& destination) = 0;
    virtual std::shared_ptr<IMessageConsumer> CreateConsumer(const IDestinationPtr& destination,
                                                             const std::string& messageSelector) = 0;
    virtual std::shared_ptr<IMessageConsumer> CreateConsumer(const IDestinationPtr& destination,
                                                             const std::string& messageSelector,
                                                             bool noLocal) = 0;
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name) = 0;
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name,
                                                                      const std::string& messageSelector,
                                                                      bool noLocal) = 0;
    virtual IMessagePtr CreateMessage() = 0;
    // A producer without a destination of its own takes one with every send.
    virtual std::shared_ptr<IMessageProducer> CreateProducer(const IDestinationPtr& destination) = 0;
    virtual std::shared_ptr<IQueue> CreateQueue(const std::string& queueName) = 0;
    virtual std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() = 0;
    virtual std::shared_ptr<ITopic> CreateTemporaryTopic() = 0;
    virtual std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue) = 0;
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage() = 0;
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage(TMessageObject object) = 0;
    virtual std::shared_ptr<ITextMessage> CreateTextMessage() = 0;
    virtual std::shared_ptr<IMapMessage> CreateMapMessage() = 0;
    virtual std::shared_ptr<ITextMessage> CreateTextMessage(const std::string& text) = 0;
    virtual std::shared_ptr<ITopic> CreateTopic(const std::string& topicName) = 0;
    virtual void Rollback() = 0;
    // Ends a durable subscription at the broker.
    virtual void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) = 0;
};

using ISessionPtr = std::shared_ptr<ISession>;

// Sends messages through its session with its defaults.
class IMessageProducer {
public:
    virtual ~IMessageProducer() = default;
    virtual void SetDeliveryMode(TDeliveryMode mode) = 0;
    // 0..255; anything else raises EIllegalArgumentException.
    virtual void SetPriority(int32_t priority) = 0;
    // Milliseconds; 0 = the message does not expire.
    virtual void SetTimeToLive(int32_t ms) = 0;
    virtual TDeliveryMode GetDeliveryMode() const = 0;
    virtual int32_t GetPriority() const = 0;
    virtual int32_t GetTimeToLive() const = 0;
    virtual void Close() = 0;
    virtual void Send(const IMessagePtr& message) = 0;
    virtual void Send(const IDestinationPtr& destination, const IMessagePtr& message) = 0;
    virtual void Send(const IMessagePtr& message, TDeliveryMode mode, int32_t priority, int32_t timeToLive) = 0;
    virtual void Send(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode,
                      int32_t priority, int32_t timeToLive) = 0;
};

using IMessageProducerPtr = std::shared_ptr<IMessageProducer>;

// Receives the messages of one subscription, synchronously or through a listener.
class IMessageConsumer {
public:
    virtual ~IMessageConsumer() = default;
    virtual std::shared_ptr<IMessageListener> GetMessageListener() const = 0;
    virtual void SetMessageListener(std::shared_ptr<IMessageListener> listener) = 0;
    virtual std::string GetMessageSelector() const = 0;
    // Waits without limit.
    virtual IMessagePtr Receive() = 0;
    // nullptr when nothing arrived in time (below 20 ms counts as 20 ms).
    virtual IMessagePtr Receive(int32_t timeoutMs) = 0;
    // nullptr unless a message was already waiting.
    virtual IMessagePtr ReceiveNoWait() = 0;
    virtual void Close() = 0;
};

using IMessageConsumerPtr = std::shared_ptr<IMessageConsumer>;

// A durable topic subscriber.
class ITopicSubscriber : public virtual IMessageConsumer {
public:
    virtual std::shared_ptr<ITopic> GetTopic() const = 0;
};

// The subscription id of a consumer.
class IConsumerIDProvider {
public:
    virtual ~IConsumerIDProvider() = default;
    // Owned by the consumer.
    virtual const TKQConsumerID& GetConsumerID() const = 0;
};

using TConsumerArray = std::vector<IMessageConsumerPtr>;

// A session's consumers. Thread-safe: every operation takes the list's lock.
class IConsumerList {
public:
    virtual ~IConsumerList() = default;
    virtual int32_t Add(const IMessageConsumerPtr& consumer) = 0;
    // The index the consumer had, -1 when absent.
    virtual int32_t Remove(const IMessageConsumerPtr& consumer) = 0;
    virtual bool Contains(const IMessageConsumerPtr& consumer) const = 0;
    virtual int32_t GetCount() const = 0;
    virtual void Clear() = 0;
    virtual IMessageConsumerPtr GetItem(int32_t index) const = 0;
    // Exact, case-sensitive comparison; nullptr when none matches.
    virtual IMessageConsumerPtr FindByConsumerID(const std::string& id) const = 0;
    virtual TConsumerArray GetConsumers() const = 0;
    virtual bool HasListener() const = 0;
};

class IClientLibraryInfo {
public:
    virtual ~IClientLibraryInfo() = default;
    virtual std::string GetName() const = 0;
    virtual std::string GetVersion() const = 0;
    virtual std::string GetLegalNotice() const = 0;
    virtual std::shared_ptr<IPrimitiveMap> GetProperties() const = 0;
};

class IClientLibraryInfoProvider {
public:
    virtual ~IClientLibraryInfoProvider() = default;
    virtual std::shared_ptr<IClientLibraryInfo> GetClientLibraryInfo() const = 0;
};

// Makes connections and contexts from a broker URL and default credentials.
// Nothing is sent to the broker until a connection is started.
class IConnectionFactory {
public:
    virtual ~IConnectionFactory() = default;
    virtual IConnectionPtr CreateConnection() = 0;
    virtual IConnectionPtr CreateConnection(const std::string& userName, const std::string& password) = 0;
    virtual std::shared_ptr<IMQContext> CreateContext() = 0;
    virtual std::shared_ptr<IMQContext> CreateContext(TAcknowledgementMode sessionMode) = 0;
    virtual std::shared_ptr<IMQContext> CreateContext(const std::string& userName, const std::string& password) = 0;
    virtual std::shared_ptr<IMQContext> CreateContext(const std::string& userName, const std::string& password,
                                                      TAcknowledgementMode sessionMode) = 0;
};

// A producer of the simplified interface: its own properties and header
// values go onto every message it sends. The three setters of the sending
// defaults and both Send forms return the producer, so calls chain.
class IMQProducer {
public:
    virtual ~IMQProducer() = default;
    virtual std::shared_ptr<IMQProducer> SetDeliveryMode(TDeliveryMode mode) = 0;
    virtual std::shared_ptr<IMQProducer> SetPriority(int32_t priority) = 0;
    virtual std::shared_ptr<IMQProducer> SetTimeToLive(int32_t ms) = 0;
    virtual TDeliveryMode GetDeliveryMode() const = 0;
    virtual int32_t GetPriority() const = 0;
    virtual int32_t GetTimeToLive() const = 0;
    virtual void SetJMSCorrelationID(const std::string& id) = 0;
    virtual std::string GetJMSCorrelationID() const = 0;
    virtual std::string GetJMSType() const = 0;
    virtual void SetJMSType(const std::string& type) = 0;
    virtual void SetJMSReplyTo(IDestinationPtr destination) = 0;
    virtual IDestinationPtr GetJMSReplyTo() const = 0;
    virtual void ClearProperties() = 0;
    virtual PMStrings GetPropertyNames() const = 0;
    virtual bool PropertyExists(const std::string& name) const = 0;
    virtual bool GetBooleanProperty(const std::string& name) const = 0;
    virtual void SetBooleanProperty(const std::string& name, bool value) = 0;
    virtual int32_t GetIntProperty(const std::string& name) const = 0;
    virtual void SetIntProperty(const std::string& name, int32_t value) = 0;
    virtual std::string GetStringProperty(const std::string& name) const = 0;
    virtual void SetStringProperty(const std::string& name, const std::string& value) = 0;
    // Sends a new text message with the text.
    virtual std::shared_ptr<IMQProducer> Send(const IDestinationPtr& destination, const std::string& text) = 0;
    virtual std::shared_ptr<IMQProducer> Send(const IDestinationPtr& destination, const IMessagePtr& message) = 0;
};

// A consumer of the simplified interface.
class IMQConsumer {
public:
    virtual ~IMQConsumer() = default;
    virtual void Close() = 0;
    virtual std::string GetMessageSelector() const = 0;
    virtual IMessagePtr Receive() = 0;
    virtual IMessagePtr Receive(int32_t timeoutMs) = 0;
    virtual IMessagePtr ReceiveNoWait() = 0;
    virtual std::shared_ptr<IMessageListener> GetMessageListener() const = 0;
    virtual void SetMessageListener(std::shared_ptr<IMessageListener> listener) = 0;
};

// A connection with one session. The first CreateConsumer or CreateProducer
// connects to the broker; nothing else does.
class IMQContext {
public:
    virtual ~IMQContext() = default;
    virtual void Close() = 0;
    virtual void Commit() = 0;
    virtual std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue) = 0;
    virtual std::shared_ptr<IBytesMessage> CreateBytesMessage() = 0;
    virtual std::shared_ptr<IMQConsumer> CreateConsumer(const IDestinationPtr& destination) = 0;
    virtual std::shared_ptr<IMQConsumer> CreateConsumer(const IDestinationPtr& destination,
                                                        const std::string& messageSelector) = 0;
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name) = 0;
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name,
                                                                      const std::string& messageSelector) = 0;
    virtual std::shared_ptr<IMapMessage> CreateMapMessage() = 0;
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage() = 0;
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage(TMessageObject object) = 0;
    virtual std::shared_ptr<IMQProducer> CreateProducer() = 0;
    virtual std::shared_ptr<IQueue> CreateQueue(const std::string& queueName) = 0;
    virtual std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() = 0;
    virtual std::shared_ptr<ITopic> CreateTemporaryTopic() = 0;
    virtual std::shared_ptr<ITextMessage> CreateTextMessage() = 0;
    virtual std::shared_ptr<ITextMessage> CreateTextMessage(const std::string& text) = 0;
    virtual std::shared_ptr<ITopic> CreateTopic(const std::string& topicName) = 0;
    virtual TAcknowledgementMode GetAcknowledgeMode() const = 0;
    virtual std::string GetClientID() const = 0;
    virtual bool GetTransacted() const = 0;
    virtual void Rollback() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) = 0;
};

using IMQContextPtr = std::shared_ptr<IMQContext>;

}  // namespace ostrel
