#pragma once
#include <memory>
#include <string>

#include <ostrel/core/Export.h>
#include <ostrel/api/KQAbstractConnectionFactory.h>

namespace ostrel {

/// The connection factory for RabbitMQ, and where an application begins: it
/// makes one (on the stack or shared), sets the broker URL and credentials and
/// creates connections or contexts; every connection it makes owns a new
/// TKQMQTransportRabbitMQ. Threads and the rest: see
/// TKQAbstractConnectionFactory.
class OSTREL_EXPORT TKQConnectionFactory final : public TKQAbstractConnectionFactory {
public:
    using TKQAbstractConnectionFactory::TKQAbstractConnectionFactory;

    /// A new RabbitMQ transport.
    std::shared_ptr<TKQAbstractTransport> CreateTransport() override;
};

}  // namespace ostrel
