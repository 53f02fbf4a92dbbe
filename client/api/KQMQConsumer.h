#pragma once
#include <memory>
#include <string>

#include <ostrel/messaging/KQMQInterfaces.h>

namespace ostrel {

/// The simplified interface's consumer, a message consumer of the context's
/// session; every operation forwards to it. Made by the context's
/// CreateConsumer and held by the application; it holds its session counted.
/// Threads: as TKQMessageConsumer.
class TKQMQConsumer final : public virtual IMQConsumer {
public:
    /// Makes the session's consumer of the destination, with or without a selector.
    ///@{
    TKQMQConsumer(ISessionPtr session, IDestinationPtr destination);
    TKQMQConsumer(ISessionPtr session, IDestinationPtr destination, const std::string& messageSelector);
    ///@}

    void Close() override { consumer_->Close(); }
    std::string GetMessageSelector() const override { return consumer_->GetMessageSelector(); }
    IMessagePtr Receive() override { return consumer_->Receive(); }
    IMessagePtr Receive(int32_t timeoutMs) override { return consumer_->Receive(timeoutMs); }
    IMessagePtr ReceiveNoWait() override { return consumer_->ReceiveNoWait(); }
    std::shared_ptr<IMessageListener> GetMessageListener() const override { return consumer_->GetMessageListener(); }
    void SetMessageListener(std::shared_ptr<IMessageListener> listener) override {
        consumer_->SetMessageListener(std::move(listener));
    }

    /// The wrapped message consumer.
    const IMessageConsumerPtr& GetConsumer() const { return consumer_; }

private:
    ISessionPtr session_;
    IDestinationPtr destination_;
    IMessageConsumerPtr consumer_;
};

}  // namespace ostrel
