#include <ostrel/messaging/KQDestination.h>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kFeatureNotImplemented = "Feature not implemented";
}

TKQQueue::TKQQueue(std::string name) : name_(std::move(name)) { SetDestinationType(TDestinationType::Queue); }

TKQTemporaryQueue::TKQTemporaryQueue(std::string name) : TKQQueue(std::move(name)) {
    SetDestinationType(TDestinationType::TemporaryQueue);
}

void TKQTemporaryQueue::Delete() { throw EMQException(kFeatureNotImplemented); }

TKQTopic::TKQTopic(std::string name) : name_(std::move(name)) { SetDestinationType(TDestinationType::Topic); }

TKQTemporaryTopic::TKQTemporaryTopic(std::string name) : TKQTopic(std::move(name)) {
    SetDestinationType(TDestinationType::TemporaryTopic);
}

void TKQTemporaryTopic::Delete() { throw EMQException(kFeatureNotImplemented); }

}  // namespace ostrel
