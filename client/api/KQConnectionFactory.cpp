#include "client/api/KQConnectionFactory.h"

#include "client/stomp/KQMQTransportRabbitMQ.h"

namespace ostrel {

std::shared_ptr<TKQAbstractTransport> TKQConnectionFactory::CreateTransport() {
    return std::make_shared<TKQMQTransportRabbitMQ>();
}

}  // namespace ostrel
