#include <ostrel/messaging/KQMQTransportRabbitMQ.h>

#include <algorithm>
#include <array>

#include <fmt/printf.h>

#include <ostrel/messaging/KQBytesMessage.h>
#include <ostrel/messaging/KQDestination.h>
#include <ostrel/messaging/KQMapMessage.h>
#include <ostrel/messaging/KQObjectMessage.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/core/Checked.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQStompFrame.h>

namespace ostrel {

namespace {
const char* const kReservedProperty = "%s is a reserved property name";
const char* const kUnknownTransformation = "Transformation error: unknown transformation %s";
const char* const kUnsupportedMessageType = "Unsupported Message Type";
const char* const kTemporaryQueueNotYetMade =
    "The temporary queue %s can be sent to once a message has arrived on it: %s makes it for the first "
    "message that names it as its reply-to";

const char* const kTrue = "true";
const char* const kTextContentType = "text/plain";
const char* const kBytesContentType = "application/octet-stream";

const char* const kQueueTypeHeader = "x-queue-type";
const char* const kStreamQueueType = "stream";
const char* const kSubscribeReceiptOption = "subscribe.receipt";
const char* const kBrokerOption = "broker";
// RabbitMQ's ERROR for a delivery to a subscription it has just cancelled;
// the consumer tag is "T_" and the subscription id.
const char* const kSubscriptionNotFound = "Subscription not found";
constexpr std::string_view kNoSubscriptionWithTag = "There is no current subscription with tag 'T_";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The value of a frame's header read in place, as GetHeader finds it (the
// first of a repeated header); empty when absent.
const std::string& HeaderValue(const IStompFrame& frame, std::string_view name) {
    static const std::string kAbsent;
    for (const TStompHeaderItem& header : frame.GetHeaders())
        if (header.Name == name) return header.Value;
    return kAbsent;
}

// The frame's body, moved out of the library's own frames.
TBytes TakeBody(IStompFrame& frame) {
    if (auto* own = dynamic_cast<TKQStompFrame*>(&frame)) return own->TakeBody();
    return frame.GetBody();
}

const char* const kNoTransformation =
    "%s message needs a transformation id (ITransformationSupport::%s) to be sent: without one it would "
    "arrive as a text message";
const char* const kMapKind = "A map";
const char* const kObjectKind = "An object";

// The id written into a map or object message's "transformation" header; none
// is refused, since the receiver would take the body for a text message.
const std::string& RequiredTransformation(const std::string& id, const char* kind, const char* setter) {
    if (id.empty()) throw EIllegalStateException(fmt::sprintf(kNoTransformation, kind, setter));
    return id;
}

// The smallest "timestamp" that can only be milliseconds: as seconds it would
// lie after the year 5000, as milliseconds it is 1973-03-03.
constexpr int64_t kMillisecondTimestamps = 100000000000;

// A received "timestamp": clients write milliseconds since 1970, AMQP
// publishers (RabbitMQ passes their timestamp on) whole seconds. A value that
// can only be milliseconds is read as such, to the millisecond; a smaller one
// as seconds. Missing, unreadable or not positive: 0, not set.
TDateTime TimestampOf(const std::string& text) {
    const int64_t value = StrToInt64Def(text, 0);
    if (value <= 0) return 0;
    if (value >= kMillisecondTimestamps) return value;
    return value * 1000;
}

// Priorities a received message can carry; anything outside is clamped.
constexpr int32_t kLowestReceivedPriority = 0;
constexpr int32_t kHighestReceivedPriority = 9;

// Header names the library writes itself on a SEND, beyond the standard
// STOMP ones, and the headers of one delivery: a property of such a name
// would overwrite or duplicate them.
constexpr std::array<std::string_view, 5> kLibraryHeaders = {"content-type", "transformation", "receipt", "expiration",
                                                             "subscription"};
}  // namespace

void TKQMQTransportRabbitMQ::HandleMessageFrame(const std::shared_ptr<IStompFrame>& frame) {
    ClearLastMessage();
    const std::string& subscription = HeaderValue(*frame, "subscription");
    std::shared_ptr<TKQMessage> message;
    try {
        bool takesText = false;
        message = MessageOfFrame(*frame, subscription, takesText);
        FrameToMessage(*message, *frame);
        // Last, once nothing can fail: the frame, done with after this
        // delivery, hands its octets over as the text.
        if (takesText) static_cast<TKQTextMessage&>(*message).SetText(TakeBody(*frame));
    } catch (const std::exception& e) {
        // Still delivered to its consumer, which says why it cannot hand it
        // over and, where the broker waits for an answer, gives it back.
        message = std::make_shared<TKQBytesMessage>(ClientLink(), subscription, frame->GetBody());
        message->SetJMSMessageID(frame->GetHeader("message-id"));
        message->SetJMSRedelivered(frame->GetHeader("redelivered") == kTrue);
        for (const TStompHeaderItem& header : frame->GetHeaders())
            if (!IsStandardHeader(header.Name) && !message->PropertyExists(header.Name))
                message->SetStringProperty(header.Name, header.Value);
        message->MarkUndeliverable(e.what());
    }
    message->MarkReceived(GetGeneration());
    if (IsSelfSubscribedTemporary(subscription)) {
        // The broker names the queue it made in the "destination" of what arrives on it.
        std::string made = GetBrokerRules().MadeTemporaryQueue(frame->GetHeader("destination"));
        if (!made.empty()) {
            std::lock_guard lock(temporaryQueuesLock_);
            temporaryQueues_.try_emplace(subscription, std::move(made));
        }
    }
    DeliverMessage(message);
}

std::shared_ptr<TKQMessage> TKQMQTransportRabbitMQ::MessageOfFrame(const IStompFrame& frame,
                                                                  const std::string& subscription,
                                                                  bool& takesText) {
    const std::string& contentType = HeaderValue(frame, "content-type");
    std::shared_ptr<TKQMessage> message;
    if (StartsWith(contentType, "text/") || (contentType.empty() && GetBrokerRules().IsUnlabelledText(frame))) {
        const std::string& transformation = HeaderValue(frame, "transformation");
        if (!transformation.empty()) {
            if (transformation == GetObjectTransformationID())
                message = std::make_shared<TKQObjectMessage>(ClientLink(), subscription, frame.GetBody());
            else if (transformation == GetMapTransformationID())
                message = std::make_shared<TKQMapMessage>(ClientLink(), subscription, frame.GetBody());
            else
                throw EMQException(fmt::sprintf(kUnknownTransformation, Utf8Excerpt(transformation)));
        } else {
            switch (TextCharsetOf(contentType)) {
                case TTextCharset::Utf8: {
                    // Octets that are not UTF-8 (a binary body some peer labelled
                    // text) are handed on as they came: read as text they would be lost.
                    if (!IsValidUtf8(frame.GetBody())) {
                        message = std::make_shared<TKQBytesMessage>(ClientLink(), subscription, frame.GetBody());
                        break;
                    }
                    // Checked once: the octets are the text as they stand,
                    // taken from the frame by the caller.
                    message = std::make_shared<TKQTextMessage>(ClientLink(), subscription);
                    takesText = true;
                    break;
                }
                case TTextCharset::Latin1: {
                    auto text = std::make_shared<TKQTextMessage>(ClientLink(), subscription);
                    text->SetText(Latin1ToUtf8(frame.GetBody()));
                    message = std::move(text);
                    break;
                }
                case TTextCharset::Other:
                    // Octets the library cannot read as text: handed on as
                    // they came, the "content-type" property naming them.
                    message = std::make_shared<TKQBytesMessage>(ClientLink(), subscription, frame.GetBody());
                    break;
            }
        }
    } else {
        message = std::make_shared<TKQBytesMessage>(ClientLink(), subscription, frame.GetBody());
    }
    return message;
}

void TKQMQTransportRabbitMQ::FrameToMessage(TKQMessage& message, const IStompFrame& frame) const {
    message.SetJMSMessageID(HeaderValue(frame, "message-id"));
    message.SetJMSCorrelationID(HeaderValue(frame, "correlation-id"));
    const std::string& destination = HeaderValue(frame, "destination");
    if (!destination.empty()) message.SetJMSDestination(CreateDestinationFromStompName(destination));
    message.SetJMSExpiration(ExpirationOf(frame));
    message.SetJMSDeliveryMode(HeaderValue(frame, "persistent") == kTrue ? TDeliveryMode::Persistent
                                                                      : TDeliveryMode::NonPersistent);
    message.SetJMSPriority(
        std::clamp(StrToIntDef(HeaderValue(frame, "priority"), 0), kLowestReceivedPriority, kHighestReceivedPriority));
    const std::string& replyTo = HeaderValue(frame, "reply-to");
    if (!replyTo.empty()) message.SetJMSReplyTo(CreateDestinationFromStompName(replyTo));
    message.SetJMSTimestamp(TimestampOf(HeaderValue(frame, "timestamp")));
    message.SetJMSType(HeaderValue(frame, "type"));
    message.SetJMSRedelivered(HeaderValue(frame, "redelivered") == kTrue);
    message.ReserveProperties(frame.GetHeaders().size());
    for (const TStompHeaderItem& header : frame.GetHeaders()) {
        if (IsStandardHeader(header.Name)) continue;
        // A repeated header counts with its first value, as the frame's own
        // GetHeader reads it.
        if (message.PropertyExists(header.Name)) continue;
        message.SetStringProperty(header.Name, header.Value);
    }
}

TDateTime TKQMQTransportRabbitMQ::ExpirationOf(const IStompFrame& frame) const {
    return GetBrokerRules().ExpirationOf(frame);
}

void TKQMQTransportRabbitMQ::MessageToFrame(const IMessage& message, IStompFrame& frame,
                                            TStompVersion /*level*/) const {
    const std::string correlationId = message.GetJMSCorrelationID();
    if (!correlationId.empty()) frame.AddHeader("correlation-id", correlationId);
    GetBrokerRules().AddExpiry(message, frame);
    if (message.GetJMSDeliveryMode() == TDeliveryMode::Persistent) frame.AddHeader("persistent", kTrue);
    if (message.GetJMSPriority() != 0) frame.AddHeader("priority", IntToStr(message.GetJMSPriority()));
    if (IDestinationPtr replyTo = message.GetJMSReplyTo())
        frame.AddHeader("reply-to", DestinationNameWithoutOptions(replyTo));
    const std::string type = message.GetJMSType();
    if (!type.empty()) frame.AddHeader("type", type);
    if (auto transaction = dynamic_cast<const IMessageTransaction*>(&message)) {
        const std::string transactionId = transaction->GetTransactionID();
        if (!transactionId.empty()) frame.AddHeader("transaction", transactionId);
    }
    if (const auto* own = dynamic_cast<const TKQMessage*>(&message)) {
        // The properties as stored: no list of names is made for each send.
        for (const TPrimitiveMapItem& item : own->GetPropertyItems()) {
            CheckPropertyName(item.Name);
            frame.AddHeader(item.Name, item.Value);
        }
    } else {
        for (const std::string& name : message.GetPropertyNames()) {
            CheckPropertyName(name);
            frame.AddHeader(name, message.GetStringProperty(name));
        }
    }
    switch (KindOf(message)) {
        case TMessageKind::Text:
            frame.SetBody(dynamic_cast<const ITextMessage&>(message).GetText());
            frame.AddHeader("content-type", kTextContentType);
            break;
        case TMessageKind::Bytes:
            frame.SetBody(dynamic_cast<const IBytesMessage&>(message).GetBytes());
            frame.AddHeader("content-type", kBytesContentType);
            break;
        case TMessageKind::Object:
            // Body bytes are UTF-8 text already, so they go out unchanged.
            frame.SetBody(dynamic_cast<const IMessageBodyBytes&>(message).GetBodyBytes());
            frame.AddHeader("content-type", kTextContentType);
            frame.AddHeader("transformation", RequiredTransformation(GetObjectTransformationID(), kObjectKind,
                                                                     "SetObjectTransformationID"));
            break;
        case TMessageKind::Map:
            frame.SetBody(dynamic_cast<const IMessageBodyBytes&>(message).GetBodyBytes());
            frame.AddHeader("content-type", kTextContentType);
            frame.AddHeader("transformation",
                            RequiredTransformation(GetMapTransformationID(), kMapKind, "SetMapTransformationID"));
            break;
        default:
            throw EMQException(kUnsupportedMessageType);
    }
}

bool TKQMQTransportRabbitMQ::IsReservedPropertyName(const std::string& name) const {
    return std::find(StompHeaderNames.begin(), StompHeaderNames.end(), name) != StompHeaderNames.end() ||
           std::find(kLibraryHeaders.begin(), kLibraryHeaders.end(), name) != kLibraryHeaders.end();
}

void TKQMQTransportRabbitMQ::CheckPropertyName(const std::string& name) const {
    if (IsReservedPropertyName(name)) throw EKQReservedProperty(fmt::sprintf(kReservedProperty, name));
}

bool TKQMQTransportRabbitMQ::IsStandardHeader(const std::string& name) const {
    return std::find(StandardMessageHeaders.begin(), StandardMessageHeaders.end(), name) !=
           StandardMessageHeaders.end();
}

IDestinationPtr TKQMQTransportRabbitMQ::CreateDestinationFromStompName(const std::string& text) const {
    return GetBrokerRules().DestinationOf(text);
}

std::string TKQMQTransportRabbitMQ::GetDestinationName(const IDestinationPtr& destination) const {
    return GetBrokerRules().DestinationName(destination);
}

std::string TKQMQTransportRabbitMQ::GetSendDestinationName(const IDestinationPtr& destination) const {
    CheckNotDeleted(destination);
    std::string name = GetDestinationName(destination);
    // A broker whose temporary queues are subscribed takes a SEND to them as named.
    if (!IsSelfSubscribedTemporary(name)) return name;
    std::lock_guard lock(temporaryQueuesLock_);
    const auto made = temporaryQueues_.find(name);
    if (made == temporaryQueues_.end())
        throw EIllegalStateException(fmt::sprintf(
            kTemporaryQueueNotYetMade, name.substr(GetBrokerRules().SelfSubscribedTemporaryPrefix().size()),
            GetBrokerRules().Name()));
    return made->second;
}

bool TKQMQTransportRabbitMQ::IsSelfSubscribedTemporary(const std::string& stompName) const {
    const std::string_view prefix = GetBrokerRules().SelfSubscribedTemporaryPrefix();
    return !prefix.empty() && StartsWith(stompName, prefix);
}

bool TKQMQTransportRabbitMQ::BrokerEscapesHeadersAtStomp10() const {
    return GetBrokerRules().EscapesHeadersAtStomp10();
}

void TKQMQTransportRabbitMQ::SelectBrokerRules(const IStompFrame* connected) {
    if (connected == nullptr) {
        // Each connect reads the option again; a failover may reach another broker.
        const TKQBrokerRules* forced = ForcedBrokerRules(GetParameter(kBrokerOption));
        forcedRules_.store(forced, std::memory_order_release);
        if (forced) rules_.store(forced, std::memory_order_release);
        return;
    }
    const TKQBrokerRules* forced = forcedRules_.load(std::memory_order_acquire);
    rules_.store(forced ? forced : &BrokerRulesOfServer(connected->GetHeader("server")), std::memory_order_release);
}

bool TKQMQTransportRabbitMQ::IsErrorNotice(const IStompFrame& error) const {
    if (error.GetHeader("message") != kSubscriptionNotFound) return false;
    const std::string body = error.GetBodyAsString();
    if (!StartsWith(body, kNoSubscriptionWithTag) || body.size() < kNoSubscriptionWithTag.size() + 2) return false;
    const size_t end = body.rfind('\'');
    if (end == std::string::npos || end < kNoSubscriptionWithTag.size()) return false;
    return IsClosedSubscription(body.substr(kNoSubscriptionWithTag.size(), end - kNoSubscriptionWithTag.size()));
}

void TKQMQTransportRabbitMQ::ConnectionLost(const std::exception_ptr& reason) {
    {
        std::lock_guard lock(temporaryQueuesLock_);
        temporaryQueues_.clear();
    }
    TKQAbstractTransport::ConnectionLost(reason);
}

TKQMQTransportRabbitMQ::TKQMQTransportRabbitMQ() {
    // RabbitMQ creates a stream on its own time and closes the whole
    // connection when a stream consumer cannot start (the stream is not there
    // yet, say), or when it is cancelled while an earlier cancel is still
    // under way: stream subscriptions always wait for their receipts, both
    // ways, so that a failure is raised by the call that caused it and the
    // next command finds the broker done with this one.
    // Every other subscription waits for its receipt too, unless
    // "subscribe.receipt" is "false": a topic or exchange drops what is
    // published before its binding exists, so a consumer counts as made once
    // the broker has it.
    SetForcedSubscriptionReceipts([this](const IStompFrame& subscribe) {
        if (subscribe.GetHeader(kQueueTypeHeader) == kStreamQueueType) return TForcedReceipt::SubscribeAndUnsubscribe;
        if (GetParameter(kSubscribeReceiptOption) == "false") return TForcedReceipt::AsOptions;
        return TForcedReceipt::Subscribe;
    });
}

// The receive thread calls back into this object (frames, a lost
// connection): it ends here, before the destructors of the bases run.
TKQMQTransportRabbitMQ::~TKQMQTransportRabbitMQ() { EndCallbacks(); }

void TKQMQTransportRabbitMQ::Unsubscribe(const std::string& subscriptionId) {
    // Consumers on temporary queues never subscribed: the broker subscribed
    // them when their queue was first named.
    if (IsSelfSubscribedTemporary(subscriptionId)) return;
    TKQStompClient::Unsubscribe(subscriptionId);
}

void TKQMQTransportRabbitMQ::CheckDurableRemoval(const std::string& subscriptionName) const {
    GetBrokerRules().CheckDurableRemoval(subscriptionName, GetClientID(), GetCommAdapter()->GetStompVersion());
}

void TKQMQTransportRabbitMQ::UnsubscribeDurable(const std::string& /*destination*/,
                                                const std::string& subscriptionName) {
    TKQStompFrame frame("UNSUBSCRIBE");
    GetBrokerRules().AddDurableRemovalHeaders(subscriptionName, frame);
    // A refused removal leaves the subscription's queue filling: the broker's
    // answer is always waited for, so that a failure is told.
    SendFrameWithForcedReceipt(frame);
}

}  // namespace ostrel
