#pragma once
// The contract between the window and a stream of event texts. The window is
// written against these three interfaces only; the in-memory broker and the
// RabbitMQ stream broker implement them.
#include <cstdint>
#include <memory>
#include <string>

#include <ostrel/messaging/KQMQInterfaces.h>

namespace tallivar {

// Receives the events of one subscription. Calls may come on any thread, also
// on the subscriber's own thread before Subscribe returns; an implementation
// hands each event on quickly and thread-safely.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void OnEvent(int64_t offset, const std::string& text) = 0;
    virtual void OnError(const std::string& text) = 0;
    // A message at a known offset that holds no event text; text says why.
    // The offset counts as passed.
    virtual void OnSkipped(int64_t offset, const std::string& text) = 0;
};

// Stops a subscription. Close on a closed subscription does nothing; dropping
// the last reference closes it too.
class IEventSubscription {
public:
    virtual ~IEventSubscription() = default;
    virtual void Close() = 0;
};

// Told what befalls a broker's work after the call that started it has
// returned. Calls may come on any thread, also while the broker is inside
// another call; an implementation hands them on quickly and thread-safely.
class IBrokerObserver {
public:
    virtual ~IBrokerObserver() = default;
    // An event that Publish accepted was not confirmed: text says why. The
    // message broker may or may not have stored it.
    virtual void OnPublishFailed(const std::string& text) = 0;
    // The connection to the message broker was lost: text says why. With
    // recovering the broker reconnects on its own and OnConnectionRecovered
    // follows; without, it stays down until the next Connect.
    virtual void OnConnectionLost(const std::string& text, bool recovering) = 0;
    // The connection is back after a loss, and every subscription goes on
    // after the last event it delivered.
    virtual void OnConnectionRecovered() = 0;
};

class IEventBroker {
public:
    virtual ~IEventBroker() = default;
    virtual void Connect(const std::string& streamName) = 0;
    virtual void Disconnect() = 0;
    // Raises when the event cannot be sent; a broker that confirms events
    // later may return before that and report a failure to its observer.
    virtual void Publish(const std::string& text) = 0;
    // startPosition is "first" or "offset=N".
    virtual std::shared_ptr<IEventSubscription> Subscribe(const std::string& startPosition,
                                                          std::shared_ptr<IEventSink> sink) = 0;
    // Replaces the observer (none removes it); it hears of what happens from
    // then on. Set it before Connect to hear of everything.
    virtual void SetObserver(std::shared_ptr<IBrokerObserver> observer) = 0;
};

inline constexpr const char* FirstStartText = "first";
// The newest event the broker holds and every later one (RabbitMQ starts at
// the stream's last chunk, so a few before it may come first).
inline constexpr const char* LastStartText = "last";

// "offset=" followed by the number in decimal.
std::string OffsetStartText(int64_t offset);

// The client library's name, one blank and its version.
std::string ClientLibraryText();

// A stream name is a queue name and goes into destination texts as it is:
// raises, with a text that says what is allowed, for one that would change
// what the destination means.
void CheckStreamName(const std::string& streamName);

// The broker URL with automatic recovery asked for: "recovery=true" added to
// a plain URL's query or to a failover URL's options, unless the URL names
// that option already (there, or in a failover member's query). An empty URL,
// and a failover URL the library would refuse, come back unchanged.
std::string WithRecovery(const std::string& url);

// The broker URL with its failover list, if it is one, limited to at most
// maxRetries retries after the first attempt; a smaller limit the URL sets
// stands. Other URLs come back unchanged.
std::string LimitFailoverRetries(const std::string& url, int32_t maxRetries);

// The event stream kept in a RabbitMQ stream queue, reached through the
// client library's simplified context API: one context publishes, another
// (client-individual acknowledgement) holds one stream consumer per
// subscription. Connect opens both connections (a failover URL is followed,
// within the retries it allows). Publish is asynchronous: it returns once the
// event is written, and an event the message broker does not confirm (an
// ERROR, a lost connection, no receipt within the send time-out) reaches the
// observer's OnPublishFailed, in publishing order. Publish waits only while
// the connection's window of unconfirmed sends is full. A lost connection
// (either of the two) reaches the observer once, and so does its recovery
// when the URL asks the library for it (WithRecovery): the consumers then
// resume by themselves right after the last message they delivered. While
// the publishing connection recovers, Publish refuses at once rather than
// wait for it. Used on the window's thread; the listeners run on the threads
// the library calls them on and only call their sink or the observer.
class TOstrelEventBroker final : public IEventBroker {
public:
    explicit TOstrelEventBroker(std::shared_ptr<ostrel::IConnectionFactory> factory);
    ~TOstrelEventBroker() override;
    TOstrelEventBroker(const TOstrelEventBroker&) = delete;
    TOstrelEventBroker& operator=(const TOstrelEventBroker&) = delete;

    void Connect(const std::string& streamName) override;
    void Disconnect() override;
    void Publish(const std::string& text) override;
    std::shared_ptr<IEventSubscription> Subscribe(const std::string& startPosition,
                                                  std::shared_ptr<IEventSink> sink) override;
    void SetObserver(std::shared_ptr<IBrokerObserver> observer) override;

    // The destination text of a stream subscription from the start position.
    static std::string StreamDestination(const std::string& streamName, const std::string& startPosition);

    // The observer and the state of both connections, as the library's
    // listeners reach them from their threads.
    class TObserverLink;

private:
    std::shared_ptr<TObserverLink> observer_;
    std::shared_ptr<ostrel::IConnectionFactory> factory_;
    std::string streamName_;
    ostrel::IMQContextPtr consumerContext_;
    ostrel::IMQContextPtr producerContext_;
    std::shared_ptr<ostrel::IQueue> streamQueue_;
    std::shared_ptr<ostrel::IMQProducer> streamProducer_;
};

// One stream consumer; Close closes it once. Dropping the last reference closes it too.
class TOstrelSubscription final : public IEventSubscription {
public:
    explicit TOstrelSubscription(std::shared_ptr<ostrel::IMQConsumer> consumer);
    ~TOstrelSubscription() override;
    void Close() override;

private:
    std::shared_ptr<ostrel::IMQConsumer> consumer_;
};

// Turns stream messages into sink calls: the offset from the message's
// "x-stream-offset" property, the text from its body. A text message's body
// is the event text, and so is a bytes message's body when it is valid UTF-8
// (what most other STOMP clients send arrives as bytes); any other message at
// a readable offset is skipped through the sink. Every message is
// acknowledged once; errors go to the sink, never out of the listener.
class TStreamListener final : public ostrel::IMessageListener {
public:
    explicit TStreamListener(std::shared_ptr<IEventSink> sink);
    void OnMessage(const ostrel::IMessagePtr& message) override;

private:
    std::shared_ptr<IEventSink> sink_;
};

}  // namespace tallivar
