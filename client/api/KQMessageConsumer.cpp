#include <ostrel/api/KQMessageConsumer.h>

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <ostrel/api/KQAbstractConnection.h>
#include <ostrel/api/KQAbstractSession.h>
#include <ostrel/core/Checked.h>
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
const char* const kUndeliverable = "The message %s of subscription %s could not be handed to its listener: %s";
const char* const kUnknownError = "unknown error";
// The NACK header that keeps a message from being delivered again.
const char* const kNoRequeue = "requeue=false";

const char* const kSubscriptionCheckOption = "message.subscription_check";
const char* const kSubscriptionProperty = "subscription";
const char* const kStreamOffset = "x-stream-offset";

// Shortest wait of a receive with a time-out, as the adapter reads.
constexpr int32_t kMinReceiveTimeout = 20;
// A receive without time-out checks this often whether its consumer closed while a recovery runs.
constexpr int32_t kReceiveRecoveryStep = 1000;

// How many of the latest hand-overs a consumer remembers, to know a message
// that comes again after a recovery.
constexpr size_t kRememberedHandOvers = 2048;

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

void HashInto(uint64_t& hash, std::string_view text) {
    // FNV-1a, with the length ahead so that neighbouring fields cannot blur.
    constexpr uint64_t kPrime = 1099511628211ULL;
    for (size_t n = text.size(), i = 0; i < sizeof n; ++i, n >>= 8) hash = (hash ^ (n & 0xFF)) * kPrime;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * kPrime;
}

