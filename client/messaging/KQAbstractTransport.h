#pragma once
// TKQAbstractTransport: the STOMP client as the messaging interface uses it.
// It sends messages as SEND frames, turns MESSAGE frames into messages and
// hands them to its message handler, and offers the synchronous receives.
// The broker's rules (destination names, header mapping) are left to a
// subclass through the abstract operations below.
//
// Ownership: the connection owns its transport through a std::shared_ptr
// (std::make_shared); received messages keep a std::weak_ptr to it for
// Acknowledge and Nack, so a message never outlives it dangerously. A
// transport owned any other way fails an assertion on its first MESSAGE.
//
// Threads: like the client, no lock but for the transformation ids. MESSAGE
// frames are handled on the thread that read them; set the message handler
// before the receive thread starts. LastMessage means something only to a
// synchronous receive on that same thread, and the session refuses
// synchronous receives while the receive thread runs.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/stomp/KQStompClient.h>
#include <ostrel/wire/KQStompFrame.h>

namespace ostrel {

class TKQAbstractTransport : public TKQStompClient, public std::enable_shared_from_this<TKQAbstractTransport> {
public:
    using TMessageHandler = std::function<void(const IMessagePtr& message)>;
    // Told once when the connected session ends without Disconnect, with the
    // error that ended it; on the thread that found it. Must not raise.
    using TConnectionLostHandler = std::function<void(const std::exception_ptr& reason)>;

    // Takes the registry's default adapter; EKQNoCommAdapterInstalled when none is registered.
    TKQAbstractTransport();
    // Ends the adapter first: its receive thread may be handing a frame to this object.
    ~TKQAbstractTransport() override;

    // When a received message expires, from the frame's "expiration" header.
    virtual TDateTime ExpirationOf(const IStompFrame& frame) const = 0;
    // Writes the message's fields, properties and body into an empty frame.
    virtual void MessageToFrame(const IMessage& message, IStompFrame& frame, TStompVersion level) const = 0;
    // Whether a property of this name would collide with a header the library
    // writes itself or one that belongs to a single delivery.
    virtual bool IsReservedPropertyName(const std::string& name) const = 0;
    // Refuses a property name that would collide with a STOMP header.
    virtual void CheckPropertyName(const std::string& name) const = 0;
    // Whether a received header maps to a message field (and so is no property).
    virtual bool IsStandardHeader(const std::string& name) const = 0;
    // Whether a message received but not taken goes back with a NACK (see
    // TKQBrokerRules).
    virtual bool GivesBackByNack() const { return true; }
    virtual IDestinationPtr CreateDestinationFromStompName(const std::string& text) const = 0;
    virtual std::string GetDestinationName(const IDestinationPtr& destination) const = 0;
    // Where a SEND to the destination goes; differs from GetDestinationName
    // where the broker names a destination only once it exists.
    virtual std::string GetSendDestinationName(const IDestinationPtr& destination) const = 0;
    // Whether a consumer on one of this connection's temporary queues
    // subscribes to it; false where the broker subscribes it itself.
    virtual bool SubscribesTemporaryQueues() const { return false; }
    // The destination options that make a SUBSCRIBE of the named durable
    // subscription (see TKQBrokerRules).
    virtual std::string DurableSubscriptionOptions(const std::string& subscriptionName) const = 0;
    // Whether a durable subscription is removed while inactive (its consumer
    // closed first) rather than while active.
    virtual bool RemovesDurableSubscriptionsWhileInactive() const = 0;
    // Raises EMQException when the broker cannot remove the named durable
    // subscription on this session; nothing here.
    virtual void CheckDurableRemoval(const std::string& /*subscriptionName*/) const {}
    // Whether a consumer may have a message selector.
    virtual bool HasSelectors() const { return false; }
    // Whether the broker has temporary topics, and queue browsers.
    virtual bool HasTemporaryTopics() const { return false; }
    virtual bool HasQueueBrowsers() const { return false; }
    // The broker's name, as a refusal of one of its missing features names it.
    virtual std::string BrokerName() const { return "The broker"; }
    // The destination option of a no-local subscription; empty where the
    // broker has none.
    virtual std::string NoLocalOption() const { return std::string(); }
    // The SUBSCRIBE header of a subscription's prefetch bound.
    virtual std::string_view PrefetchHeader() const { return "prefetch-count"; }
    // Whether every SEND carries its "content-length", text too; where not,
    // only bytes messages and bodies holding a NUL octet do.
    virtual bool SendsTextWithContentLength() const { return false; }

