#pragma once
// The messaging interfaces that library users program against. Objects are
// handed out as std::shared_ptr to these interfaces.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQPrimitiveMap.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/wire/KQStompTypes.h>

/// The Ostrel STOMP client library. Everything the library offers lives here.
namespace ostrel {

/// A UTC instant in milliseconds since 1970-01-01 00:00; 0 means "not set".
using TDateTime = int64_t;

/// The kind of a destination. No class of the library makes a TemporaryTopic;
/// code that looks for temporary destinations treats it like TemporaryQueue.
enum class TDestinationType : uint8_t {
    Queue = 0,           ///< A queue (TKQQueue).
    Topic = 1,           ///< A topic (TKQTopic).
    TemporaryQueue = 2,  ///< A temporary queue (TKQTemporaryQueue).
    TemporaryTopic = 3   ///< Reserved: temporary topics are not supported.
};

/// Where messages are sent to or received from: a type tag and a name, nothing
/// else. Made by a session or context (CreateQueue, CreateTopic,
/// CreateTemporaryQueue) or by the library for a received message; shared by
/// whoever holds it and tied to no connection. Immutable in practice; shared
/// freely between threads once made.
class OSTREL_EXPORT IDestination {
public:
    virtual ~IDestination() = default;
    /// The kind of destination; set by the constructors.
    virtual TDestinationType GetDestinationType() const = 0;
    /// Overwrites the type tag only: the object still offers the interfaces of its class.
    virtual void SetDestinationType(TDestinationType value) = 0;
};

/// A queue: each message goes to one consumer. Sent to RabbitMQ as
/// "/queue/NAME"; a name beginning "amq.gen" as "/reply-queue/NAME", one
/// beginning "/amq/queue/" or "/exchange/" as it is. Ownership and threads as
/// IDestination.
class OSTREL_EXPORT IQueue : public virtual IDestination {
public:
    /// The name as given, a parameter part ("?name=value&...") included.
    virtual std::string GetQueueName() const = 0;
};

/// A queue private to the connection that made it, named "tmp-N" and sent to
/// RabbitMQ as "/temp-queue/tmp-N"; made by CreateTemporaryQueue. Ownership
/// and threads as IDestination.
class OSTREL_EXPORT ITemporaryQueue : public virtual IQueue {
public:
    /// With ActiveMQ's rules, for a queue this connection made: ends its use
    /// by this connection, which from then on neither sends to it nor
    /// consumes from it (EIllegalStateException); EIllegalStateException
    /// while a consumer of the connection still consumes from it. ActiveMQ
    /// removes it when the connection closes. Otherwise (RabbitMQ's rules,
    /// another client's queue) not implemented: EMQException.
    virtual void Delete() = 0;
};

/// A topic: each message goes to every subscriber. Sent to RabbitMQ as
/// "/topic/NAME", or as the name itself when it begins with "/exchange/".
/// Ownership and threads as IDestination.
class OSTREL_EXPORT ITopic : public virtual IDestination {
public:
    /// The name as given.
    virtual std::string GetTopicName() const = 0;
};

/// A topic private to the connection that made it, named "tmp-N" and sent to
/// ActiveMQ as "/temp-topic/tmp-N" (RabbitMQ has none); made by
/// CreateTemporaryTopic. A receiver of a message that names one as its
/// reply-to gets it as ActiveMQ passes it on, "/remote-temp-topic/...".
/// Ownership and threads as IDestination.
class OSTREL_EXPORT ITemporaryTopic : public virtual ITopic {
public:
    /// As ITemporaryQueue::Delete for a topic this connection made; for one
    /// another client made not implemented (EMQException).
    virtual void Delete() = 0;
};

/// A counted reference to a destination; nullptr stands for "no destination".
using IDestinationPtr = std::shared_ptr<IDestination>;

/// How the broker keeps a sent message.
enum class TDeliveryMode : uint8_t {
    NonPersistent = 0,  ///< The default: no "persistent" header, no receipt.
    Persistent = 1      ///< "persistent" "true"; the send waits for the broker's receipt.
};

/// How a session's consumers acknowledge messages. One byte, stored as given:
/// a session keeps whatever value it was made with, and unknown values act
/// like AutoAcknowledge. In every mode a message counts as consumed only once
/// it was handed to the application (a receive returned it, or the listener
/// got it): what the library holds that was not handed over goes back to the
/// broker when its consumer closes, and a crash or a lost connection makes
/// the broker deliver again what was not yet acknowledged, never lose it.
enum class TAcknowledgementMode : uint8_t {
    /// "ack" "client": IMessage::Acknowledge confirms this message and every
    /// earlier delivery of the connection (RabbitMQ counts "client"
    /// acknowledgements per connection, other consumers' deliveries too).
    ClientAcknowledge = 0,
    /// A transacted session ("client-individual"): a message handed over is
    /// acknowledged inside the open transaction, so Commit consumes it and
    /// Rollback or Close gives it back, to be delivered again marked
    /// redelivered.
    SessionTransacted = 1,
    /// "client-individual", acknowledged by the session: a listener's message
    /// once the listener returned (or threw), a received one with the
    /// consumer's next receive or its Close. A crash can bring back at most
    /// the last message a receive returned and the one a listener was handling.
    AutoAcknowledge = 2,
    /// "client-individual": IMessage::Acknowledge confirms that message only.
    ClientIndividualAcknowledge = 3
};

// Declared with the session, producer and consumer; the transformer only
// passes them through.
class ISession;
class IMessageProducer;
class IMessageConsumer;

/// A message: standard fields, text properties and acknowledgement. Made by a
/// session or context (Create...Message) for sending, or by the library for a
/// received message; the application holds it through std::shared_ptr, and a
/// send goes out as a copy, so the caller keeps its message. Not thread-safe:
/// filled on one thread and handed on.
class OSTREL_EXPORT IMessage {
public:
    virtual ~IMessage() = default;
    /// The broker's "message-id" of a received message; never sent.
    ///@{
    virtual void SetJMSMessageID(const std::string& id) = 0;
    virtual std::string GetJMSMessageID() const = 0;
    ///@}
    /// Where the message was sent to; set on the copy that a send writes, and
    /// from "destination" on receipt.
    ///@{
    virtual void SetJMSDestination(IDestinationPtr destination) = 0;
    virtual IDestinationPtr GetJMSDestination() const = 0;
    ///@}
    /// Where replies should go: the "reply-to" header.
    ///@{
    virtual void SetJMSReplyTo(IDestinationPtr destination) = 0;
    virtual IDestinationPtr GetJMSReplyTo() const = 0;
    ///@}
    /// The "priority" header, 0..255; a value outside raises
    /// EIllegalArgumentException and keeps the old value.
    ///@{
    virtual void SetJMSPriority(int32_t priority) = 0;
    virtual int32_t GetJMSPriority() const = 0;
    ///@}
    /// Whether the broker keeps the message: the "persistent" header.
    ///@{
    virtual void SetJMSDeliveryMode(TDeliveryMode mode) = 0;
    virtual TDeliveryMode GetJMSDeliveryMode() const = 0;
    ///@}
    /// Whether a received message may have been handed to the application
    /// before: the broker's "redelivered" flag, or set by the library for a
    /// message that comes again after an automatic recovery and matches one
    /// the consumer had handed over on the lost connection. Never sent.
    ///@{
    virtual void SetJMSRedelivered(bool value) = 0;
    virtual bool GetJMSRedelivered() const = 0;
    ///@}
    /// When the message expires, 0 for never. A send with a time to live sets
    /// it to the send time plus the time to live.
    ///@{
    virtual void SetJMSExpiration(TDateTime value) = 0;
    virtual TDateTime GetJMSExpiration() const = 0;
    ///@}
    /// The "correlation-id" header, which links a reply to its request.
    ///@{
    virtual void SetJMSCorrelationID(const std::string& id) = 0;
    virtual std::string GetJMSCorrelationID() const = 0;
    ///@}
    /// The application's message type: the "type" header.
    ///@{
    virtual std::string GetJMSType() const = 0;
    virtual void SetJMSType(const std::string& type) = 0;
    ///@}
    /// When the message was sent; set on the copy that a send writes (which
    /// does not carry it), and from the "timestamp" header on receipt: a value
    /// that can only be milliseconds since 1970 (from 100000000000 on) to the
    /// millisecond, a smaller one as seconds (AMQP publishers write seconds).
    ///@{
    virtual void SetJMSTimestamp(TDateTime value) = 0;
    virtual TDateTime GetJMSTimestamp() const = 0;
    ///@}
    /// The names of the properties, in the order they were first set. Every
    /// property travels as a header of its own; every received header that is
    /// not a standard field becomes a property.
    virtual PMStrings GetPropertyNames() const = 0;
    /// Typed properties, all stored as text. Property getters never fail:
    /// missing or malformed values read as false, 0 or empty. A property named
    /// like a standard STOMP header is refused when the message is sent
    /// (EKQReservedProperty).
    ///@{
    virtual bool GetBooleanProperty(const std::string& name) const = 0;
    virtual void SetBooleanProperty(const std::string& name, bool value) = 0;
    virtual int32_t GetIntProperty(const std::string& name) const = 0;
    virtual void SetIntProperty(const std::string& name, int32_t value) = 0;
    virtual std::string GetStringProperty(const std::string& name) const = 0;
    virtual void SetStringProperty(const std::string& name, const std::string& value) = 0;
    ///@}
    /// Each call sends one ACK (or NACK) frame on the connection the message
    /// came from, on the calling thread; Nack needs STOMP 1.1. Raises
    /// EIllegalStateException once that connection object is gone or its
    /// session with the broker has ended (the broker delivers the message
    /// again); EKQStompServerErrorMessage when the broker's ERROR ended it; the
    /// ETcpError of an ACK whose write finds the socket broken. On a message
    /// of an automatically acknowledged or transacted session both do
    /// nothing: the session settles it. RabbitMQ delivers a NACKed message
    /// again; ActiveMQ moves it to its dead-letter queue (a non-persistent
    /// one is dropped).
    ///@{
    virtual void Acknowledge() = 0;
    virtual void Nack() = 0;
    ///@}
};

using IMessagePtr = std::shared_ptr<IMessage>;

/// A message whose body is a text, sent as UTF-8 "text/plain". Ownership and
/// threads as IMessage.
class OSTREL_EXPORT ITextMessage : public virtual IMessage {
public:
    /// The body text (UTF-8).
    ///@{
    virtual void SetText(const std::string& text) = 0;
    virtual std::string GetText() const = 0;
    ///@}
};

/// A message whose body is an opaque octet string, sent exactly as it is with
/// "application/octet-stream". Ownership and threads as IMessage.
class OSTREL_EXPORT IBytesMessage : public virtual IMessage {
public:
    virtual void SetBytes(const TBytes& bytes) = 0;
    virtual TBytes GetBytes() const = 0;
};

/// The serialized body of a map or object message, which a message
/// transformer writes before sending and reads after receipt. Offered by the
/// map and object messages; ownership and threads as IMessage.
class OSTREL_EXPORT IMessageBodyBytes {
public:
    virtual ~IMessageBodyBytes() = default;
    /// The octets that travel on the wire in place of the entries or the object.
    ///@{
    virtual void SetBodyBytes(const TBytes& bytes) = 0;
    virtual TBytes GetBodyBytes() const = 0;
    ///@}
};

/// A message whose body is a set of named values. The entries stay local:
/// only the body bytes, which the connection's message transformer fills from
/// them, travel. Entries follow the rules of IPrimitiveMap, except that
/// ItemExists counts an entry holding the empty text as absent. Made by
/// CreateMapMessage, which needs a transformer; ownership and threads as
/// IMessage.
class OSTREL_EXPORT IMapMessage : public virtual IMessage {
public:
    /// The names of the entries, in the order they were first set.
    virtual PMStrings GetMapNames() const = 0;
    /// Whether the entry exists and holds a non-empty text.
    virtual bool ItemExists(const std::string& name) const = 0;
    /// Typed entries, stored as text; getters never fail.
    ///@{
    virtual void SetBoolean(const std::string& name, bool value) = 0;
    virtual bool GetBoolean(const std::string& name) const = 0;
    virtual void SetInt(const std::string& name, int32_t value) = 0;
    virtual int32_t GetInt(const std::string& name) const = 0;
    virtual void SetString(const std::string& name, const std::string& value) = 0;
    virtual std::string GetString(const std::string& name) const = 0;
    ///@}
};

/// Any application object, shared with the message so that it cannot dangle.
using TMessageObject = std::shared_ptr<void>;

/// A message whose body is an application object. The object stays local:
/// only the body bytes, which the connection's message transformer fills from
/// it, travel. Made by CreateObjectMessage, which needs a transformer;
/// ownership and threads as IMessage.
class OSTREL_EXPORT IObjectMessage : public virtual IMessage {
public:
    /// An empty object raises EIllegalArgumentException and keeps the old one.
    virtual void SetObject(TMessageObject object) = 0;
    /// The object; empty for a received message until the transformer sets one.
    virtual TMessageObject GetObject() const = 0;
};

/// The subscription a received message arrived on. Offered by the library's
/// messages; ownership and threads as IMessage.
class OSTREL_EXPORT IMessageSubscription {
public:
    virtual ~IMessageSubscription() = default;
    /// The "subscription" header of the MESSAGE frame; empty for a message made to send.
    virtual std::string GetSubscriptionID() const = 0;
};

/// The transaction in which Acknowledge and Nack are sent. A transacted
/// session sets it on every message it delivers. Offered by the library's
/// messages; ownership and threads as IMessage.
class OSTREL_EXPORT IMessageTransaction {
public:
    virtual ~IMessageTransaction() = default;
    /// The transaction id; empty outside a transaction.
    ///@{
    virtual void SetTransactionID(const std::string& id) = 0;
    virtual std::string GetTransactionID() const = 0;
    ///@}
};

/// Extra headers for the NACK frame of a message. Offered by the library's
/// messages; ownership and threads as IMessage.
class OSTREL_EXPORT IMessageNackHeaders {
public:
    virtual ~IMessageNackHeaders() = default;
    /// Replaces the extra headers with a copy of these "name=value" items.
    virtual void SetNackHeaders(const std::vector<std::string>& headers) = 0;
};

/// Implemented by applications: turns map and object bodies into body bytes
/// and back. Set on a connection (ITransformationSupport), which shares it
/// with the producers and consumers made afterwards. TransformOutgoing runs on
/// the sending thread, TransformIncoming on the thread that delivers the
/// message (see IMessageListener), so one transformer may be called from both.
class OSTREL_EXPORT IMessageTransformer {
public:
    virtual ~IMessageTransformer() = default;
    /// Called with every received message (nullptr when a synchronous receive
    /// got none); the message returned replaces it, nullptr keeps it.
    virtual IMessagePtr TransformIncoming(const std::shared_ptr<ISession>& session,
                                          const std::shared_ptr<IMessageConsumer>& consumer,
                                          const IMessagePtr& message) = 0;
    /// Called with every message before it is sent; the message returned is
    /// sent instead, nullptr sends the given one.
    virtual IMessagePtr TransformOutgoing(const std::shared_ptr<ISession>& session,
                                          const std::shared_ptr<IMessageProducer>& producer,
                                          const IMessagePtr& message) = 0;
};

/// Implemented by applications: receives the messages of a consumer. The
/// consumer shares the listener. OnMessage runs on the connection's receive
/// thread, or, for a connection made while a main-thread wake-up hook was
/// installed (see MainThread.h), on the main thread. It may acknowledge, send and close what
/// it belongs to; an exception it throws is dropped and delivery goes on (in
/// automatic acknowledgement the message then counts as consumed as well).
class OSTREL_EXPORT IMessageListener {
public:
    virtual ~IMessageListener() = default;
    /// One received message of the consumer.
    virtual void OnMessage(const IMessagePtr& message) = 0;
};

/// Implemented by applications: told when a connection ends without being
/// closed, because the broker answered with an ERROR frame (the error is an
/// EKQStompServerErrorMessage) or because the connection to it was lost
/// ("The connection to the broker was lost: ..." with the socket's ETcpError
/// as its nested cause, std::rethrow_if_nested). Runs once per connection, on
/// the thread that found it: the thread message listeners run on, or the
/// thread of a call (a receive, a send, an acknowledgement) that is about to
/// raise the error itself. The connection is of no further use; close it.
/// Also told of a received message that could not be handed to its listener
/// (see IMessageConsumer::SetMessageListener).
class OSTREL_EXPORT IExceptionListener {
public:
    virtual ~IExceptionListener() = default;
    /// What ended the connection.
    virtual void OnException(const EMQException& error) = 0;
};

/// Implemented by applications: told how an asynchronous send ended
/// (IMessageProducer::Send with a listener, IMQProducer::SetAsync). Exactly
/// one of the two runs for every send that the call accepted, in the order
/// of the sends on the connection, on the thread message listeners run on
/// (the connection's receive thread, or the main thread it hands frames to);
/// never inside the call that made the send, with two exceptions: a send
/// that must wait for room in the window on that very thread may run
/// earlier sends' completions while it waits, and a failure found by another
/// call (a send or receive that finds the connection lost, a Close) is told
/// on that call's thread. message is the application's own message object,
/// as it was passed to Send: the application must not change it until its
/// completion has run. A listener may send, also asynchronously, and also
/// persistent messages that wait for their receipts: those are read at once,
/// and the completions of later sends run once the listener has returned.
/// What it throws is dropped.
class OSTREL_EXPORT ICompletionListener {
public:
    virtual ~ICompletionListener() = default;
    /// The broker confirmed the message with its RECEIPT; in a transacted
    /// session, the frame was written (the Commit confirms it, waiting for
    /// the receipt of a persistent one).
    virtual void OnCompletion(const IMessagePtr& message) = 0;
    /// The send failed: the broker answered its receipt with an ERROR frame
    /// (EKQStompServerErrorMessage; the connection is over), the connection
    /// was lost or closed first (EKQStompClientNotConnectedError, or the
    /// error that ended it), or no RECEIPT came within the send time-out
    /// (EKQStompError). The broker may or may not have the message.
    virtual void OnException(const IMessagePtr& message, const EMQException& error) = 0;
};

using ICompletionListenerPtr = std::shared_ptr<ICompletionListener>;

class TKQConsumerID;
class IMQContext;

/// Starting facet shared by connection, session, consumer and context. The
/// connection starts its sessions, a session its consumers; the application
/// starts only a connection or a context, from its one application thread.
class OSTREL_EXPORT IStartable {
public:
    virtual ~IStartable() = default;
    /// Starts message delivery (a connection connects first when it must).
    virtual void Start() = 0;
};

/// Stopping facet shared by connection, session, consumer and context;
/// ownership and threads as IStartable.
class OSTREL_EXPORT IStoppable {
public:
    virtual ~IStoppable() = default;
    /// Pauses listener delivery; the connection stays open.
    virtual void Stop() = 0;
};

/// Takes one incoming message on the thread that read its frame: the
/// connection hands each message to its sessions, a session to the consumer
/// its subscription names. Used by the library itself.
class OSTREL_EXPORT IMessageDispatcher {
public:
    virtual ~IMessageDispatcher() = default;
    /// Delivers the message; exceptions go back to whoever read the frame.
    virtual void DispatchMessage(const IMessagePtr& message) = 0;
};

/// Leaves the owner's list without talking to the broker: a closing session
/// detaches its producers, a closing consumer detaches itself. Used by the
/// library itself, on the thread that closes.
class OSTREL_EXPORT IDetachable {
public:
    virtual ~IDetachable() = default;
    /// Removes the object from its session's list.
    virtual void Detach() = 0;
};

/// Connection option: follow failover URLs. Offered by connections and
/// contexts (std::dynamic_pointer_cast); call it from the application thread,
/// before the connection starts.
class OSTREL_EXPORT IFailoverOption {
public:
    virtual ~IFailoverOption() = default;
    /// Whether a "failover:(...)" broker URL is followed; off by default.
    virtual bool GetEnableFailoverProtocol() const = 0;
    /// Refused with EMQException once the connection has started.
    virtual void SetEnableFailoverProtocol(bool value) = 0;
};

/// Heart-beats of a connection, negotiated with the "connect.heart-beat"
/// option of the broker URL; they are sent and checked only when the
/// application asks. Offered by connections and contexts; call it from the
/// application thread.
class OSTREL_EXPORT IHeartbeatSupport {
public:
    virtual ~IHeartbeatSupport() = default;
    /// Writes one heart-beat (a lone line feed); EKQStompError when the broker
    /// expects none.
    virtual void SendHeartbeat() = 0;
    /// Raises EKQStompServerHeartbeatMissing when the broker's last heart-beat
    /// is older than twice the negotiated interval. Needs STOMP 1.1 at least.
    virtual void CheckHeartbeat() = 0;
    /// Reads the connection up to the time-out for the broker's next
    /// heart-beat; whether one came.
    virtual bool WaitForHeartbeat(int32_t timeoutMs) = 0;
};

/// Message transformation settings of a connection. Offered by connections
/// and contexts; call it from the application thread. The transformer is
/// shared with the producers and consumers made afterwards.
class OSTREL_EXPORT ITransformationSupport {
public:
    virtual ~ITransformationSupport() = default;
    /// The connection's message transformer, nullptr when none is set.
    virtual std::shared_ptr<IMessageTransformer> GetMessageTransformer() const = 0;
    /// Producers and consumers take the transformer when they are made.
    /// Refused with EMQException once the connection has started.
    virtual void SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) = 0;
    /// The "transformation" header values of map and object messages; the
    /// two must differ (EIllegalArgumentException otherwise). They may be
    /// changed at any time, also while the connection is started: they are
    /// guarded by a lock, and each received message is read with the values
    /// of that moment.
    ///@{
    virtual void SetMapTransformationID(const std::string& id) = 0;
    virtual void SetObjectTransformationID(const std::string& id) = 0;
    ///@}
};

