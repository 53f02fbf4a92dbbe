#include <ostrel/messaging/KQAbstractTransport.h>

#include <fmt/printf.h>

#include <utility>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Logging.h>
#include <ostrel/messaging/KQMessage.h>
#include <ostrel/wire/KQStompFrame.h>
#include <ostrel/transport/KQAdapterRegistry.h>
#include <ostrel/transport/KQCommAdapterIndy.h>

namespace ostrel {

namespace {

// What a synchronous read on the calling thread delivered: another
// session's thread may be reading and delivering at the same time.
struct TReadSlot;
thread_local TReadSlot* tReadSlot = nullptr;
struct TReadSlot {
    explicit TReadSlot(const TKQAbstractTransport& transport)
        : Transport(transport), Saved(std::exchange(tReadSlot, this)) {}
    ~TReadSlot() { tReadSlot = Saved; }
    TReadSlot(const TReadSlot&) = delete;
    TReadSlot& operator=(const TReadSlot&) = delete;

    const TKQAbstractTransport& Transport;
    TReadSlot* Saved;
    IMessagePtr Message;
};
const char* const kNoAdapter = "No communication adapter registered";
const char* const kUnsupportedMessageType = "Unsupported Message Type";
const char* const kDestinationParameters = "Destination must not contain parameters";
const char* const kSameTransformationIds = "The transformation IDs for map and object messages must be different";
const char* const kConnectionLost = "The connection to the broker was lost: %s";

void CheckNoParameters(const std::string& destination) {
    if (destination.find('?') != std::string::npos && destination.find('=') != std::string::npos)
        throw EMQException(kDestinationParameters);
}
}  // namespace

TKQAbstractTransport::TKQAbstractTransport() {
    EnsureCommAdapterIndyRegistered();
    if (AdapterClassCount() < 1) throw EKQNoCommAdapterInstalled(kNoAdapter);
    SetCommAdapter(CreateDefaultAdapter());
}

TKQAbstractTransport::~TKQAbstractTransport() { EndCallbacks(); }

TKQAbstractTransport::TMessageKind TKQAbstractTransport::KindOf(const IMessage& message) {
    if (dynamic_cast<const ITextMessage*>(&message) != nullptr) return TMessageKind::Text;
    if (dynamic_cast<const IBytesMessage*>(&message) != nullptr) return TMessageKind::Bytes;
    if (dynamic_cast<const IMessageBodyBytes*>(&message) != nullptr) {
        if (dynamic_cast<const IObjectMessage*>(&message) != nullptr) return TMessageKind::Object;
        if (dynamic_cast<const IMapMessage*>(&message) != nullptr) return TMessageKind::Map;
    }
    throw EMQException(kUnsupportedMessageType);
}

TKQAbstractTransport::TOutgoing TKQAbstractTransport::PrepareOutgoing(IMessage& message, const std::string& destination,
                                                                      TBodyUse bodyUse) {
    // Bytes messages always carry their length, and so does every message
    // where the broker's rules allow it. Elsewhere the other kinds leave it out
    // so that the broker's other clients take them as text, unless the body
    // holds a NUL octet, which would otherwise end the frame early and lose the rest.
    TOutgoing outgoing;
    outgoing.OmitContentLength = KindOf(message) != TMessageKind::Bytes && !SendsTextWithContentLength();
    CheckNoParameters(destination);
    // A taken body is put back after the mapping, which then copies an empty one.
    TBytes body;
    auto* own = bodyUse == TBodyUse::Take ? dynamic_cast<TKQMessage*>(&message) : nullptr;
    const bool taken = own != nullptr && own->TakeBody(body);
    MessageToFrame(message, outgoing.Frame, GetCommAdapter()->GetStompVersion());
    if (taken) outgoing.Frame.SetBody(std::move(body));
    if (outgoing.OmitContentLength && outgoing.Frame.GetBody().find('\0') != TBytes::npos)
        outgoing.OmitContentLength = false;
    return outgoing;
}

void TKQAbstractTransport::TransmitMessage(const IMessagePtr& message, const std::string& destination,
                                           int32_t sendTimeoutMs, bool* written, TBodyUse bodyUse) {
    Assert(message != nullptr);
    TOutgoing outgoing = PrepareOutgoing(*message, destination, bodyUse);
    const bool receiptRequired = message->GetJMSDeliveryMode() == TDeliveryMode::Persistent;
    Send(destination, outgoing.Frame.TakeBody(), outgoing.Frame.GetHeaders(), outgoing.OmitContentLength,
         receiptRequired, sendTimeoutMs, written);
}

void TKQAbstractTransport::TransmitMessageAsync(const IMessagePtr& message, const std::string& destination,
                                                int32_t sendTimeoutMs, const void* owner, TSendCompletion done,
                                                TBodyUse bodyUse) {
    Assert(message != nullptr);
    TOutgoing outgoing = PrepareOutgoing(*message, destination, bodyUse);
    SendAsync(destination, outgoing.Frame.TakeBody(), outgoing.Frame.GetHeaders(), outgoing.OmitContentLength,
              sendTimeoutMs, owner, std::move(done));
}

IMessagePtr TKQAbstractTransport::ReceiveMessage() {
    CheckNotLost();
    TReadSlot slot(*this);
    GetCommAdapter()->ReceiveFrame();
    return slot.Message;
}

IMessagePtr TKQAbstractTransport::ReceiveMessageWithin(int32_t timeoutMs) {
    CheckNotLost();
    TReadSlot slot(*this);
    GetCommAdapter()->ReadOneMessage(timeoutMs, false);
    return slot.Message;
}

IMessagePtr TKQAbstractTransport::PollMessage() {
    CheckNotLost();
    TReadSlot slot(*this);
    GetCommAdapter()->PollFrame();
    return slot.Message;
}

std::string TKQAbstractTransport::DestinationNameWithoutOptions(const IDestinationPtr& destination) const {
    std::string name = GetDestinationName(destination);
    const size_t query = name.find('?');
    if (query != std::string::npos) name.erase(query);
    return name;
}

void TKQAbstractTransport::SetMapTransformationID(const std::string& id) {
    std::lock_guard lock(transformationLock_);
    if (id == mapTransformationId_) return;
    if (id == objectTransformationId_) throw EIllegalArgumentException(kSameTransformationIds);
    mapTransformationId_ = id;
}

std::string TKQAbstractTransport::GetMapTransformationID() const {
    std::lock_guard lock(transformationLock_);
    return mapTransformationId_;
}

void TKQAbstractTransport::SetObjectTransformationID(const std::string& id) {
    std::lock_guard lock(transformationLock_);
    if (id == objectTransformationId_) return;
    if (id == mapTransformationId_) throw EIllegalArgumentException(kSameTransformationIds);
    objectTransformationId_ = id;
}

std::string TKQAbstractTransport::GetObjectTransformationID() const {
    std::lock_guard lock(transformationLock_);
    return objectTransformationId_;
}

void TKQAbstractTransport::CheckNotLost() const {
    // The broker's ERROR is what every call after it raises.
    RaiseServerError();
    if (GetConnected()) return;
    if (const std::exception_ptr failure = GetConnectionFailure())
        throw EKQStompClientNotConnectedError(fmt::sprintf(kConnectionLost, LogText(failure)));
}

void TKQAbstractTransport::SetConnectionLostHandler(TConnectionLostHandler handler) {
    std::lock_guard lock(connectionLostLock_);
    connectionLostHandler_ = std::move(handler);
}

void TKQAbstractTransport::ConnectionLost(const std::exception_ptr& reason) {
    {
        // The broker's session ended with every delivery of its subscriptions.
        std::lock_guard lock(closedSubscriptionsLock_);
        closedSubscriptions_.clear();
    }
    TConnectionLostHandler handler;
    {
        std::lock_guard lock(connectionLostLock_);
        handler = connectionLostHandler_;
    }
    if (handler) handler(reason);
}

void TKQAbstractTransport::DeliverMessage(const IMessagePtr& message) {
    {
        std::lock_guard lock(lastMessageLock_);
        lastMessage_ = message;
    }
    if (tReadSlot && &tReadSlot->Transport == this) tReadSlot->Message = message;
    if (messageHandler_) messageHandler_(message);
}

std::weak_ptr<TKQStompClient> TKQAbstractTransport::ClientLink() {
    std::weak_ptr<TKQAbstractTransport> self = weak_from_this();
    // Owned any other way than by a std::shared_ptr, the transport would hand
    // out messages that can never be acknowledged.
    Assert(!self.expired());
    return self;
}

void TKQAbstractTransport::MarkSubscriptionClosed(const std::string& subscriptionId) {
    std::lock_guard lock(closedSubscriptionsLock_);
    closedSubscriptions_.insert(subscriptionId);
}

void TKQAbstractTransport::MarkSubscriptionOpen(const std::string& subscriptionId) {
    std::lock_guard lock(closedSubscriptionsLock_);
    closedSubscriptions_.erase(subscriptionId);
}

bool TKQAbstractTransport::IsClosedSubscription(const std::string& subscriptionId) const {
    std::lock_guard lock(closedSubscriptionsLock_);
    return closedSubscriptions_.count(subscriptionId) > 0;
}

}  // namespace ostrel
