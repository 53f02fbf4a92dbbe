#pragma once
// TKQMQConsumer: the simplified interface's consumer, a message consumer of
// the context's session; every operation forwards to it.
//
// Holds its session counted. Threads: as TKQMessageConsumer.
#include <memory>
#include <string>

#include "client/api/KQMQInterfaces.h"

namespace ostrel {

class TKQMQConsumer final : public virtual IMQConsumer {
public:
    TKQMQConsumer(ISessionPtr session, IDestinationPtr destination);
    TKQMQConsumer(ISessionPtr session, IDestinationPtr destination, const std::string& messageSelector);

    void Close() override { consumer_->Close(); }
    std::string GetMessageSelector() const override { return consumer_->GetMessageSelector(); }
    IMessagePtr Receive() override { return consumer_->Receive(); }
    IMessagePtr Receive(int32_t timeoutMs) override { return consumer_->Receive(timeoutMs); }
    IMessagePtr ReceiveNoWait() override { return consumer_->ReceiveNoWait(); }
    std::shared_ptr<IMessageListener> GetMessageListener() const override { return consumer_->GetMessageListener(); }
    void SetMessageListener(std::shared_ptr<IMessageListener> listener) override {
        consumer_->SetMessageListener(std::move(listener));
    }

    const IMessageConsumerPtr& GetConsumer() const { return consumer_; }

private:
    ISessionPtr session_;
    IDestinationPtr destination_;
    IMessageConsumerPtr consumer_;
};

}  // namespace ostrel