/// The exception listener of a connection. Offered by connections and
/// contexts; may be set or replaced at any time, from any thread.
class OSTREL_EXPORT IExceptionListenerSupport {
public:
    virtual ~IExceptionListenerSupport() = default;
    /// The listener told when the connection is lost; may be none.
    virtual std::shared_ptr<IExceptionListener> GetExceptionListener() const = 0;
    /// Sets or replaces the listener; none removes it.
    virtual void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) = 0;
};

/// What the broker said in its CONNECTED frame. Offered by connections and
/// contexts; call it from the application thread.
class OSTREL_EXPORT IConnectionInfo {
public:
    virtual ~IConnectionInfo() = default;
    /// Whether the broker has accepted the connection and it is still open.
    virtual bool IsConnected() const = 0;
    /// The broker's "session" header.
    virtual std::string GetSessionID() const = 0;
    /// The broker's "server" header, such as "RabbitMQ/3.10.8".
    virtual std::string GetServer() const = 0;
    /// The negotiated protocol level: 1 = STOMP 1.0, 2 = 1.1, 3 = 1.2.
    virtual TStompVersion GetStompVersion() const = 0;
};

/// One browse of a queue, made by IQueueBrowser::GetEnumeration: the messages
/// the queue held, in its order, each left on the queue. Held by the
/// application; call it from the thread that uses its session.
class OSTREL_EXPORT IMessageEnumeration {
public:
    virtual ~IMessageEnumeration() = default;
    /// Whether another message follows. Waits for the broker's next message
    /// or its end of the browse, at most the URL option "browse.timeout" in
    /// milliseconds between two (5000 by default); EMQException when neither
    /// comes in that time, or once the browse was closed before its end (by
    /// Close, its browser's Close or its session's).
    virtual bool HasMoreElements() = 0;
    /// The next message, or nullptr once there is none (as HasMoreElements).
    virtual IMessagePtr NextElement() = 0;
    /// Ends the browse early (it also ends when the enumeration goes); the
    /// broker's end of the browse ends it by itself.
    virtual void Close() = 0;
};