    // Sends the message to a STOMP destination; a persistent message waits for
    // its RECEIPT, unless it is sent in a transaction (see TKQStompClient::Send).
    // sendTimeoutMs -1 leaves the socket's send time-out as it is.
    // written: see TKQStompClient::Send. With TBodyUse::Take the frame takes
    // the message's body over instead of copying it (TKQMessage::TakeBody):
    // for a message that is not used again, such as a session's stamped copy.
    enum class TBodyUse { Copy, Take };
    void TransmitMessage(const IMessagePtr& message, const std::string& destination, int32_t sendTimeoutMs,
                         bool* written = nullptr, TBodyUse bodyUse = TBodyUse::Copy);
    // Sends the message with a receipt request and returns without waiting
    // for it; done runs once the send is settled (see SendAsync).
    void TransmitMessageAsync(const IMessagePtr& message, const std::string& destination, int32_t sendTimeoutMs,
                              const void* owner, TSendCompletion done, TBodyUse bodyUse = TBodyUse::Copy);
    // Each reads one frame on the calling thread and returns the message made
    // from it, or none when that frame was no MESSAGE (or nothing came).
    // Once the session has ended without Disconnect they raise
    // EKQStompClientNotConnectedError naming what ended it.
    IMessagePtr ReceiveMessage();
    IMessagePtr ReceiveMessageWithin(int32_t timeoutMs);
    IMessagePtr PollMessage();

    // GetDestinationName cut before its first "?".
    std::string DestinationNameWithoutOptions(const IDestinationPtr& destination) const;

    void SetMessageHandler(TMessageHandler handler) { messageHandler_ = std::move(handler); }
    const TMessageHandler& GetMessageHandler() const { return messageHandler_; }
    void SetConnectionLostHandler(TConnectionLostHandler handler);

    // The "transformation" values of map and object messages. Setting one to
    // its current value does nothing; to the other's current value raises
    // EIllegalArgumentException. Kept under a lock: they may change at any
    // time, also while the receive thread reads them.
    void SetMapTransformationID(const std::string& id);
    std::string GetMapTransformationID() const;
    void SetObjectTransformationID(const std::string& id);
    std::string GetObjectTransformationID() const;

    IMessagePtr GetLastMessage() const {
        std::lock_guard lock(lastMessageLock_);
        return lastMessage_;
    }

    // Subscriptions this connection has closed: what the broker still
    // delivers for one (it was on its way when the UNSUBSCRIBE went out) is
    // dropped unseen, and it stays the broker's until the connection closes.
    // A new SUBSCRIBE with the same id opens it again, and a lost connection
    // forgets them all. Any thread.
    ///@{
    void MarkSubscriptionClosed(const std::string& subscriptionId);
    void MarkSubscriptionOpen(const std::string& subscriptionId);
    bool IsClosedSubscription(const std::string& subscriptionId) const;
    ///@}

protected:
    enum class TMessageKind { Text, Bytes, Object, Map };
    // The kind a message is sent as; EMQException "Unsupported Message Type"
    // for any other (a map or object message must offer IMessageBodyBytes).
    static TMessageKind KindOf(const IMessage& message);

    void ConnectionLost(const std::exception_ptr& reason) override;
    void ClearLastMessage() {
        std::lock_guard lock(lastMessageLock_);
        lastMessage_.reset();
    }
    // Keeps the message as the last one and calls the message handler.
    void DeliverMessage(const IMessagePtr& message);
    // The link received messages keep for Acknowledge and Nack.
    std::weak_ptr<TKQStompClient> ClientLink();

private:
    // The frame of a message: headers and body, and whether the body goes
    // without "content-length".
    struct TOutgoing {
        TKQStompFrame Frame;
        bool OmitContentLength = false;
    };
    TOutgoing PrepareOutgoing(IMessage& message, const std::string& destination, TBodyUse bodyUse);
    // Raises when the session has ended without Disconnect.
    void CheckNotLost() const;

    TMessageHandler messageHandler_;
    // Set by the application thread, called by whichever thread finds the loss.
    mutable std::mutex connectionLostLock_;
    TConnectionLostHandler connectionLostHandler_;
    mutable std::mutex transformationLock_;
    std::string mapTransformationId_;     // under transformationLock_
    std::string objectTransformationId_;  // under transformationLock_
    // Leaf: whoever reads delivers, any session's thread may look.
    mutable std::mutex lastMessageLock_;
    IMessagePtr lastMessage_;
    mutable std::mutex closedSubscriptionsLock_;
    std::unordered_set<std::string> closedSubscriptions_;  // under closedSubscriptionsLock_
};

}  // namespace ostrel
