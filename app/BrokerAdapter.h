#pragma once
// The contract between the window and a stream of event texts. The window is
// written against these three interfaces only; the in-memory broker and the
// RabbitMQ stream broker implement them.
#include <cstdint>
#include <memory>
#include <string>

namespace tallivar {

// Receives the events of one subscription. Calls may come on any thread, also
// on the subscriber's own thread before Subscribe returns; an implementation
// hands each event on quickly and thread-safely.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void OnEvent(int64_t offset, const std::string& text) = 0;
    virtual void OnError(const std::string& text) = 0;
};

// Stops a subscription. Close on a closed subscription does nothing; dropping
// the last reference closes it too.
class IEventSubscription {
public:
    virtual ~IEventSubscription() = default;
    virtual void Close() = 0;
};

class IEventBroker {
public:
    virtual ~IEventBroker() = default;
    virtual void Connect(const std::string& streamName) = 0;
    virtual void Disconnect() = 0;
    virtual void Publish(const std::string& text) = 0;
    // startPosition is "first" or "offset=N".
    virtual std::shared_ptr<IEventSubscription> Subscribe(const std::string& startPosition,
                                                          std::shared_ptr<IEventSink> sink) = 0;
};

inline constexpr const char* FirstStartText = "first";

// "offset=" followed by the number in decimal.
std::string OffsetStartText(int64_t offset);

// The client library's name, one blank and its version.
std::string ClientLibraryText();

}  // namespace tallivar
