#include <ostrel/messaging/KQBrokerRules.h>

#include <algorithm>
#include <string_view>

#include <fmt/printf.h>

#include <ostrel/core/Checked.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/messaging/KQDestination.h>
#include <ostrel/messaging/KQMessage.h>

namespace ostrel {

namespace {
const char* const kDestinationUnassigned = "Destination is unassigned";
const char* const kTemporaryTopicName = "GetDestinationName";
const char* const kUnknownStompName = "CreateDestinationFromStompName for \"%s\" failed";
const char* const kInterfaceNotSupported = "Interface not supported";
const char* const kUnknownBroker = "Unknown broker \"%s\" in the option broker: rabbitmq, activemq or auto";
const char* const kForeignDestination = "%s has no destination \"%s\": %s is a RabbitMQ destination";
const char* const kForeignOption = "%s has no destination option %s (a RabbitMQ option): %s";

constexpr std::string_view kQueuePrefix = "/queue/";
constexpr std::string_view kTopicPrefix = "/topic/";
constexpr std::string_view kExchangePrefix = "/exchange/";
constexpr std::string_view kAmqQueuePrefix = "/amq/queue/";
constexpr std::string_view kTempQueuePrefix = "/temp-queue/";
constexpr std::string_view kReplyQueuePrefix = "/reply-queue/";
constexpr std::string_view kRemoteTempQueuePrefix = "/remote-temp-queue/";
constexpr std::string_view kTempTopicPrefix = "/temp-topic/";
constexpr std::string_view kRemoteTempTopicPrefix = "/remote-temp-topic/";
// Names RabbitMQ gives the queues behind /temp-queue/ destinations.
constexpr std::string_view kServerNamedQueue = "amq.gen";
// RabbitMQ's destination options that only its queues know.
constexpr std::string_view kRabbitOptions[] = {"x-queue-type", "x-stream-offset", "x-max-length", "x-message-ttl",
                                               "x-dead-letter-exchange", "x-queue-name"};
constexpr std::string_view kActiveMQServer = "ActiveMQ";
const char* const kSubscriptionNameHeader = "activemq.subscriptionName";
const char* const kDurableRemovalAt10 =
    "%s removes a durable subscription at STOMP 1.0 only when its name is the connection's client id: connect at "
    "STOMP 1.1 or 1.2 to remove %s";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The text from a 0-based position on; empty when the text is shorter.
std::string From(const std::string& text, size_t pos) { return pos < text.size() ? text.substr(pos) : std::string(); }

std::string QueueName(const IDestinationPtr& destination) {
    auto queue = std::dynamic_pointer_cast<IQueue>(destination);
    if (!queue) throw EIntfCastError(kInterfaceNotSupported);
    return queue->GetQueueName();
}

std::string TopicName(const IDestinationPtr& destination) {
    auto topic = std::dynamic_pointer_cast<ITopic>(destination);
    if (!topic) throw EIntfCastError(kInterfaceNotSupported);
    return topic->GetTopicName();
}

// The message's time to live in milliseconds when it has one; 0 otherwise.
int64_t TimeToLiveOf(const IMessage& message) {
    if (const auto* own = dynamic_cast<const TKQMessage*>(&message); own && own->GetTimeToLive() > 0)
        return static_cast<int64_t>(own->GetTimeToLive());
    return 0;
}

class TRabbitMQRules final : public TKQBrokerRules {
public:
    const char* Name() const override { return "RabbitMQ"; }
    bool EscapesHeadersAtStomp10() const override { return true; }
    bool GivesBackByNack() const override { return true; }

    void AddExpiry(const IMessage& message, IStompFrame& frame) const override {
        // RabbitMQ reads "expiration" as a time to live in milliseconds.
        if (const int64_t ttl = TimeToLiveOf(message); ttl > 0) {
            frame.AddHeader("expiration", IntToStr(ttl));
            return;
        }
        const TDateTime expiration = message.GetJMSExpiration();
        if (expiration == 0) return;
        // An absolute expiry goes as the time left; one already past as the
        // shortest time to live, so that the broker drops it.
        frame.AddHeader("expiration", IntToStr(std::max<int64_t>(CheckedSub<int64_t>(expiration, NowUtcMs()), 1)));
    }

