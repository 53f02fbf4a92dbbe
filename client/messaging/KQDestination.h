#pragma once
#include <atomic>
#include <functional>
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

/// Whether a temporary destination was deleted. Delete runs the action the
/// session that made it gave (which raises while the connection still
/// consumes from it) once; from then on the connection neither sends to it
/// nor consumes from it. Without an action (RabbitMQ's temporary queues, one
/// another client made) Delete raises EMQException "Feature not implemented".
/// Any thread.
class OSTREL_EXPORT TKQTemporaryDeletion {
public:
    /// Checks that the destination may go; raises when not.
    using TDeleteAction = std::function<void()>;
    /// Whether Delete has succeeded.
    bool IsDeleted() const { return deleted_.load(); }

protected:
    /// With no action Delete is not implemented.
    explicit TKQTemporaryDeletion(TDeleteAction action) : action_(std::move(action)) {}
    ~TKQTemporaryDeletion() = default;
    /// Runs the action unless deleted already, then counts as deleted.
    void DeleteOnce();

private:
    const TDeleteAction action_;
    std::atomic<bool> deleted_{false};
};

/// Raises EIllegalStateException when the destination is a deleted temporary one.
OSTREL_EXPORT void CheckNotDeleted(const IDestinationPtr& destination);

/// A temporary queue (see ITemporaryQueue); made by CreateTemporaryQueue, or
/// for a received "/reply-queue/" name. Ownership and threads as TKQDestination.
class OSTREL_EXPORT TKQTemporaryQueue final : public TKQQueue,
                                              public virtual ITemporaryQueue,
                                              public TKQTemporaryDeletion {
public:
    /// A temporary queue of that name, type TemporaryQueue.
    explicit TKQTemporaryQueue(std::string name, TDeleteAction deleteAction = {});
    void Delete() override { DeleteOnce(); }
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
class OSTREL_EXPORT TKQTemporaryTopic final : public TKQTopic,
                                              public virtual ITemporaryTopic,
                                              public TKQTemporaryDeletion {
public:
    /// A temporary topic of that name, type TemporaryTopic.
    explicit TKQTemporaryTopic(std::string name, TDeleteAction deleteAction = {});
    void Delete() override { DeleteOnce(); }
};

}  // namespace ostrel
