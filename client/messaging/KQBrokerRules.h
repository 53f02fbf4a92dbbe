#pragma once
// TKQBrokerRules: what differs between brokers where the transport maps
// messages and destinations to STOMP: header escaping at STOMP 1.0, the
// header of a message's expiry and the destination names, both ways. One
// immutable object per broker, shared by every connection; any thread.
//
// A connection picks its rules from the URL option "broker" (rabbitmq,
// activemq or auto, the default) and, for auto, from the CONNECTED frame's
// "server" header: "ActiveMQ/..." takes ActiveMQ's, anything else RabbitMQ's.
#include <string>
#include <string_view>

#include <ostrel/messaging/KQMQInterfaces.h>
#include <ostrel/wire/KQStompInterfaces.h>
#include <ostrel/wire/KQStompTypes.h>

namespace ostrel {

class TKQBrokerRules {
public:
    virtual ~TKQBrokerRules() = default;

    // The broker's name, as errors name it: "RabbitMQ", "ActiveMQ".
    virtual const char* Name() const = 0;
    // Whether the broker escapes and unescapes header text at STOMP 1.0 as well.
    virtual bool EscapesHeadersAtStomp10() const = 0;
    // Whether a message received but not taken goes back to its queue with a
    // NACK: what a rolled-back transaction received, before the ABORT, and
    // what a closing consumer still holds (RabbitMQ requeues it). ActiveMQ
    // takes a NACK as a poison acknowledgement (its dead-letter queue), and
    // ends the connection for one of a message acknowledged in the
    // transaction; it delivers again whatever is unacknowledged once the
    // subscription closes.
    virtual bool GivesBackByNack() const = 0;
    // Adds the header that tells the broker when the message expires; none
    // when it does not.
    virtual void AddExpiry(const IMessage& message, IStompFrame& frame) const = 0;
    // When a received message expires, milliseconds since 1970; 0 when it does not.
    virtual TDateTime ExpirationOf(const IStompFrame& frame) const = 0;
    // Whether a text SEND (map and object messages too) carries its
    // "content-length", so that the broker need not scan the body for its
    // end; where it does not, only a text holding a NUL octet carries it.
    virtual bool SendsTextWithContentLength() const = 0;
    // Whether a received MESSAGE without "content-type" carries a text (UTF-8)
    // rather than octets.
    virtual bool IsUnlabelledText(const IStompFrame& frame) const = 0;
    // The STOMP destination of a queue, topic, temporary queue or temporary
    // topic; raises EMQException for one the broker has no form for.
    virtual std::string DestinationName(const IDestinationPtr& destination) const = 0;
    // The destination a received "destination" or "reply-to" names.
    virtual IDestinationPtr DestinationOf(const std::string& text) const = 0;
    // The prefix of the STOMP names of the connection's temporary queues that
    // the broker subscribes by itself once a message names one as its
    // reply-to (RabbitMQ's "/temp-queue/"): their consumers send no SUBSCRIBE
    // nor UNSUBSCRIBE, and a SEND goes to the queue the broker made. Empty
    // where every temporary destination is subscribed like any other.
    virtual std::string_view SelfSubscribedTemporaryPrefix() const = 0;
    // Whether a consumer on one of the connection's temporary destinations
    // subscribes to it.
    bool SubscribesTemporaryQueues() const { return SelfSubscribedTemporaryPrefix().empty(); }
    // The STOMP name a SEND uses for the queue the broker made behind one of
    // those self-subscribed temporary queues, read from the "destination" of
    // a delivery on it; empty when that names none.
    virtual std::string MadeTemporaryQueue(const std::string& deliveredTo) const = 0;
    // Whether the broker has temporary topics.
    virtual bool HasTemporaryTopics() const = 0;
    // Whether the broker browses queues: a SUBSCRIBE with "browser" "true"
    // delivers what the queue holds, leaving it there, then one MESSAGE with
    // "browser" "end".
    virtual bool HasQueueBrowsers() const = 0;
    // The destination options ("name=value&...", values percent-encoded)
    // that make a SUBSCRIBE of the named durable subscription.
    virtual std::string DurableSubscriptionOptions(const std::string& subscriptionName) const = 0;
    // Whether the broker removes a durable subscription only while nobody
    // consumes from it (ActiveMQ); RabbitMQ's only while it is active.
    virtual bool RemovesDurableSubscriptionsWhileInactive() const = 0;
    // Writes the headers of the UNSUBSCRIBE that removes the named durable
    // subscription.
    virtual void AddDurableRemovalHeaders(const std::string& subscriptionName, IStompFrame& frame) const = 0;
    // Raises EMQException, before anything is sent, when the broker cannot
    // remove the named durable subscription of a connection with that client
    // id at that level.
    virtual void CheckDurableRemoval(const std::string& subscriptionName, const std::string& clientId,
                                     TStompVersion level) const = 0;
    // Whether a consumer's message selector goes to the broker as the
    // "selector" header of its SUBSCRIBE (RabbitMQ has none).
    virtual bool HasSelectors() const = 0;
    // The destination option ("name=value") that keeps a subscription from
    // receiving what its own connection publishes; empty where the broker
    // has none.
    virtual std::string NoLocalOption() const = 0;
    // The SUBSCRIBE header that bounds how many messages the broker sends a
    // subscription unacknowledged.
    virtual std::string_view PrefetchHeader() const = 0;
};

const TKQBrokerRules& RabbitMQRules();
const TKQBrokerRules& ActiveMQRules();

// The rules the "broker" option forces, or none for "auto" or no option;
// EMQException for any other value.
const TKQBrokerRules* ForcedBrokerRules(const std::string& option);
// The rules of the broker a CONNECTED frame's "server" header names.
const TKQBrokerRules& BrokerRulesOfServer(const std::string& server);

}  // namespace ostrel
