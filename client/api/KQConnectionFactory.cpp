#include <ostrel/api/KQConnectionFactory.h>

#include <ostrel/messaging/KQMQTransportRabbitMQ.h>

namespace ostrel {

std::shared_ptr<TKQAbstractTransport> TKQConnectionFactory::CreateTransport() {
    return std::make_shared<TKQMQTransportRabbitMQ>();
}

}  // namespace ostrel