    TDateTime ExpirationOf(const IStompFrame& frame) const override {
        const int64_t span = StrToInt64Def(frame.GetHeader("expiration"), 0);
        if (span <= 0) return 0;
        return CheckedAdd<int64_t>(NowUtcMs(), span);
    }

    // RabbitMQ delivers every MESSAGE with "content-length" and tells text
    // from bytes by "content-type" alone.
    bool SendsTextWithContentLength() const override { return true; }

    std::string DestinationName(const IDestinationPtr& destination) const override {
        if (!destination) throw EMQException(kDestinationUnassigned);
        switch (destination->GetDestinationType()) {
            case TDestinationType::Queue: {
                const std::string name = QueueName(destination);
                if (StartsText(kExchangePrefix, name)) return name;
                if (StartsWith(name, kServerNamedQueue)) return std::string(kReplyQueuePrefix) + name;
                if (StartsText(kAmqQueuePrefix, name)) return name;
                return std::string(kQueuePrefix) + name;
            }
            case TDestinationType::Topic: {
                const std::string name = TopicName(destination);
                if (StartsText(kExchangePrefix, name)) return name;
                return std::string(kTopicPrefix) + name;
            }
            case TDestinationType::TemporaryQueue: {
                const std::string name = QueueName(destination);
                // A reply queue another client made, as it came in a "reply-to": it
                // has to be addressed as that client's queue, not as a new one of ours.
                if (StartsWith(name, kServerNamedQueue)) return std::string(kReplyQueuePrefix) + name;
                return std::string(kTempQueuePrefix) + name;
            }
            default:
                throw EMQException(kTemporaryTopicName);
        }
    }

    IDestinationPtr DestinationOf(const std::string& text) const override {
        if (text.empty()) throw EMQException(fmt::sprintf(kUnknownStompName, text));
        if (StartsWith(text, kTopicPrefix)) return std::make_shared<TKQTopic>(From(text, kTopicPrefix.size()));
        if (StartsWith(text, kExchangePrefix)) return std::make_shared<TKQTopic>(text);
        if (StartsWith(text, kQueuePrefix)) return std::make_shared<TKQQueue>(From(text, kQueuePrefix.size()));
        if (StartsWith(text, kReplyQueuePrefix))
            return std::make_shared<TKQTemporaryQueue>(From(text, kReplyQueuePrefix.size()));
        if (StartsWith(text, kAmqQueuePrefix)) return std::make_shared<TKQQueue>(From(text, kAmqQueuePrefix.size()));
        if (StartsWith(text, kTempQueuePrefix))
            return std::make_shared<TKQTemporaryQueue>(From(text, kTempQueuePrefix.size()));
        // A name another client wrote: still an address a reply can go to.
        return std::make_shared<TKQQueue>(text);
    }

    bool IsUnlabelledText(const IStompFrame& /*frame*/) const override { return false; }

    // RabbitMQ makes a reply queue for "/temp-queue/NAME" when a SEND names
    // it as its reply-to, and subscribes the sender to it.
    std::string_view SelfSubscribedTemporaryPrefix() const override { return kTempQueuePrefix; }
    std::string MadeTemporaryQueue(const std::string& deliveredTo) const override {
        const size_t made = deliveredTo.rfind('/');
        if (made == std::string::npos || !StartsWith(std::string_view(deliveredTo).substr(made + 1), kServerNamedQueue))
            return std::string();
        return std::string(kReplyQueuePrefix) + deliveredTo.substr(made + 1);
    }
    bool HasTemporaryTopics() const override { return false; }
    bool HasQueueBrowsers() const override { return false; }