/// A look at what a queue holds without taking it: made by
/// ISession::CreateBrowser where the broker browses queues (ActiveMQ, with a
/// SUBSCRIBE whose "browser" header is "true"); RabbitMQ has no browsers.
/// Held by the application; holds its session counted. Call it from the
/// thread that uses its session.
class OSTREL_EXPORT IQueueBrowser {
public:
    virtual ~IQueueBrowser() = default;
    /// The queue it browses.
    virtual std::shared_ptr<IQueue> GetQueue() const = 0;
    /// The selector the messages are chosen by; empty for every message.
    virtual std::string GetMessageSelector() const = 0;
    /// A new browse of the queue as it is now; each call browses again.
    /// EMQException when the browser or its session is closed, or the broker
    /// refuses the browse.
    virtual std::shared_ptr<IMessageEnumeration> GetEnumeration() = 0;
    /// Ends the browses still open; the browser makes no more. An enumeration
    /// the application still holds keeps its browse open when the browser
    /// itself goes without Close.
    virtual void Close() = 0;
};

/// One STOMP connection to the broker, with its own socket and, once a
/// consumer has a listener, its own receive thread. Made by
/// IConnectionFactory::CreateConnection and held by the application; its
/// sessions link back to it without counting it, so keep the connection while
/// its sessions are in use. Connects on the first Start. Call it from one
/// application thread at a time; listeners run on the receive thread (see
/// IMessageListener). Its sessions may be used at the same time, each from a
/// thread of its own: one thread at a time reads the socket (the receive
/// thread while it runs, else one of the calls that wait for the broker,
/// for all of them), and every RECEIPT reaches the call that asked for it.
/// Also offers IFailoverOption, IMaxLineLength,
/// IHeartbeatSupport, ITransformationSupport, IConnectionInfo and
/// IConnectionStatistics.
class OSTREL_EXPORT IConnection {
public:
    virtual ~IConnection() = default;
    /// The client id, empty when none was set.
    virtual std::string GetClientID() const = 0;
    /// Once per connection, before its first successful Start; sent as
    /// "client-id" with CONNECT.
    virtual void SetClientID(const std::string& id) = 0;
    /// Connects when not connected (EMQException with the cause when that
    /// fails; EConfigurationException, raised as it is, for a URL whose
    /// options cannot be used, such as a `tls.` option on a `stomp://` URL),
    /// then starts delivery in every session. EIllegalStateException
    /// "Connection is closed." once closed.
    virtual void Start() = 0;
    /// Stops delivery in every session; the connection stays open.
    virtual void Stop() = 0;
    /// Closes every session, sends DISCONNECT and closes the socket, all of it
    /// also when one step fails; then raises the first failure. Nothing is
    /// raised once the connection to the broker was lost already.
    virtual void Close() = 0;
    /// A new session with its own acknowledgement mode; started at once when
    /// the connection is. The connection keeps it until it is closed.
    /// EIllegalStateException "Connection is closed." once closed.
    virtual std::shared_ptr<ISession> CreateSession(bool transacted, TAcknowledgementMode mode) = 0;
    /// Transacted exactly when the mode is SessionTransacted.
    virtual std::shared_ptr<ISession> CreateSession(TAcknowledgementMode mode) = 0;
};