// What a message says rather than how it was delivered: body and sender's
// fields, without the delivery's id, acknowledgement id or flags, so that the
// same message delivered again on another connection has the same print.
uint64_t PrintOf(const IMessage& message) {
    uint64_t hash = 14695981039346656037ULL;
    if (const auto* text = dynamic_cast<const ITextMessage*>(&message)) {
        HashInto(hash, "t");
        HashInto(hash, text->GetText());
    } else if (const auto* bytes = dynamic_cast<const IBytesMessage*>(&message)) {
        HashInto(hash, "b");
        HashInto(hash, bytes->GetBytes());
    } else if (const auto* body = dynamic_cast<const IMessageBodyBytes*>(&message)) {
        HashInto(hash, "o");
        HashInto(hash, body->GetBodyBytes());
    }
    HashInto(hash, message.GetJMSCorrelationID());
    HashInto(hash, message.GetJMSType());
    HashInto(hash, IntToStr(message.GetJMSTimestamp()));
    HashInto(hash, IntToStr(message.GetJMSPriority()));
    return hash;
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

const std::string* TKQMessageConsumerList::IDOf(const IMessageConsumerPtr& consumer) {
    const auto* provider = dynamic_cast<const IConsumerIDProvider*>(consumer.get());
    return provider ? &provider->GetConsumerID().GetID() : nullptr;
}

int32_t TKQMessageConsumerList::Add(const IMessageConsumerPtr& consumer) {
    const std::string* id = IDOf(consumer);
    std::lock_guard lock(lock_);
    if (id) byID_[*id].push_back(consumer);
    items_.push_back(consumer);
    return CheckedNarrow<int32_t>(items_.size() - 1);
}

int32_t TKQMessageConsumerList::Remove(const IMessageConsumerPtr& consumer) {
    const std::string* id = IDOf(consumer);
    IMessageConsumerPtr gone;
    std::lock_guard lock(lock_);
    // Searched from the end: a session closes its consumers last first.
    const auto it = std::find(items_.rbegin(), items_.rend(), consumer);
    if (it == items_.rend()) return -1;
    const auto index = CheckedNarrow<int32_t>(items_.rend() - it - 1);
    items_.erase(std::next(it).base());
    if (id) {
        if (const auto entry = byID_.find(*id); entry != byID_.end()) {
            std::erase(entry->second, consumer);
            if (entry->second.empty()) byID_.erase(entry);
        }
    }
    return index;
}

bool TKQMessageConsumerList::Contains(const IMessageConsumerPtr& consumer) const {
    const std::string* id = IDOf(consumer);
    std::lock_guard lock(lock_);
    if (!id) return std::find(items_.begin(), items_.end(), consumer) != items_.end();
    const auto entry = byID_.find(*id);
    return entry != byID_.end() &&
           std::find(entry->second.begin(), entry->second.end(), consumer) != entry->second.end();
}

int32_t TKQMessageConsumerList::GetCount() const {
    std::lock_guard lock(lock_);
    return CheckedNarrow<int32_t>(items_.size());
}

void TKQMessageConsumerList::Clear() {
    std::vector<IMessageConsumerPtr> gone;
    std::unordered_map<std::string, std::vector<IMessageConsumerPtr>> goneByID;
    {
        std::lock_guard lock(lock_);
        gone.swap(items_);
        goneByID.swap(byID_);
    }
    // Released outside the lock: a release may use this list again.
}

IMessageConsumerPtr TKQMessageConsumerList::GetItem(int32_t index) const {
    std::lock_guard lock(lock_);
    if (index < 0 || static_cast<size_t>(index) >= items_.size())
        throw EArgumentOutOfRange(fmt::sprintf("List index out of bounds (%d)", index));
    return items_[static_cast<size_t>(index)];
}

IMessageConsumerPtr TKQMessageConsumerList::FindByConsumerID(const std::string& id) const {
    std::lock_guard lock(lock_);
    const auto entry = byID_.find(id);
    return entry == byID_.end() ? nullptr : entry->second.front();
}

TConsumerArray TKQMessageConsumerList::GetConsumers() const {
    std::lock_guard lock(lock_);
    return items_;
}

bool TKQMessageConsumerList::HasListener() const {
    std::lock_guard lock(lock_);
    return std::any_of(items_.begin(), items_.end(),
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
      messageTransformer_(session->GetMessageTransformer()) {
    if (destination_) {
        const TDestinationType type = destination_->GetDestinationType();
        const bool temporary = type == TDestinationType::TemporaryQueue || type == TDestinationType::TemporaryTopic;
        temporary_.store(temporary);
        brokerSettles_.store(temporary);
    }
}

void TKQMessageConsumer::SetSubscribedByBroker(bool subscribedByBroker, bool brokerSettles) {
    temporary_.store(subscribedByBroker);
    brokerSettles_.store(brokerSettles);
}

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
    // Only a connection that recovers can see a message again.
    rememberHandOvers_ = connection && connection->GetRecoveryEnabled();
    if (connection && connection->GetStarted()) Start();
    session->AddConsumer(shared_from_this());
    NoteListening();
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

const std::string& TKQMessageConsumer::SubscriptionOf(const IMessage& message, std::string& storage) {
    if (const auto* own = dynamic_cast<const TKQMessage*>(&message)) {
        if (!own->SubscriptionIdRef().empty()) return own->SubscriptionIdRef();
    } else if (const auto* subscription = dynamic_cast<const IMessageSubscription*>(&message)) {
        storage = subscription->GetSubscriptionID();
        if (!storage.empty()) return storage;
    }
    storage = message.GetStringProperty(kSubscriptionProperty);
    return storage;
}

void TKQMessageConsumer::NoteListening() {
    const auto session = session_.lock();
    const auto connection = session ? session->FindConnection() : nullptr;
    if (!connection) return;
    // Under the lock, so that the connection hears the changes in order.
    std::lock_guard lock(listenerLock_);
    connection->SetListening(*this, started_.load() && messageListener_ != nullptr);
}

void TKQMessageConsumer::Start() {
    started_.store(true);
    NoteListening();
    if (!GetMessageListener()) return;
    const auto& adapter = LockSession()->LockTransport()->GetCommAdapter();
    // What was kept goes to the listener on the receive thread, before what
    // it reads next.
    if (GetKeptCount() > 0) adapter->RequestPendingDelivery();
    adapter->StartReceiveThread();
}

void TKQMessageConsumer::Stop() {
    started_.store(false);
    NoteListening();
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
    NoteListening();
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
        NoteListening();
        throw;
    }
}

IMessagePtr TKQMessageConsumer::TransformIncoming(const std::shared_ptr<TKQAbstractSession>& session,
                                                  const IMessagePtr& message) {
    if (!message) return message;
    try {
        if (const auto* own = dynamic_cast<const TKQMessage*>(message.get());
            own && !own->GetUndeliverableReason().empty())
            throw EMQException(own->GetUndeliverableReason());
        if (!messageTransformer_) return message;
        IMessagePtr replacement =
            messageTransformer_->TransformIncoming(session->AsSession(), shared_from_this(), message);
        return replacement ? replacement : message;
    } catch (...) {
        GiveBack(*session, *message);
        throw;
    }
}

void TKQMessageConsumer::GiveBack(const TKQAbstractSession& session, IMessage& message) {
    // A NACK in "client" mode would take back every earlier unacknowledged
    // message too: there the message waits for the next Acknowledge or Close.
    const bool bySession = session.SettlesDeliveries();
    if (!bySession && session.GetAcknowledgeMode() != TAcknowledgementMode::ClientIndividualAcknowledge) return;
    // One that comes back undeliverable again is dropped, not offered for ever.
    std::vector<std::string> nackHeaders;
    if (message.GetJMSRedelivered()) nackHeaders.push_back(kNoRequeue);
    try {
        if (auto* own = dynamic_cast<TKQMessage*>(&message); own && bySession) {
            own->Settle(false, std::string(), nackHeaders);
            return;
        }
        if (auto* headers = dynamic_cast<IMessageNackHeaders*>(&message)) headers->SetNackHeaders(nackHeaders);
        message.Nack();
    } catch (...) {
        // A connection that has ended gives it back by itself.
    }
}

void TKQMessageConsumer::TellUndeliverable(const TKQAbstractSession& session, const IMessage& message,
                                           const std::exception_ptr& reason) const {
    const auto connection = session.FindConnection();
    const auto listener = connection ? connection->GetExceptionListener() : nullptr;
    if (!listener) return;
    std::string why = kUnknownError;
    try {
        std::rethrow_exception(reason);
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
    }
    try {
        listener->OnException(
            EMQException(fmt::sprintf(kUndeliverable, message.GetJMSMessageID(), consumerID_->GetID(), why)));
    } catch (...) {
        // What the listener raises is dropped, as on every other notice.
    }
}

void TKQMessageConsumer::Keep(const IMessagePtr& message) {
    if (int64_t none = -1; !IsStale(*message)) firstKeptOffset_.compare_exchange_strong(none, StreamOffsetOf(*message));
    std::lock_guard lock(listenerLock_);
    kept_.push_back(message);
}

void TKQMessageConsumer::Redeliver(const std::vector<std::shared_ptr<TKQMessage>>& messages) {
    // Copies: what the application holds of the first delivery stays as it was.
    std::vector<IMessagePtr> again;
    again.reserve(messages.size());
    for (const auto& message : messages) {
        auto copy = message->Duplicate();
        copy->SetJMSRedelivered(true);
        again.push_back(std::move(copy));
    }
    {
        std::lock_guard lock(listenerLock_);
        if (closing_.load() || closed_.load()) return;
        kept_.insert(kept_.begin(), again.begin(), again.end());
    }
    if (messages.empty() || !started_.load() || !GetMessageListener()) return;
    if (const auto session = session_.lock())
        if (const auto transport = session->FindTransport()) transport->GetCommAdapter()->RequestPendingDelivery();
}

bool TKQMessageConsumer::IsStale(const IMessage& message) const {
    const auto* own = dynamic_cast<const TKQMessage*>(&message);
    return own && own->IsReceived() && own->GetGeneration() < firstLiveGeneration_.load();
}

void TKQMessageConsumer::NoteHandedOver(IMessage& message) {
    const int64_t offset = StreamOffsetOf(message);
    if (offset >= 0) {
        // A stream resumes after it: what was handed over never comes again.
        lastHandedOffset_.store(offset);
        return;
    }
    if (!rememberHandOvers_) return;
    const uint64_t print = PrintOf(message);
    const auto* own = dynamic_cast<const TKQMessage*>(&message);
    std::lock_guard lock(handedLock_);
    // A message of the recovered connection that this consumer may have
    // handed over before: the broker may not have had its acknowledgement.
    if (own && own->IsReceived() && own->GetGeneration() >= handedBeforeGeneration_) {
        const auto seen = std::lower_bound(handedBefore_.begin(), handedBefore_.end(), print);
        if (seen != handedBefore_.end() && *seen == print) {
            message.SetJMSRedelivered(true);
            handedBefore_.erase(seen);
        }
    }
    handed_.push_back(print);
    if (handed_.size() > kRememberedHandOvers) handed_.pop_front();
}

void TKQMessageConsumer::RememberHandedOver(uint64_t generation) {
    std::lock_guard lock(handedLock_);
    handedBefore_.assign(handed_.begin(), handed_.end());
    std::sort(handedBefore_.begin(), handedBefore_.end());
    handedBeforeGeneration_ = generation;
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
    std::string destination;
    {
        // No listener call runs meanwhile: the offsets and the kept messages
        // are read and cut in one step.
        std::lock_guard deliver(deliverLock_);
        std::lock_guard lock(listenerLock_);
        destination = ResumeDestination();
        RememberHandedOver(generation);
        // Every subscription acknowledges (the session does where the
        // application does not): what was kept awaited its acknowledgement,
        // and the broker delivers it again; so does the message whose ACK
        // was still to go.
        firstLiveGeneration_.store(generation);
        std::erase_if(kept_, [this](const IMessagePtr& message) { return IsStale(*message); });
        pendingAck_.reset();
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

namespace {
// Counts one listener call under way for its scope; Close waits for none to be left.
class TDispatching {
public:
    explicit TDispatching(std::atomic<int32_t>& count) : count_(count) {}
    ~TDispatching() {
        count_.fetch_sub(1);
        NotifyMainThreadWaiters();
    }
    TDispatching(const TDispatching&) = delete;
    TDispatching& operator=(const TDispatching&) = delete;

private:
    std::atomic<int32_t>& count_;
};
}  // namespace

void TKQMessageConsumer::DeliverKept() {
    // One delivery path at a time, so that kept messages keep their order.
    std::lock_guard deliver(deliverLock_);
    for (;;) {
        IMessagePtr next;
        {
            // Taken and counted in one step: Close sees either the message
            // still kept or the call under way.
            std::lock_guard lock(listenerLock_);
            if (closing_.load() || closed_.load() || !started_.load() || !messageListener_ || kept_.empty()) return;
            next = std::move(kept_.front());
            kept_.pop_front();
            dispatchThread_.store(std::this_thread::get_id());
            dispatching_.fetch_add(1);
        }
        const TDispatching counted(dispatching_);
        try {
            Deliver(next);
        } catch (...) {
            // As on the receive thread: a failing listener costs no later message.
        }
    }
}

void TKQMessageConsumer::HandedOver(TKQAbstractSession& session, const IMessagePtr& message) {
    if (message)
        if (const auto connection = session.FindConnection())
            TStatisticsCounters::Add(connection->GetTransport().Statistics().MessagesDelivered);
    if (brokerSettles_.load() || !message || !session.SettlesDeliveries()) return;
    auto received = std::dynamic_pointer_cast<TKQMessage>(message);
    if (!received || !received->IsReceived()) return;
    if (session.GetTransacted()) {
        session.HandOverInTransaction(received, consumerID_->GetID());
        return;
    }
    // One acknowledgement waits at a time: an earlier one goes now.
    SettlePendingAck();
    std::lock_guard lock(listenerLock_);
    pendingAck_ = std::move(received);
}

void TKQMessageConsumer::SettlePendingAck() {
    std::shared_ptr<TKQMessage> pending;
    {
        std::lock_guard lock(listenerLock_);
        pending.swap(pendingAck_);
    }
    if (pending) pending->Settle(true, std::string());
}

IMessagePtr TKQMessageConsumer::ReceiveMessage(TReceiveKind kind, int32_t timeoutMs) {
    CheckNotClosed();
    const auto session = LockSession();
    session->CheckSynchronousReceive();
    // The message the last receive returned counts as consumed now.
    try {
        SettlePendingAck();
    } catch (...) {
        // The connection is lost: the broker delivers that message again, and
        // this receive meets the loss (or waits for the recovery) below.
    }
    // An undeliverable message raises here and is given back, never acknowledged.
    const auto handOver = [&](const IMessagePtr& message) {
        IMessagePtr delivered = TransformIncoming(session, message);
        HandedOver(*session, message);
        return delivered;
    };
    if (IMessagePtr kept = TakeKept()) return handOver(kept);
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
        if (IMessagePtr kept = TakeKept()) return handOver(kept);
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
        if (IMessagePtr mine = TakeKept()) return handOver(mine);
        if (IMessagePtr other = std::move(unclaimed_)) {
            unclaimed_.reset();
            std::string storage;
            const std::string& received = SubscriptionOf(*other, storage);
            if (!subscriptionCheckOff_ && received != consumerID_->GetID())
                throw EIllegalStateException(fmt::sprintf(kUnexpectedSubscription, received, consumerID_->GetID()));
            NoteHandedOver(*other);
            return handOver(other);
        }
        // Nothing for this consumer: another frame (a notice about a closed
        // subscription too), or another session's thread was reading. A wait
        // reads on; a wait within a time reads on until it has passed.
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
    {
        std::lock_guard lock(listenerLock_);
        if (closing_.load()) return;
        dispatchThread_.store(std::this_thread::get_id());
        dispatching_.fetch_add(1);
    }
    const TDispatching counted(dispatching_);
    Deliver(message);
}

void TKQMessageConsumer::Deliver(const IMessagePtr& message) {
    const auto session = LockSession();
    // Listener calls of this consumer never overlap, held ones included.
    std::lock_guard deliver(deliverLock_);
    // Kept for the call: the listener may clear or replace itself.
    const std::shared_ptr<IMessageListener> listener = GetMessageListener();
    if (IsStale(*message)) return;
    if (!listener || closing_.load()) {
        // Not handed over: it waits for a receive or the next listener, or
        // for Close to give it back.
        std::lock_guard lock(listenerLock_);
        kept_.push_front(message);
        return;
    }
    message->SetStringProperty(kSubscriptionProperty, "");
    // Marked before the transformer runs, so that a replacement carries it.
    NoteHandedOver(*message);
    IMessagePtr delivered;
    std::exception_ptr undeliverable;
    try {
        delivered = TransformIncoming(session, message);
    } catch (...) {
        undeliverable = std::current_exception();
    }
    if (undeliverable) {
        TellUndeliverable(*session, *message, undeliverable);
        return;
    }
    HandedOver(*session, message);
    // Whether the listener returns or throws, it has seen the message.
    struct TSettle {
        TKQMessageConsumer& Consumer;
        ~TSettle() {
            try {
                Consumer.SettlePendingAck();
            } catch (...) {
                // The connection is gone: the broker delivers the message again.
            }
        }
    } settle{*this};
    listener->OnMessage(delivered);
}

void TKQMessageConsumer::Detach() {
    if (const auto session = session_.lock()) session->RemoveConsumer(shared_from_this());
}

void TKQMessageConsumer::Abandon() {
    closing_.store(true);
    if (!temporary_.load())
        if (const auto session = session_.lock())
            if (const auto transport = session->FindTransport())
                transport->MarkSubscriptionClosed(consumerID_->GetID());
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
    const auto session = session_.lock();
    const auto transport = session ? session->FindTransport() : nullptr;
    const bool subscribed = transport && !abandoned_.load() && !temporary_.load();
    const bool settles = subscribed && !brokerSettles_.load();
    {
        // From here on nothing more is handed over.
        std::lock_guard lock(listenerLock_);
        closing_.store(true);
    }
    // What arrives for the subscription from now on is dropped unseen (the
    // broker keeps it); no other consumer gets it.
    if (subscribed) transport->MarkSubscriptionClosed(consumerID_->GetID());
    Detach();
    // A listener still running on another thread finishes first: it may be
    // about to acknowledge, and RabbitMQ refuses an acknowledgement after the
    // UNSUBSCRIBE. Closing from inside the listener does not wait for itself.
    if (dispatching_.load() > 0 && dispatchThread_.load() != std::this_thread::get_id())
        WaitServingMainThread([this] { return dispatching_.load() == 0; });
    std::deque<IMessagePtr> unhanded;
    {
        std::lock_guard lock(listenerLock_);
        unhanded.swap(kept_);
    }
    if (settles) {
        // Settled before the UNSUBSCRIBE, which ends the ids they name:
        // what was handed over is acknowledged, what was not goes back.
        SettlePendingAck();
        // Where a NACK does not requeue, the UNSUBSCRIBE gives them back.
        if (transport->GivesBackByNack() &&
            (session->SettlesDeliveries() ||
             session->GetAcknowledgeMode() == TAcknowledgementMode::ClientIndividualAcknowledge))
            for (const IMessagePtr& message : unhanded)
                if (const auto received = std::dynamic_pointer_cast<TKQMessage>(message))
                    received->Settle(false, std::string());
    }
    // Consumers of temporary queues were never subscribed; the transport
    // sends nothing for them.
    if (transport && !abandoned_.load()) transport->Unsubscribe(consumerID_->GetID());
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
