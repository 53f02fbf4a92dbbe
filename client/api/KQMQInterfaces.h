#pragma once
// The messaging interfaces that library users program against. Objects are
// handed out as std::shared_ptr to these interfaces.
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel {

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

}  // namespace ostrel