using IConnectionPtr = std::shared_ptr<IConnection>;

class ITopicSubscriber;

/// The unit of work inside a connection: makes messages, destinations,
/// producers and consumers, subscribes its consumers with its acknowledgement
/// mode, and runs the transaction of a transacted session. Made by
/// IConnection::CreateSession; the connection keeps it in its list until it
/// is closed, and it links back to the connection without counting it. Use
/// it, its producers and its consumers from one thread at a time; other
/// sessions of the connection may be used meanwhile from other threads. Do
/// not close or reconfigure it while a listener runs in it on another
/// thread. Errors once closed:
/// EIllegalStateException "The session is closed".
class OSTREL_EXPORT ISession {
public:
    virtual ~ISession() = default;
    /// The mode the session was made with.
    virtual TAcknowledgementMode GetAcknowledgeMode() const = 0;
    virtual bool GetTransacted() const = 0;
    /// Ends an open transaction (ABORT, no new BEGIN; what it received goes
    /// back to the broker first), closes the consumers (UNSUBSCRIBE, see
    /// IMessageConsumer::Close) and producers and leaves the connection,
    /// started or not. The receive thread goes on for the listeners of other
    /// sessions.
    virtual void Close() = 0;
    /// Commits the open transaction and begins the next one: its sends go out
    /// and what it received counts as consumed. Only for a transacted session
    /// (EMQException otherwise). Returns once the broker confirmed the COMMIT
    /// with its RECEIPT and the transaction's persistent sends with theirs
    /// (RabbitMQ answers those after the COMMIT, once the messages are on
    /// disk), all within the option "commit.receipt.timeout" (5000 ms by
    /// default): the transaction's messages are at the broker, and a crash of
    /// the broker node after this returned loses none of the persistent ones.
    /// Otherwise raises, and the commit may or may not have been made (with
    /// recovery on, EKQConnectionInterrupted when the connection was lost
    /// first); when only persistent sends stayed unconfirmed, EKQStompError,
    /// and the session goes on in a new transaction. Sends inside the
    /// transaction do not wait for a receipt of their own: this one waits for
    /// them all.
    virtual void Commit() = 0;
    /// A new, empty bytes message.
    virtual std::shared_ptr<IBytesMessage> CreateBytesMessage() = 0;
    /// A consumer of the destination, subscribed when this returns: the broker
    /// has confirmed the SUBSCRIBE with its RECEIPT (within the option
    /// "subscribe.receipt.timeout"), and a subscription it refuses raises
    /// here. With "subscribe.receipt=false" in the broker URL it returns once
    /// the SUBSCRIBE is written: messages sent before the subscription is
    /// bound are lost on topics. A temporary queue is not subscribed.
    /// Selectors and no-local are not supported by RabbitMQ: a non-empty
    /// selector or noLocal raises EIllegalArgumentException. With ActiveMQ's
    /// rules (see the README's "Broker rules") a selector goes to the broker,
    /// which filters by it, and so does noLocal.
    /// The subscription has a prefetch bound, the most messages the broker
    /// sends it unacknowledged, so that what the consumer holds untaken stays
    /// bounded: the destination's "prefetch-count" option, else the URL's
    /// "subscribe.prefetch-count", else 100 (DefaultPrefetchCount); a bound
    /// that is no whole number from 0 to 65535 raises EConfigurationException.
    ///@{
    virtual std::shared_ptr<IMessageConsumer> CreateConsumer(const IDestinationPtr& destination) = 0;
    virtual std::shared_ptr<IMessageConsumer> CreateConsumer(const IDestinationPtr& destination,
                                                             const std::string& messageSelector) = 0;
    virtual std::shared_ptr<IMessageConsumer> CreateConsumer(const IDestinationPtr& destination,
                                                             const std::string& messageSelector, bool noLocal) = 0;
    ///@}
    /// A durable subscriber of the topic: the subscription named name outlives
    /// the connection at the broker until Unsubscribe. Subscribed when this
    /// returns, as CreateConsumer. The selector and no-local go to the broker
    /// as they are.
    ///@{
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name) = 0;
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name,
                                                                      const std::string& messageSelector,
                                                                      bool noLocal) = 0;
    ///@}
    /// A new, empty text message.
    virtual IMessagePtr CreateMessage() = 0;
    /// A producer that sends through this session. A producer without a
    /// destination of its own (nullptr) takes one with every send.
    virtual std::shared_ptr<IMessageProducer> CreateProducer(const IDestinationPtr& destination) = 0;
    /// A queue of that name; nothing is sent to the broker.
    virtual std::shared_ptr<IQueue> CreateQueue(const std::string& queueName) = 0;
    /// A new temporary queue "tmp-N" (N counts per connection). Only in
    /// AutoAcknowledge or SessionTransacted mode (EIllegalStateException otherwise).
    virtual std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() = 0;
    /// A new temporary topic "tmp-N" (numbered with the temporary queues), in
    /// every acknowledgement mode, where the broker has them (ActiveMQ);
    /// RabbitMQ has none: EMQException "Feature not supported".
    virtual std::shared_ptr<ITemporaryTopic> CreateTemporaryTopic() = 0;
    /// A browser of the queue, choosing the messages by the selector (none:
    /// every message), where the broker browses queues (ActiveMQ); nothing
    /// is sent until IQueueBrowser::GetEnumeration. RabbitMQ has none:
    /// EMQException "Feature not supported".
    ///@{
    virtual std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue) = 0;
    virtual std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue,
                                                         const std::string& messageSelector) = 0;
    ///@}
    /// A new object message, empty or holding the object. Needs the
    /// connection's message transformer (ENoMessageTransformer otherwise).
    ///@{
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage() = 0;
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage(TMessageObject object) = 0;
    ///@}
    /// A new, empty text message.
    virtual std::shared_ptr<ITextMessage> CreateTextMessage() = 0;
    /// A new, empty map message. Needs the connection's message transformer
    /// (ENoMessageTransformer otherwise).
    virtual std::shared_ptr<IMapMessage> CreateMapMessage() = 0;
    /// A new text message holding the text.
    virtual std::shared_ptr<ITextMessage> CreateTextMessage(const std::string& text) = 0;
    /// A topic of that name; nothing is sent to the broker.
    virtual std::shared_ptr<ITopic> CreateTopic(const std::string& topicName) = 0;
    /// Rolls the open transaction back and begins the next one: its sends are
    /// dropped, and what it received goes back to the broker (a NACK each),
    /// to be delivered again marked redelivered; messages of a consumer closed
    /// meanwhile come back once the connection closes. With ActiveMQ's rules
    /// no NACK goes out (ActiveMQ keeps the messages dispatched to their
    /// subscriptions): each open consumer delivers what the transaction
    /// received again itself, marked redelivered, in order before what it
    /// still holds, and the next transaction acknowledges it; a consumer
    /// closed meanwhile gets nothing back. Only for a transacted
    /// session (EMQException otherwise). Returns once the broker confirmed the
    /// ABORT with its RECEIPT (option "abort.receipt.timeout"); otherwise
    /// raises, as Commit.
    virtual void Rollback() = 0;
    /// Ends a durable subscription at the broker and waits for its answer,
    /// whether its subscriber is open on this connection, was closed, or
    /// belonged to another connection: RabbitMQ removes only a subscription
    /// active on the connection, so one that is not is resumed first (at most
    /// one of its waiting messages is read, and dropped with it). An open
    /// subscriber of that name counts as closed afterwards.
    virtual void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) = 0;
};

