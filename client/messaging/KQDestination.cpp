#include <ostrel/messaging/KQDestination.h>

#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kFeatureNotImplemented = "Feature not implemented";
const char* const kDeleted = "The temporary destination %s was deleted";
}  // namespace

void TKQTemporaryDeletion::DeleteOnce() {
    if (deleted_.load()) return;
    if (!action_) throw EMQException(kFeatureNotImplemented);
    action_();
    deleted_.store(true);
}

void CheckNotDeleted(const IDestinationPtr& destination) {
    const auto* deletion = dynamic_cast<const TKQTemporaryDeletion*>(destination.get());
    if (!deletion || !deletion->IsDeleted()) return;
    const auto queue = std::dynamic_pointer_cast<IQueue>(destination);
    const auto topic = std::dynamic_pointer_cast<ITopic>(destination);
    throw EIllegalStateException(
        fmt::sprintf(kDeleted, queue ? queue->GetQueueName() : topic ? topic->GetTopicName() : std::string()));
}

TKQQueue::TKQQueue(std::string name) : name_(std::move(name)) { SetDestinationType(TDestinationType::Queue); }

TKQTemporaryQueue::TKQTemporaryQueue(std::string name, TDeleteAction deleteAction)
    : TKQQueue(std::move(name)), TKQTemporaryDeletion(std::move(deleteAction)) {
    SetDestinationType(TDestinationType::TemporaryQueue);
}

TKQTopic::TKQTopic(std::string name) : name_(std::move(name)) { SetDestinationType(TDestinationType::Topic); }

TKQTemporaryTopic::TKQTemporaryTopic(std::string name, TDeleteAction deleteAction)
    : TKQTopic(std::move(name)), TKQTemporaryDeletion(std::move(deleteAction)) {
    SetDestinationType(TDestinationType::TemporaryTopic);
}

}  // namespace ostrel