    std::string DurableSubscriptionOptions(const std::string& /*subscriptionName*/) const override {
        return "persistent=true&auto-delete=false";
    }
    bool RemovesDurableSubscriptionsWhileInactive() const override { return false; }
    void AddDurableRemovalHeaders(const std::string& subscriptionName, IStompFrame& frame) const override {
        frame.AddHeader("id", subscriptionName);
        frame.AddHeader("persistent", "true");
        frame.AddHeader("auto-delete", "false");
    }
    void CheckDurableRemoval(const std::string& /*subscriptionName*/, const std::string& /*clientId*/,
                             TStompVersion /*level*/) const override {}
    bool HasSelectors() const override { return false; }
    std::string NoLocalOption() const override { return std::string(); }
    std::string_view PrefetchHeader() const override { return "prefetch-count"; }
};

class TActiveMQRules final : public TKQBrokerRules {
public:
    const char* Name() const override { return "ActiveMQ"; }
    // ActiveMQ writes and reads STOMP 1.0 headers literally.
    bool EscapesHeadersAtStomp10() const override { return false; }
    bool GivesBackByNack() const override { return false; }

    void AddExpiry(const IMessage& message, IStompFrame& frame) const override {
        // ActiveMQ reads "expires" as the moment of expiry, milliseconds since 1970.
        TDateTime expiration = message.GetJMSExpiration();
        if (const int64_t ttl = TimeToLiveOf(message); ttl > 0) expiration = CheckedAdd<int64_t>(NowUtcMs(), ttl);
        if (expiration > 0) frame.AddHeader("expires", IntToStr(expiration));
    }

    TDateTime ExpirationOf(const IStompFrame& frame) const override {
        const int64_t expires = StrToInt64Def(frame.GetHeader("expires"), 0);
        return expires > 0 ? expires : 0;
    }

    // ActiveMQ makes a SEND with "content-length" a bytes message.
    bool SendsTextWithContentLength() const override { return false; }

    // ActiveMQ writes a text message (a JMS client's, or a SEND's without
    // "content-length") with neither "content-type" nor "content-length".
    bool IsUnlabelledText(const IStompFrame& frame) const override {
        return frame.GetHeader("content-length").empty();
    }

    std::string DestinationName(const IDestinationPtr& destination) const override {
        if (!destination) throw EMQException(kDestinationUnassigned);
        switch (destination->GetDestinationType()) {
            case TDestinationType::Queue: {
                const std::string name = QueueName(destination);
                CheckNoRabbitForm(name, {kExchangePrefix, kAmqQueuePrefix, kReplyQueuePrefix});
                return std::string(kQueuePrefix) + name;
            }
            case TDestinationType::Topic: {
                const std::string name = TopicName(destination);
                CheckNoRabbitForm(name, {kExchangePrefix});
                return std::string(kTopicPrefix) + name;
            }
            case TDestinationType::TemporaryQueue: {
                const std::string name = QueueName(destination);
                // Another client's temporary queue, as its "reply-to" named it.
                if (StartsWith(name, kRemoteTempQueuePrefix)) return name;
                return std::string(kTempQueuePrefix) + name;
            }
            case TDestinationType::TemporaryTopic: {
                const std::string name = TopicName(destination);
                if (StartsWith(name, kRemoteTempTopicPrefix)) return name;
                return std::string(kTempTopicPrefix) + name;
            }
            default:
                throw EMQException(kTemporaryTopicName);
        }
    }

    IDestinationPtr DestinationOf(const std::string& text) const override {
        if (text.empty()) throw EMQException(fmt::sprintf(kUnknownStompName, text));
        if (StartsWith(text, kTopicPrefix)) return std::make_shared<TKQTopic>(From(text, kTopicPrefix.size()));
        if (StartsWith(text, kQueuePrefix)) return std::make_shared<TKQQueue>(From(text, kQueuePrefix.size()));
        // ActiveMQ hands a requester's "/temp-queue/NAME" on as
        // "/remote-temp-queue/ID...": kept whole, it is the address a reply goes to.
        if (StartsWith(text, kRemoteTempQueuePrefix)) return std::make_shared<TKQTemporaryQueue>(text);
        if (StartsWith(text, kTempQueuePrefix))
            return std::make_shared<TKQTemporaryQueue>(From(text, kTempQueuePrefix.size()));
        // The same for temporary topics.
        if (StartsWith(text, kRemoteTempTopicPrefix)) return std::make_shared<TKQTemporaryTopic>(text);
        if (StartsWith(text, kTempTopicPrefix))
            return std::make_shared<TKQTemporaryTopic>(From(text, kTempTopicPrefix.size()));
        return std::make_shared<TKQQueue>(text);
    }