using ISessionPtr = std::shared_ptr<ISession>;

/// Sends messages through its session with its defaults. Made by
/// ISession::CreateProducer; the session keeps it in its list and the producer
/// links back to the session without counting it, so a producer kept after
/// its session is gone behaves as closed. No lock: use it from one thread at a
/// time; the SEND frame is written on the calling thread. Errors once closed:
/// EIllegalStateException "The producer is closed".
class OSTREL_EXPORT IMessageProducer {
public:
    virtual ~IMessageProducer() = default;
    /// The delivery mode of every send that names none; NonPersistent at first.
    virtual void SetDeliveryMode(TDeliveryMode mode) = 0;
    /// 0..255; anything else raises EIllegalArgumentException.
    virtual void SetPriority(int32_t priority) = 0;
    /// Milliseconds; 0 = the message does not expire.
    virtual void SetTimeToLive(int32_t ms) = 0;
    virtual TDeliveryMode GetDeliveryMode() const = 0;
    virtual int32_t GetPriority() const = 0;
    virtual int32_t GetTimeToLive() const = 0;
    /// Leaves the session; a second call does nothing.
    virtual void Close() = 0;
    /// Sends a copy of the message, stamped with destination, delivery mode,
    /// time, priority and expiration; a Persistent message waits for the
    /// broker's receipt, except in a transacted session, where it asks for
    /// one without waiting and the session's Commit waits for it (and
    /// confirms every send of the transaction). A destination given
    /// here wins over the producer's own; with neither,
    /// EUnsupportedOperationException.
    ///@{
    virtual void Send(const IMessagePtr& message) = 0;
    virtual void Send(const IDestinationPtr& destination, const IMessagePtr& message) = 0;
    virtual void Send(const IMessagePtr& message, TDeliveryMode mode, int32_t priority, int32_t timeToLive) = 0;
    virtual void Send(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode,
                      int32_t priority, int32_t timeToLive) = 0;
    ///@}
    /// Asynchronous sends: like the forms above, but the SEND always asks for
    /// a receipt and the call returns once the frame is written, without
    /// waiting for it; the listener is told how the send ended (see
    /// ICompletionListener), whatever the delivery mode. In a transacted
    /// session the listener hears of success once the frame is written, and
    /// the session's Commit confirms the send (a persistent one asks for a
    /// receipt, which the Commit waits for; a non-persistent one for none). At
    /// most "send.window" sends (a connection URL option, 1000 by default) await their receipts
    /// at once on a connection: a send beyond that blocks until completions
    /// have freed a quarter of the window (one slot below 8), at most the
    /// send time-out, then raises EKQStompError.
    /// A send not confirmed within the send time-out (the connection's, else
    /// the "send.receipt.timeout" option, 5000 ms by default), counted from
    /// the send, fails. An exception from the call itself means the send was
    /// not made and the listener is not called. Closing the producer, its
    /// session or its connection waits for the completions of its sends (each
    /// within its time-out). A null listener raises EIllegalArgumentException.
    ///@{
    virtual void Send(const IMessagePtr& message, ICompletionListenerPtr listener) = 0;
    virtual void Send(const IDestinationPtr& destination, const IMessagePtr& message,
                      ICompletionListenerPtr listener) = 0;
    virtual void Send(const IMessagePtr& message, TDeliveryMode mode, int32_t priority, int32_t timeToLive,
                      ICompletionListenerPtr listener) = 0;
    virtual void Send(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode,
                      int32_t priority, int32_t timeToLive, ICompletionListenerPtr listener) = 0;
    ///@}
};

