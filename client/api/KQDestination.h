#pragma once
// Destination value objects: queue, temporary queue and topic. Names are kept
// exactly as given, parameter part ("?name=value&...") included.
#include <string>

#include "client/api/KQMQInterfaces.h"

namespace ostrel {

class TKQDestination : public virtual IDestination {
public:
    TDestinationType GetDestinationType() const override { return destinationType_; }
    void SetDestinationType(TDestinationType value) override { destinationType_ = value; }

protected:
    TKQDestination() = default;

private:
    TDestinationType destinationType_ = TDestinationType::Queue;
};

class TKQQueue : public TKQDestination, public virtual IQueue {
public:
    explicit TKQQueue(std::string name);
    std::string GetQueueName() const override { return name_; }

private:
    std::string name_;
};

class TKQTemporaryQueue final : public TKQQueue, public virtual ITemporaryQueue {
public:
    explicit TKQTemporaryQueue(std::string name);
    void Delete() override;
};

class TKQTopic final : public TKQDestination, public virtual ITopic {
public:
    explicit TKQTopic(std::string name);
    std::string GetTopicName() const override { return name_; }

private:
    std::string name_;
};

}  // namespace ostrel
