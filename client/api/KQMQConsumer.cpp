#include <ostrel/api/KQMQConsumer.h>

namespace ostrel {

TKQMQConsumer::TKQMQConsumer(ISessionPtr session, IDestinationPtr destination)
    : session_(std::move(session)), destination_(std::move(destination)) {
    consumer_ = session_->CreateConsumer(destination_);
}

TKQMQConsumer::TKQMQConsumer(ISessionPtr session, IDestinationPtr destination, const std::string& messageSelector)
    : session_(std::move(session)), destination_(std::move(destination)) {
    consumer_ = session_->CreateConsumer(destination_, messageSelector);
}

}  // namespace ostrel