using IMessageProducerPtr = std::shared_ptr<IMessageProducer>;

/// Receives the messages of one subscription, synchronously or through a
/// listener. Made by ISession::CreateConsumer; the session keeps it in its
/// list and the consumer links back to the session without counting it, so a
/// consumer kept after its session is gone behaves as closed. Receive runs on
/// the calling thread and is refused while the connection's receive thread
/// runs; the listener runs on that thread (see IMessageListener). Errors once
/// closed: EIllegalStateException "The consumer is closed".
class OSTREL_EXPORT IMessageConsumer {
public:
    virtual ~IMessageConsumer() = default;
    /// The listener, nullptr when none is set.
    virtual std::shared_ptr<IMessageListener> GetMessageListener() const = 0;
    /// Sets the listener (shared); on a started session this starts the
    /// connection's receive thread. Messages kept for the consumer reach the
    /// listener there, in order, once the connection is started, never on the
    /// calling thread. nullptr clears it; the thread stops when no other
    /// listener needs it. A message that cannot be handed over (a
    /// "transformation" header naming neither of the connection's ids, a
    /// header the library cannot read, a message transformer that raises) does
    /// not reach the listener: the connection's exception listener is told
    /// instead ("The message %s of subscription %s could not be handed to its
    /// listener: ..."), and in ClientIndividualAcknowledge and AutoAcknowledge
    /// mode and in a transaction the message is NACKed back to the broker:
    /// requeued the first time, with "requeue" "false" once it comes
    /// redelivered (RabbitMQ dead-letters it then, or drops it). In
    /// ClientAcknowledge mode it stays unacknowledged (a NACK there would take
    /// back every earlier message too): the next Acknowledge covers it, Close
    /// gives it back.
    virtual void SetMessageListener(std::shared_ptr<IMessageListener> listener) = 0;
    /// The selector the consumer was made with.
    virtual std::string GetMessageSelector() const = 0;
    /// Waits without limit. A message that cannot be handed over raises why
    /// (EMQException, such as "Transformation error: unknown transformation
    /// %s"), given back to the broker as for a listener; the next call goes on
    /// with the messages after it.
    virtual IMessagePtr Receive() = 0;
    /// nullptr when nothing arrived in time (below 20 ms counts as 20 ms).
    virtual IMessagePtr Receive(int32_t timeoutMs) = 0;
    /// nullptr unless a message was already waiting.
    virtual IMessagePtr ReceiveNoWait() = 0;
    /// Leaves the session and sends UNSUBSCRIBE (not for a temporary queue).
    /// Before it, the session's pending acknowledgement goes out and every
    /// message the consumer holds but never handed over goes back to the
    /// broker (a NACK each; in ClientAcknowledge mode, whose NACK would take
    /// back every earlier delivery of the connection, they wait until the
    /// connection closes). Messages still on their way are dropped unseen;
    /// the broker keeps them until the connection closes and then delivers
    /// them again. No other consumer gets them, and nothing raises for them.
    virtual void Close() = 0;
};

