#pragma once
// TKQConnectionFactory: the connection factory for RabbitMQ; every
// connection it makes owns a new TKQMQTransportRabbitMQ. See
// TKQAbstractConnectionFactory for the rest.
#include <memory>
#include <string>

#include "client/api/KQAbstractConnectionFactory.h"

namespace ostrel {

class TKQConnectionFactory final : public TKQAbstractConnectionFactory {
public:
    using TKQAbstractConnectionFactory::TKQAbstractConnectionFactory;

    std::shared_ptr<TKQAbstractTransport> CreateTransport() override;
};

}  // namespace ostrel
