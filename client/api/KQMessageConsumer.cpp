#include <ostrel/api/KQMessageConsumer.h>

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <ostrel/api/KQAbstractConnection.h>
#include <ostrel/api/KQAbstractSession.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Guid.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/messaging/KQMessage.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/messaging/KQAbstractTransport.h>

namespace ostrel {

namespace {
const char* const kConsumerClosed = "The consumer is closed";
const char* const kUnexpectedSubscription =
    "Received a MESSAGE frame with unexpected subscription id. Received \"%s\" but expected \"%s\".";
const char* const kNotATopic = "Interface not supported";

const char* const kSubscriptionCheckOption = "message.subscription_check";
const char* const kSubscriptionProperty = "subscription";
const char* const kStreamOffset = "x-stream-offset";

// Shortest wait of a receive with a time-out, as the adapter reads.
constexpr int32_t kMinReceiveTimeout = 20;
// A receive without time-out checks this often whether its consumer closed while a recovery runs.
constexpr int32_t kReceiveRecoveryStep = 1000;

// The stream offset a received message carries; -1 when it has none.
int64_t StreamOffsetOf(const IMessage& message) {
    const std::string text = message.GetStringProperty(kStreamOffset);
    return text.empty() ? -1 : StrToInt64Def(text, -1);
}

// The destination text with its "x-stream-offset" option replaced by a start at offset.
std::string WithStreamOffset(const std::string& destination, int64_t offset) {
    std::string result = TSubscribeOptionsBuilder::DestinationName(destination) + '?';
    for (const std::string& item : SplitOptionItems(TSubscribeOptionsBuilder::DestinationOptions(destination)))
        if (!item.empty() && OptionName(item) != kStreamOffset) result += item + '&';
    return result + kStreamOffset + "=offset=" + IntToStr(offset);
}

// The consumer whose synchronous receive runs on this thread.
thread_local TKQMessageConsumer* tSynchronousReceiver = nullptr;

class TSynchronousReceive {
public:
    explicit TSynchronousReceive(TKQMessageConsumer* consumer) : previous_(tSynchronousReceiver) {
        tSynchronousReceiver = consumer;
    }
    ~TSynchronousReceive() { tSynchronousReceiver = previous_; }
    TSynchronousReceive(const TSynchronousReceive&) = delete;
    TSynchronousReceive& operator=(const TSynchronousReceive&) = delete;

private:
    TKQMessageConsumer* previous_;
};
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
    return items_.AnyLocked(
        [](const IMessageConsumerPtr& consumer) { return consumer->GetMessageListener() != nullptr; });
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

TKQMessageConsumer* TKQMessageConsumer::SynchronousReceiver() { return tSynchronousReceiver; }

std::string TKQMessageConsumer::SubscriptionOf(const IMessage& message) {
    if (const auto* subscription = dynamic_cast<const IMessageSubscription*>(&message)) {
        std::string id = subscription->GetSubscriptionID();
        if (!id.empty()) return id;
    }
    return message.GetStringProperty(kSubscriptionProperty);
}

void TKQMessageConsumer::Start() {
    started_.store(true);
    if (!GetMessageListener()) return;
    const auto& adapter = LockSession()->LockTransport()->GetCommAdapter();
    // What was kept goes to the listener on the receive thread, before what
    // it reads next.
    if (GetKeptCount() > 0) adapter->RequestPendingDelivery();
    adapter->StartReceiveThread();
}

void TKQMessageConsumer::Stop() {
    started_.store(false);
    UpdateReceiveThread();
}

void TKQMessageConsumer::UpdateReceiveThread() const {
    if (const auto session = session_.lock())
        if (const auto connection = session->FindConnection()) connection->UpdateReceiveThread();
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
    if (!start) {
        UpdateReceiveThread();
        return;
    }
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

void TKQMessageConsumer::Keep(const IMessagePtr& message) {
    if (int64_t none = -1; !IsStale(*message)) firstKeptOffset_.compare_exchange_strong(none, StreamOffsetOf(*message));
    std::lock_guard lock(listenerLock_);
    kept_.push_back(message);
}

bool TKQMessageConsumer::IsStale(const IMessage& message) const {
    const auto* own = dynamic_cast<const TKQMessage*>(&message);
    return own && own->IsReceived() && own->GetGeneration() < firstLiveGeneration_.load();
}

void TKQMessageConsumer::NoteHandedOver(const IMessage& message) {
    const int64_t offset = StreamOffsetOf(message);
    if (offset >= 0) lastHandedOffset_.store(offset);
}

void TKQMessageConsumer::RememberSubscription(const std::string& stompDestination, const std::string& selector,
                                              bool noLocal) {
    subscribedDestination_ = stompDestination;
    subscribedSelector_ = selector;
    subscribedNoLocal_ = noLocal;
    subscribed_ = true;
}

std::string TKQMessageConsumer::ResumeDestination() const {
    if (!subscribed_) return std::string();
    const int64_t handed = lastHandedOffset_.load();
    if (handed >= 0) return WithStreamOffset(subscribedDestination_, handed + 1);
    // Nothing handed over yet: from the first message that had arrived.
    const int64_t kept = firstKeptOffset_.load();
    if (kept >= 0) return WithStreamOffset(subscribedDestination_, kept);
    return subscribedDestination_;
}

void TKQMessageConsumer::Resubscribe(uint64_t generation) {
    if (!subscribed_ || closed_.load()) return;
    const auto session = LockSession();
    const TAcknowledgementMode mode = session->GetAcknowledgeMode();
    std::string destination;
    {
        // No listener call runs meanwhile: the offsets and the kept messages
        // are read and cut in one step.
        std::lock_guard deliver(deliverLock_);
        std::lock_guard lock(listenerLock_);
        const bool stream = lastHandedOffset_.load() >= 0 || firstKeptOffset_.load() >= 0;
        // Messages that needed no acknowledgement are the application's
        // already: they stay and are handed over.
        const bool redelivered = stream || mode == TAcknowledgementMode::ClientAcknowledge ||
                                 mode == TAcknowledgementMode::ClientIndividualAcknowledge;
        destination = ResumeDestination();
        if (redelivered) {
            firstLiveGeneration_.store(generation);
            std::erase_if(kept_, [this](const IMessagePtr& message) { return IsStale(*message); });
        }
        firstKeptOffset_.store(-1);
        if (!kept_.empty()) firstKeptOffset_.store(StreamOffsetOf(*kept_.front()));
    }
    session->SubscribeConsumer(destination, consumerID_->GetID(), subscribedSelector_, subscribedNoLocal_);
    // Closed while the SUBSCRIBE was under way: the new subscription goes too.
    if (closed_.load()) session->LockTransport()->Unsubscribe(consumerID_->GetID());
}

size_t TKQMessageConsumer::GetKeptCount() const {
    std::lock_guard lock(listenerLock_);
    return kept_.size();
}

IMessagePtr TKQMessageConsumer::TakeKept() {
    std::lock_guard lock(listenerLock_);
    while (!kept_.empty()) {
        IMessagePtr message = std::move(kept_.front());
        kept_.pop_front();
        if (IsStale(*message)) continue;
        NoteHandedOver(*message);
        return message;
    }
    return nullptr;
}

void TKQMessageConsumer::TakeUnclaimed(const IMessagePtr& message) { unclaimed_ = message; }

void TKQMessageConsumer::DeliverKept() {
    // One delivery path at a time, so that kept messages keep their order.
    std::lock_guard deliver(deliverLock_);
    for (;;) {
        IMessagePtr next;
        {
            std::lock_guard lock(listenerLock_);
            if (closed_.load() || !started_.load() || !messageListener_ || kept_.empty()) return;
            next = std::move(kept_.front());
            kept_.pop_front();
        }
        try {
            DispatchMessage(next);
        } catch (...) {
            // As on the receive thread: a failing listener costs no later message.
        }
    }
}

IMessagePtr TKQMessageConsumer::ReceiveMessage(TReceiveKind kind, int32_t timeoutMs) {
    CheckNotClosed();
    const auto session = LockSession();
    session->CheckSynchronousReceive();
    if (IMessagePtr kept = TakeKept()) return TransformIncoming(session, kept);
    // Held for the read: a listener of another consumer of the connection may
    // drop the last reference to the connection while this thread dispatches.
    const auto connection = session->LockConnection();
    const auto transport = session->LockTransport();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, kMinReceiveTimeout));
    const TSynchronousReceive receiving(this);
    unclaimed_.reset();
    for (;;) {
        // A recovery under way reads the connection itself: this receive
        // waits for it, within its own time.
        if (!AwaitRecovery(*connection, kind, deadline)) return TransformIncoming(session, nullptr);
        if (IMessagePtr kept = TakeKept()) return TransformIncoming(session, kept);
        IMessagePtr read;
        try {
            switch (kind) {
                case TReceiveKind::Wait:
                    read = transport->ReceiveMessage();
                    break;
                case TReceiveKind::Within: {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    read = transport->ReceiveMessageWithin(static_cast<int32_t>(std::max<int64_t>(left.count(), 1)));
                    break;
                }
                case TReceiveKind::Poll:
                    read = transport->PollMessage();
                    break;
            }
        } catch (...) {
            // This read found the loss and started the recovery: wait for it.
            if (!connection->GetRecoveryEnabled() || !connection->GetRecovering() || closed_.load()) throw;
            continue;
        }
        // The connection handed what it read to the consumer it names.
        if (IMessagePtr mine = TakeKept()) return TransformIncoming(session, mine);
        if (IMessagePtr other = std::move(unclaimed_)) {
            unclaimed_.reset();
            const std::string received = SubscriptionOf(*other);
            if (!subscriptionCheckOff_ && received != consumerID_->GetID())
                throw EIllegalStateException(fmt::sprintf(kUnexpectedSubscription, received, consumerID_->GetID()));
            return TransformIncoming(session, other);
        }
        // Nothing for this consumer: another frame, or another session's
        // thread was reading. A wait reads on; a wait within a time reads
        // on until it has passed.
        if ((kind == TReceiveKind::Poll && !read) || closed_.load()) return TransformIncoming(session, nullptr);
        if (kind == TReceiveKind::Within && std::chrono::steady_clock::now() >= deadline)
            return TransformIncoming(session, nullptr);
    }
}

bool TKQMessageConsumer::AwaitRecovery(TKQAbstractConnection& connection, TReceiveKind kind,
                                       std::chrono::steady_clock::time_point deadline) {
    if (!connection.GetRecoveryEnabled() || !connection.GetRecovering()) return true;
    try {
        switch (kind) {
            case TReceiveKind::Poll:
                return false;
            case TReceiveKind::Within:
                connection.AwaitRecoveryUntil(deadline, 0);
                return true;
            case TReceiveKind::Wait:
                while (connection.GetRecovering() && !closed_.load()) {
                    try {
                        connection.AwaitRecovery(kReceiveRecoveryStep);
                    } catch (const EKQConnectionInterrupted&) {
                    }
                }
                return true;
        }
    } catch (const EKQConnectionInterrupted&) {
    }
    return false;
}

IMessagePtr TKQMessageConsumer::Receive() { return ReceiveMessage(TReceiveKind::Wait, 0); }

IMessagePtr TKQMessageConsumer::Receive(int32_t timeoutMs) { return ReceiveMessage(TReceiveKind::Within, timeoutMs); }

IMessagePtr TKQMessageConsumer::ReceiveNoWait() { return ReceiveMessage(TReceiveKind::Poll, 0); }

void TKQMessageConsumer::DispatchMessage(const IMessagePtr& message) {
    const auto session = LockSession();
    message->SetStringProperty(kSubscriptionProperty, "");
    const IMessagePtr delivered = TransformIncoming(session, message);
    // Kept for the call: the listener may clear or replace itself.
    // Listener calls of this consumer never overlap, held ones included.
    std::lock_guard deliver(deliverLock_);
    const std::shared_ptr<IMessageListener> listener = GetMessageListener();
    if (!listener || IsStale(*message)) return;
    NoteHandedOver(*message);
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

void TKQMessageConsumer::Abandon() {
    Detach();
    {
        std::lock_guard lock(listenerLock_);
        kept_.clear();
    }
    abandoned_.store(true);
    closed_.store(true);
    try {
        UpdateReceiveThread();
    } catch (...) {
        // Only stopping can be needed here, and that does not fail.
    }
}

void TKQMessageConsumer::Close() {
    Detach();
    {
        std::lock_guard lock(listenerLock_);
        kept_.clear();
    }
    // A listener still running on another thread finishes first: it may be
    // about to acknowledge, and an acknowledgement after the UNSUBSCRIBE makes
    // the broker close the whole connection. Closing from inside the listener
    // does not wait for itself.
    if (dispatching_.load() > 0 && dispatchThread_.load() != std::this_thread::get_id())
        WaitServingMainThread([this] { return dispatching_.load() == 0; });
    // Consumers of temporary queues were never subscribed; the transport
    // sends nothing for them.
    if (const auto session = session_.lock())
        if (const auto transport = session->FindTransport(); transport && !abandoned_.load())
            transport->Unsubscribe(consumerID_->GetID());
    closed_.store(true);
    try {
        UpdateReceiveThread();
    } catch (...) {
        // Only stopping can be needed here, and that does not fail.
    }
}

std::shared_ptr<TKQTopicSubscriber> TKQTopicSubscriber::Create(const std::shared_ptr<TKQAbstractSession>& session, bool,
                                                               const std::string& selector, const std::string&,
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