using IMessageConsumerPtr = std::shared_ptr<IMessageConsumer>;

/// A durable topic subscriber, made by ISession::CreateDurableSubscriber.
/// Ownership and threads as IMessageConsumer.
class OSTREL_EXPORT ITopicSubscriber : public virtual IMessageConsumer {
public:
    virtual std::shared_ptr<ITopic> GetTopic() const = 0;
};

/// The subscription id of a consumer, as the library looks consumers up.
/// Offered by the library's consumers; ownership and threads as IMessageConsumer.
class OSTREL_EXPORT IConsumerIDProvider {
public:
    virtual ~IConsumerIDProvider() = default;
    /// Owned by the consumer.
    virtual const TKQConsumerID& GetConsumerID() const = 0;
};

/// A snapshot of consumers.
using TConsumerArray = std::vector<IMessageConsumerPtr>;

/// A session's consumers, owned by the session. Thread-safe: every operation
/// takes the list's lock.
class OSTREL_EXPORT IConsumerList {
public:
    virtual ~IConsumerList() = default;
    /// Appends the consumer; its index.
    virtual int32_t Add(const IMessageConsumerPtr& consumer) = 0;
    /// The index the consumer had, -1 when absent.
    virtual int32_t Remove(const IMessageConsumerPtr& consumer) = 0;
    /// Whether the consumer is in the list.
    virtual bool Contains(const IMessageConsumerPtr& consumer) const = 0;
    virtual int32_t GetCount() const = 0;
    /// Empties the list.
    virtual void Clear() = 0;
    /// The consumer at the index (EArgumentOutOfRange outside the list).
    virtual IMessageConsumerPtr GetItem(int32_t index) const = 0;
    /// Exact, case-sensitive comparison; nullptr when none matches.
    virtual IMessageConsumerPtr FindByConsumerID(const std::string& id) const = 0;
    /// A snapshot of the consumers, in order.
    virtual TConsumerArray GetConsumers() const = 0;
    /// Whether any consumer has a message listener.
    virtual bool HasListener() const = 0;
};

/// Which client library is in use. A new object on every
/// IClientLibraryInfoProvider::GetClientLibraryInfo, owned by the caller;
/// read it from any thread.
class OSTREL_EXPORT IClientLibraryInfo {
public:
    virtual ~IClientLibraryInfo() = default;
    /// "Ostrel STOMP Client for RabbitMQ".
    virtual std::string GetName() const = 0;
    /// The library's version, such as "10.3-RC2".
    virtual std::string GetVersion() const = 0;
    /// A one-line copyright and licence notice (Apache License 2.0).
    virtual std::string GetLegalNotice() const = 0;
    /// Further properties; empty unless a caller fills them.
    virtual std::shared_ptr<IPrimitiveMap> GetProperties() const = 0;
};

/// Reports which client library is in use; offered by the connection factory.
/// Any thread may call it.
class OSTREL_EXPORT IClientLibraryInfoProvider {
public:
    virtual ~IClientLibraryInfoProvider() = default;
    /// A new description of the library.
    virtual std::shared_ptr<IClientLibraryInfo> GetClientLibraryInfo() const = 0;
};

/// Makes connections and contexts from a broker URL and default credentials.
/// Nothing is sent to the broker until a connection is started. The
/// application makes the factory (TKQConnectionFactory) and owns it; what it
/// makes is independent of it. Configure it from one thread; the Create
/// operations may then be called from any one thread at a time. Every Create
/// raises EConfigurationException when the URL is empty or its scheme is not
/// supported.
class OSTREL_EXPORT IConnectionFactory {
public:
    virtual ~IConnectionFactory() = default;
    /// A new connection with the factory's credentials, or with the given ones.
    /// A user and password written in the URL win over both.
    ///@{
    virtual IConnectionPtr CreateConnection() = 0;
    virtual IConnectionPtr CreateConnection(const std::string& userName, const std::string& password) = 0;
    ///@}
    /// A new context: a new connection with one session, in AutoAcknowledge
    /// mode unless a mode is given (SessionTransacted makes it transacted).
    ///@{
    virtual std::shared_ptr<IMQContext> CreateContext() = 0;
    virtual std::shared_ptr<IMQContext> CreateContext(TAcknowledgementMode sessionMode) = 0;
    virtual std::shared_ptr<IMQContext> CreateContext(const std::string& userName, const std::string& password) = 0;
    virtual std::shared_ptr<IMQContext> CreateContext(const std::string& userName, const std::string& password,
                                                      TAcknowledgementMode sessionMode) = 0;
    ///@}
};