    std::string_view SelfSubscribedTemporaryPrefix() const override { return std::string_view(); }
    std::string MadeTemporaryQueue(const std::string& /*deliveredTo*/) const override { return std::string(); }
    bool HasTemporaryTopics() const override { return true; }
    bool HasQueueBrowsers() const override { return true; }

    // ActiveMQ keeps a durable subscription by the connection's client-id
    // (sent on CONNECT) and this name, which the option carries encoded.
    std::string DurableSubscriptionOptions(const std::string& subscriptionName) const override {
        return std::string(kSubscriptionNameHeader) + "=" + PercentEncodedOptionValue(subscriptionName);
    }
    bool RemovesDurableSubscriptionsWhileInactive() const override { return true; }
    void AddDurableRemovalHeaders(const std::string& subscriptionName, IStompFrame& frame) const override {
        frame.AddHeader("id", subscriptionName);
        frame.AddHeader(kSubscriptionNameHeader, subscriptionName);
    }
    // At STOMP 1.0 ActiveMQ looks the subscription up under a client id equal
    // to its name, and an unknown one ends the connection with an ERROR.
    void CheckDurableRemoval(const std::string& subscriptionName, const std::string& clientId,
                             TStompVersion level) const override {
        if (level == STOMP_VERSION_1_0 && subscriptionName != clientId)
            throw EMQException(fmt::sprintf(kDurableRemovalAt10, Name(), subscriptionName));
    }
    // ActiveMQ filters by the JMS headers and the properties, which it reads
    // from the SEND's headers.
    bool HasSelectors() const override { return true; }
    // ActiveMQ takes "activemq."-prefixed SUBSCRIBE headers as consumer settings.
    std::string NoLocalOption() const override { return "activemq.noLocal=true"; }
    // ActiveMQ ignores "prefetch-count".
    std::string_view PrefetchHeader() const override { return "activemq.prefetchSize"; }

private:
    // Refuses a name in one of RabbitMQ's own forms, or with one of its
    // queue options, rather than let ActiveMQ make a queue of that name.
    void CheckNoRabbitForm(const std::string& name, std::initializer_list<std::string_view> prefixes) const {
        for (std::string_view prefix : prefixes)
            if (StartsText(prefix, name)) throw EMQException(fmt::sprintf(kForeignDestination, Name(), name, prefix));
        const size_t query = name.find('?');
        if (query == std::string::npos) return;
        for (const std::string& item : SplitOptionItems(std::string_view(name).substr(query + 1)))
            if (std::find(std::begin(kRabbitOptions), std::end(kRabbitOptions), OptionName(item)) !=
                std::end(kRabbitOptions))
                throw EMQException(fmt::sprintf(kForeignOption, Name(), std::string(OptionName(item)), name));
    }
};
}  // namespace

const TKQBrokerRules& RabbitMQRules() {
    static const TRabbitMQRules rules;
    return rules;
}

const TKQBrokerRules& ActiveMQRules() {
    static const TActiveMQRules rules;
    return rules;
}

const TKQBrokerRules* ForcedBrokerRules(const std::string& option) {
    const std::string name = LowerCase(option);
    if (name.empty() || name == "auto") return nullptr;
    if (name == "rabbitmq") return &RabbitMQRules();
    if (name == "activemq") return &ActiveMQRules();
    throw EMQException(fmt::sprintf(kUnknownBroker, option));
}

const TKQBrokerRules& BrokerRulesOfServer(const std::string& server) {
    return StartsWith(server, kActiveMQServer) ? ActiveMQRules() : RabbitMQRules();
}

}  // namespace ostrel
