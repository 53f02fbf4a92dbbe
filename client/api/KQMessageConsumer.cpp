#include "client/api/KQMessageConsumer.h"

#include <fmt/printf.h>

#include <thread>

#include "client/api/KQAbstractConnection.h"
#include "client/api/KQAbstractSession.h"
#include "client/core/Exceptions.h"
#include "client/core/Guid.h"
#include "client/core/MainThread.h"
#include "client/stomp/KQAbstractTransport.h"

namespace ostrel {

namespace {
const char* const kConsumerClosed = "The consumer is closed";
const char* const kUnexpectedSubscription =
    "Received a MESSAGE frame with unexpected subscription id. Received \"%s\" but expected \"%s\".";
const char* const kNotATopic = "Interface not supported";

const char* const kSubscriptionCheckOption = "message.subscription_check";
const char* const kSubscriptionProperty = "subscription";
}  // namespace

TKQConsumerID::TKQConsumerID(const std::string& id) : id_(id.empty() ? NewGuidText() : id) {}

int32_t TKQMessageConsumerList::Add(const IMessageConsumerPtr& consumer) { return items_.Add(consumer); }

int32_t TKQMessageConsumerList::Remove(const IMessageConsumerPtr& consumer) { return items_.Remove(consumer); }

bool TKQMessageConsumerList::Contains(const IMessageConsumerPtr& consumer) const { return items_.Contains(consumer); }

int32_t TKQMessageConsumerList::GetCount() const { return items_.Count(); }

void TKQMessageConsumerList::Clear() { items_.Clear(); }

IMessageConsumerPtr TKQMessageConsumerList::GetItem(int32_t index) const { return items_.Item(index); }

IMessageConsumerPtr TKQMessageConsumerList::FindByConsumerID(const std::string& id) const {
    return items_.FindLocked([&](const IMessageConsumerPtr& consumer) {
        const auto provider = std::dynamic_pointer_cast<IConsumerIDProvider>(consumer);
        return provider && provider->GetConsumerID().GetID() == id;
    });
}

TConsumerArray TKQMessageConsumerList::GetConsumers() const { return items_.Snapshot(); }

bool TKQMessageConsumerList::HasListener() const {
    return items_.AnyLocked([](const IMessageConsumerPtr& consumer) { return consumer->GetMessageListener() != nullptr; });
}

TKQMessageConsumer::TKQMessageConsumer(const std::shared_ptr<TKQAbstractSession>& session,
                                       std::shared_ptr<IMessageListener> listener, const std::string& selector,
                                       IDestinationPtr destination, const std::string& consumerID)
    : messageListener_(std::move(listener)),
      destination_(std::move(destination)),
      consumerID_(std::make_unique<TKQConsumerID>(consumerID)),
      session_(session),
      messageSelector_(selector),
      messageTransformer_(session->GetMessageTransformer()) {}

TKQMessageConsumer::~TKQMessageConsumer() = default;

std::shared_ptr<TKQMessageConsumer> TKQMessageConsumer::Create(const std::shared_ptr<TKQAbstractSession>& session,
                                                               std::shared_ptr<IMessageListener> listener, bool,
                                                               const std::string& selector, const std::string&,
                                                               const IDestinationPtr& destination,
                                                               const std::string& consumerID) {
    std::shared_ptr<TKQMessageConsumer> consumer(
        new TKQMessageConsumer(session, std::move(listener), selector, destination, consumerID));
    consumer->Register();
    return consumer;
}

void TKQMessageConsumer::Register() {
    const auto session = LockSession();
    const auto connection = session->FindConnection();
    if (connection && connection->GetStarted()) Start();
    session->AddConsumer(shared_from_this());
    subscriptionCheckOff_ = session->LockTransport()->GetParameter(kSubscriptionCheckOption) == "false";
}

std::shared_ptr<TKQAbstractSession> TKQMessageConsumer::LockSession() const {
    auto session = session_.lock();
    // A consumer whose session is gone can do nothing any more.
    if (!session) throw EIllegalStateException(kConsumerClosed);
    return session;
}

void TKQMessageConsumer::CheckNotClosed() const {
    if (closed_.load()) throw EIllegalStateException(kConsumerClosed);
}

void TKQMessageConsumer::Start() {
    started_.store(true);
    if (GetMessageListener()) LockSession()->LockTransport()->GetCommAdapter()->StartReceiveThread();
}

void TKQMessageConsumer::Stop() {
    started_.store(false);
    LockSession()->LockTransport()->GetCommAdapter()->StopReceiveThread();
}

std::shared_ptr<IMessageListener> TKQMessageConsumer::GetMessageListener() const {
    std::lock_guard lock(listenerLock_);
    return messageListener_;
}

void TKQMessageConsumer::SetMessageListener(std::shared_ptr<IMessageListener> listener) {
    CheckNotClosed();
    const bool start = listener != nullptr;
    {
        std::lock_guard lock(listenerLock_);
        messageListener_ = std::move(listener);
    }
    if (!start) return;
    const auto session = LockSession();
    if (!session->GetStarted()) return;
    try {
        Start();
    } catch (...) {
        {
            std::lock_guard lock(listenerLock_);
            messageListener_.reset();
        }
        started_.store(false);
        throw;
    }
}

IMessagePtr TKQMessageConsumer::TransformIncoming(const std::shared_ptr<TKQAbstractSession>& session,
                                                  const IMessagePtr& message) {
    if (!messageTransformer_) return message;
    IMessagePtr replacement = messageTransformer_->TransformIncoming(session->AsSession(), shared_from_this(), message);
    return replacement ? replacement : message;
}

IMessagePtr TKQMessageConsumer::ReceiveMessage(TReceiveKind kind, int32_t timeoutMs) {
    CheckNotClosed();
    const auto session = LockSession();
    session->CheckSynchronousReceive();
    // Held for the read: a listener of another consumer of the connection may
    // drop the last reference to the connection while this thread dispatches.
    const auto connection = session->LockConnection();
    const auto transport = session->LockTransport();
    IMessagePtr message;
    switch (kind) {
        case TReceiveKind::Wait:
            message = transport->ReceiveMessage();
            break;
        case TReceiveKind::Within:
            message = transport->ReceiveMessageWithin(timeoutMs);
            break;
        case TReceiveKind::Poll:
            message = transport->PollMessage();
            break;
    }
    if (message && !subscriptionCheckOff_) {
        const auto subscription = std::dynamic_pointer_cast<IMessageSubscription>(message);
        const std::string received =
            subscription ? subscription->GetSubscriptionID() : message->GetStringProperty(kSubscriptionProperty);
        if (received != consumerID_->GetID())
            throw EIllegalStateException(fmt::sprintf(kUnexpectedSubscription, received, consumerID_->GetID()));
    }
    return TransformIncoming(session, message);
}

IMessagePtr TKQMessageConsumer::Receive() { return ReceiveMessage(TReceiveKind::Wait, 0); }

IMessagePtr TKQMessageConsumer::Receive(int32_t timeoutMs) { return ReceiveMessage(TReceiveKind::Within, timeoutMs); }

IMessagePtr TKQMessageConsumer::ReceiveNoWait() { return ReceiveMessage(TReceiveKind::Poll, 0); }

void TKQMessageConsumer::DispatchMessage(const IMessagePtr& message) {
    const auto session = LockSession();
    const IMessagePtr delivered = TransformIncoming(session, message);
    // Kept for the call: the listener may clear or replace itself.
    const std::shared_ptr<IMessageListener> listener = GetMessageListener();
    if (!listener) return;
    dispatchThread_.store(std::this_thread::get_id());
    dispatching_.fetch_add(1);
    struct TDone {
        std::atomic<int32_t>& Count;
        ~TDone() {
            Count.fetch_sub(1);
            NotifyMainThreadWaiters();
        }
    } done{dispatching_};
    listener->OnMessage(delivered);
}

void TKQMessageConsumer::Detach() {
    if (const auto session = session_.lock()) session->RemoveConsumer(shared_from_this());
}

void TKQMessageConsumer::Close() {
    Detach();
    // A listener still running on another thread finishes first: it may be
    // about to acknowledge, and an acknowledgement after the UNSUBSCRIBE makes
    // the broker close the whole connection. Closing from inside the listener
    // does not wait for itself.
    if (dispatching_.load() > 0 && dispatchThread_.load() != std::this_thread::get_id())
        WaitServingMainThread([this] { return dispatching_.load() == 0; });
    // Consumers of temporary queues were never subscribed; the transport
    // sends nothing for them.
    if (const auto session = session_.lock())
        if (const auto transport = session->FindTransport()) transport->Unsubscribe(consumerID_->GetID());
    closed_.store(true);
}

std::shared_ptr<TKQTopicSubscriber> TKQTopicSubscriber::Create(const std::shared_ptr<TKQAbstractSession>& session,
                                                               bool, const std::string& selector, const std::string&,
                                                               const std::shared_ptr<ITopic>& topic,
                                                               const std::string& consumerID) {
    std::shared_ptr<TKQTopicSubscriber> subscriber(
        new TKQTopicSubscriber(session, nullptr, selector, topic, consumerID));
    subscriber->Register();
    return subscriber;
}

std::shared_ptr<ITopic> TKQTopicSubscriber::GetTopic() const {
    auto topic = std::dynamic_pointer_cast<ITopic>(GetDestination());
    if (!topic) throw EIntfCastError(kNotATopic);
    return topic;
}

}  // namespace ostrel