/// A producer of the simplified interface: its own properties and header
/// values go onto every message it sends, until changed or cleared. The three
/// setters of the sending defaults and both Send forms return the producer,
/// so calls chain. Made by IMQContext::CreateProducer; holds the context's
/// session counted. Use it from one thread at a time.
class OSTREL_EXPORT IMQProducer {
public:
    virtual ~IMQProducer() = default;
    /// The sending defaults, as IMessageProducer's; the setters return this producer.
    ///@{
    virtual std::shared_ptr<IMQProducer> SetDeliveryMode(TDeliveryMode mode) = 0;
    virtual std::shared_ptr<IMQProducer> SetPriority(int32_t priority) = 0;
    virtual std::shared_ptr<IMQProducer> SetTimeToLive(int32_t ms) = 0;
    virtual TDeliveryMode GetDeliveryMode() const = 0;
    virtual int32_t GetPriority() const = 0;
    virtual int32_t GetTimeToLive() const = 0;
    ///@}
    /// The correlation id put on every message sent; empty puts none.
    ///@{
    virtual void SetJMSCorrelationID(const std::string& id) = 0;
    virtual std::string GetJMSCorrelationID() const = 0;
    ///@}
    /// The type put on every message sent; empty puts none.
    ///@{
    virtual std::string GetJMSType() const = 0;
    virtual void SetJMSType(const std::string& type) = 0;
    ///@}
    /// The reply-to destination put on every message sent; nullptr puts none.
    ///@{
    virtual void SetJMSReplyTo(IDestinationPtr destination) = 0;
    virtual IDestinationPtr GetJMSReplyTo() const = 0;
    ///@}
    /// Removes every property of the producer.
    virtual void ClearProperties() = 0;
    /// The names of the producer's properties, in the order they were first set.
    virtual PMStrings GetPropertyNames() const = 0;
    /// Whether the producer has a property of that name.
    virtual bool PropertyExists(const std::string& name) const = 0;
    /// Properties put on every message sent, as string properties. Getters
    /// never fail.
    ///@{
    virtual bool GetBooleanProperty(const std::string& name) const = 0;
    virtual void SetBooleanProperty(const std::string& name, bool value) = 0;
    virtual int32_t GetIntProperty(const std::string& name) const = 0;
    virtual void SetIntProperty(const std::string& name, int32_t value) = 0;
    virtual std::string GetStringProperty(const std::string& name) const = 0;
    virtual void SetStringProperty(const std::string& name, const std::string& value) = 0;
    ///@}
    /// Sends a new text message with the text.
    virtual std::shared_ptr<IMQProducer> Send(const IDestinationPtr& destination, const std::string& text) = 0;
    /// Sends the message with the producer's properties and header values put on it.
    virtual std::shared_ptr<IMQProducer> Send(const IDestinationPtr& destination, const IMessagePtr& message) = 0;
    /// With a listener, every later Send is asynchronous and the listener
    /// is told how each ended (see IMessageProducer's asynchronous Send);
    /// nullptr makes sends synchronous again. Returns this producer.
    virtual std::shared_ptr<IMQProducer> SetAsync(ICompletionListenerPtr listener) = 0;
    /// The listener of asynchronous sends; nullptr while sends are synchronous.
    virtual ICompletionListenerPtr GetAsync() const = 0;
};

/// A consumer of the simplified interface; every operation is that of
/// IMessageConsumer. Made by IMQContext::CreateConsumer; holds the context's
/// session counted. Threads as IMessageConsumer.
class OSTREL_EXPORT IMQConsumer {
public:
    virtual ~IMQConsumer() = default;
    /// As IMessageConsumer::Close.
    virtual void Close() = 0;
    /// As IMessageConsumer::GetMessageSelector.
    virtual std::string GetMessageSelector() const = 0;
    /// As IMessageConsumer's Receive, Receive(timeoutMs) and ReceiveNoWait.
    ///@{
    virtual IMessagePtr Receive() = 0;
    virtual IMessagePtr Receive(int32_t timeoutMs) = 0;
    virtual IMessagePtr ReceiveNoWait() = 0;
    ///@}
    /// As IMessageConsumer's listener operations.
    ///@{
    virtual std::shared_ptr<IMessageListener> GetMessageListener() const = 0;
    virtual void SetMessageListener(std::shared_ptr<IMessageListener> listener) = 0;
    ///@}
};

/// A connection with one session. The first CreateConsumer or CreateProducer
/// connects to the broker; nothing else does. Made by
/// IConnectionFactory::CreateContext and held by the application; it holds its
/// connection and session, and its producers and consumers hold the session.
/// Threads as the connection and session it forwards to: one application
/// thread. Also offers the connection's IFailoverOption, IMaxLineLength,
/// IHeartbeatSupport, ITransformationSupport, IConnectionInfo and
/// IConnectionStatistics.
class OSTREL_EXPORT IMQContext {
public:
    virtual ~IMQContext() = default;
    /// Closes the connection (and so the session), as IConnection::Close.
    virtual void Close() = 0;
    /// As ISession::Commit.
    virtual void Commit() = 0;
    /// Starts (and so connects) the connection, then as ISession::CreateBrowser.
    ///@{
    virtual std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue) = 0;
    virtual std::shared_ptr<IQueueBrowser> CreateBrowser(const std::shared_ptr<IQueue>& queue,
                                                         const std::string& messageSelector) = 0;
    ///@}
    /// As ISession::CreateBytesMessage.
    virtual std::shared_ptr<IBytesMessage> CreateBytesMessage() = 0;
    /// Starts (and so connects) the connection, then a consumer of the
    /// destination, subscribed when this returns (as ISession::CreateConsumer).
    /// A non-empty selector raises EIllegalArgumentException where the broker
    /// has no selectors (RabbitMQ).
    ///@{
    virtual std::shared_ptr<IMQConsumer> CreateConsumer(const IDestinationPtr& destination) = 0;
    virtual std::shared_ptr<IMQConsumer> CreateConsumer(const IDestinationPtr& destination,
                                                        const std::string& messageSelector) = 0;
    ///@}
    /// Starts the connection, then as ISession::CreateDurableSubscriber.
    ///@{
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name) = 0;
    virtual std::shared_ptr<ITopicSubscriber> CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name,
                                                                      const std::string& messageSelector) = 0;
    ///@}
    /// As ISession::CreateMapMessage.
    virtual std::shared_ptr<IMapMessage> CreateMapMessage() = 0;
    /// As ISession::CreateObjectMessage.
    ///@{
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage() = 0;
    virtual std::shared_ptr<IObjectMessage> CreateObjectMessage(TMessageObject object) = 0;
    ///@}
    /// Starts (and so connects) the connection, then a producer without a
    /// destination of its own.
    virtual std::shared_ptr<IMQProducer> CreateProducer() = 0;
    /// As ISession::CreateQueue.
    virtual std::shared_ptr<IQueue> CreateQueue(const std::string& queueName) = 0;
    /// As ISession::CreateTemporaryQueue.
    virtual std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() = 0;
    /// As ISession::CreateTemporaryTopic.
    virtual std::shared_ptr<ITemporaryTopic> CreateTemporaryTopic() = 0;
    /// As ISession::CreateTextMessage.
    ///@{
    virtual std::shared_ptr<ITextMessage> CreateTextMessage() = 0;
    virtual std::shared_ptr<ITextMessage> CreateTextMessage(const std::string& text) = 0;
    ///@}
    /// As ISession::CreateTopic.
    virtual std::shared_ptr<ITopic> CreateTopic(const std::string& topicName) = 0;
    /// The session's mode.
    virtual TAcknowledgementMode GetAcknowledgeMode() const = 0;
    /// The connection's client id.
    virtual std::string GetClientID() const = 0;
    virtual bool GetTransacted() const = 0;
    /// As ISession::Rollback.
    virtual void Rollback() = 0;
    /// As IConnection::Start.
    virtual void Start() = 0;
    /// As IConnection::Stop.
    virtual void Stop() = 0;
    /// Starts the connection, then as ISession::Unsubscribe.
    virtual void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) = 0;
};

using IMQContextPtr = std::shared_ptr<IMQContext>;

}  // namespace ostrel
