#pragma once
#include <string>

#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQMQInterfaces.h>

namespace ostrel {

/// The base of the destination classes: the type tag. Destinations are value
/// objects held through std::shared_ptr by whoever uses them; names are kept
/// exactly as given, parameter part ("?name=value&...") included. Immutable in
/// practice: any thread may read them.
class OSTREL_EXPORT TKQDestination : public virtual IDestination {
public:
    TDestinationType GetDestinationType() const override { return destinationType_; }
    void SetDestinationType(TDestinationType value) override { destinationType_ = value; }

protected:
    /// Type Queue until a subclass says otherwise.
    TKQDestination() = default;

private:
    TDestinationType destinationType_ = TDestinationType::Queue;
};

/// A queue (see IQueue); made by CreateQueue. Ownership and threads as TKQDestination.
class OSTREL_EXPORT TKQQueue : public TKQDestination, public virtual IQueue {
public:
    /// A queue of that name, type Queue.
    explicit TKQQueue(std::string name);
    std::string GetQueueName() const override { return name_; }

private:
    std::string name_;
};

/// A temporary queue (see ITemporaryQueue); made by CreateTemporaryQueue, or
/// for a received "/reply-queue/" name. Ownership and threads as TKQDestination.
class OSTREL_EXPORT TKQTemporaryQueue final : public TKQQueue, public virtual ITemporaryQueue {
public:
    /// A temporary queue of that name, type TemporaryQueue.
    explicit TKQTemporaryQueue(std::string name);
    void Delete() override;
};

/// A topic (see ITopic); made by CreateTopic. Ownership and threads as TKQDestination.
class OSTREL_EXPORT TKQTopic : public TKQDestination, public virtual ITopic {
public:
    /// A topic of that name, type Topic.
    explicit TKQTopic(std::string name);
    std::string GetTopicName() const override { return name_; }

private:
    std::string name_;
};

/// A temporary topic (see ITemporaryTopic); made by CreateTemporaryTopic, or
/// for a received "/temp-topic/" or "/remote-temp-topic/" name. Ownership and
/// threads as TKQDestination.
class OSTREL_EXPORT TKQTemporaryTopic final : public TKQTopic, public virtual ITemporaryTopic {
public:
    /// A temporary topic of that name, type TemporaryTopic.
    explicit TKQTemporaryTopic(std::string name);
    void Delete() override;
};

}  // namespace ostrel
