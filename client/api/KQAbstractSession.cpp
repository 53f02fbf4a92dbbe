#include <ostrel/api/KQAbstractSession.h>

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include <ostrel/api/KQAbstractConnection.h>
#include <ostrel/messaging/KQBytesMessage.h>
#include <ostrel/messaging/KQMapMessage.h>
#include <ostrel/messaging/KQMessage.h>
#include <ostrel/api/KQMessageConsumer.h>
#include <ostrel/messaging/KQObjectMessage.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/core/CallbackGuard.h>
#include <ostrel/core/Checked.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Guid.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/messaging/KQAbstractTransport.h>
#include <ostrel/transport/KQTcpErrors.h>

namespace ostrel {

namespace {
const char* const kSessionClosed = "The session is closed";
const char* const kConnectionClosed = "Connection is closed.";
const char* const kUnknownMessageType = "Unknown message type";
const char* const kNoMatchingConsumer = "Found no matching consumer for message with subscription %s";
const char* const kSynchronousReceiveWithListener =
    "Cannot synchronously receive a message when a MessageListener is set";

const char* const kSubscriptionProperty = "subscription";

const char* const kUnconfirmed =
    "The connection to the broker was lost before it confirmed the send, which it may or may not have stored: %s";
const char* const kNotSent = "The connection to the broker was lost before the send went out: %s";
const char* const kCommitUnconfirmed =
    "The connection to the broker was lost before it confirmed the commit, which it may or may not have made: %s";
const char* const kRollbackUnconfirmed =
    "The connection to the broker was lost before it confirmed the rollback (a transaction left open ends "
    "with the connection): %s";

// Inside a handler: raises the error being handled, or, when the lost
// connection caused it, EKQConnectionInterrupted with the text that says so.
// What the broker answered keeps its own type.
[[noreturn]] void RaiseLoss(bool lost, const char* text) {
    try {
        throw;
    } catch (const EKQStompServerErrorMessage&) {
        throw;
    } catch (const EKQConnectionInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        const bool ownError = dynamic_cast<const EMQException*>(&e) &&
                              !dynamic_cast<const EKQStompClientNotConnectedError*>(&e) &&
                              !dynamic_cast<const ETcpError*>(&e);
        if (!lost || ownError) throw;
        throw EKQConnectionInterrupted(fmt::sprintf(text, e.what()));
    }
}

// Ack mode numbers of the SUBSCRIBE command: 1 "client", 2 "client-individual".
// Nothing subscribes with "auto", which makes the broker count a message
// delivered once sent: what the session settles itself is acknowledged one
// by one, as it is handed over ("client" would acknowledge every earlier
// delivery of the connection, other subscriptions' too).
constexpr int32_t kAckAuto = 0;
constexpr int32_t kAckClient = 1;
constexpr int32_t kAckClientIndividual = 2;

const char* const kPrefetchHeader = "prefetch-count";
const char* const kPrefetchOption = "subscribe.prefetch-count";
constexpr int32_t kMaxPrefetchCount = 65535;
const char* const kBadPrefetch = "The %s \"%s\" is not a whole number from 0 to %d";

// The destination text with the prefetch bound its subscription gets: its own
// "prefetch-count" option, else the URL's, else the default; in the header
// the broker reads, unless the destination gives that one itself.
std::string WithPrefetch(const std::string& destination, const TKQAbstractTransport& transport) {
    const std::string_view header = transport.PrefetchHeader();
    const std::string options = TSubscribeOptionsBuilder::DestinationOptions(destination);
    std::optional<int32_t> count;
    for (const std::string& item : SplitOptionItems(options)) {
        const std::string_view name = OptionName(item);
        if (name == header && header != kPrefetchHeader) return destination;
        if (name != kPrefetchHeader) continue;
        const std::string value(OptionValue(item));
        const auto given = TryStrToInt(value);
        if (!given || *given < 0 || *given > kMaxPrefetchCount)
            throw EConfigurationException(
                fmt::sprintf(kBadPrefetch, "destination option prefetch-count", value, kMaxPrefetchCount));
        if (header == kPrefetchHeader) return destination;
        count = *given;
    }
    if (!count) {
        count = DefaultPrefetchCount;
        if (const std::string value = transport.GetParameter(kPrefetchOption); !value.empty()) {
            const auto parsed = TryStrToInt(value);
            if (!parsed || *parsed < 0 || *parsed > kMaxPrefetchCount)
                throw EConfigurationException(fmt::sprintf(kBadPrefetch, "URL option subscribe.prefetch-count", value,
                                                           kMaxPrefetchCount));
            count = *parsed;
        }
    }
    // 0: none sent, so the broker's own applies (ActiveMQ reads 0 as a consumer that only polls).
    if (*count == 0) return destination;
    return destination + (destination.find('?') == std::string::npos ? '?' : '&') + std::string(header) + '=' +
           IntToStr(*count);
}
}  // namespace

int32_t TKQAbstractSession::SendWaitLimit(const TKQAbstractTransport& transport, int32_t sendTimeoutMs) {
    if (sendTimeoutMs > 0) return sendTimeoutMs;
    static const std::string option = "send.receipt.timeout";
    return StrToIntDef(transport.GetParameter(option), DefaultReceiptTimeout);
}

std::string TKQTransactionContext::GetTransactionID() const {
    std::lock_guard lock(lock_);
    return transactionID_;
}

void TKQTransactionContext::NewTransactionID() {
    std::string id = NewGuidText();
    std::lock_guard lock(lock_);
    transactionID_ = std::move(id);
}

TKQAbstractSession::TKQAbstractSession(const std::shared_ptr<TKQAbstractConnection>& connection, bool transacted,
                                       TAcknowledgementMode mode)
    : acknowledgementMode_(mode),
      transacted_(transacted),
      connection_(connection),
      transport_(connection->GetTransportPtr()),
      consumers_(std::make_shared<TKQMessageConsumerList>()) {}

TKQAbstractSession::~TKQAbstractSession() = default;

std::shared_ptr<TKQAbstractConnection> TKQAbstractSession::LockConnection() const {
    auto connection = connection_.lock();
    if (!connection) throw EMQException(kConnectionClosed);
    return connection;
}

std::shared_ptr<TKQAbstractTransport> TKQAbstractSession::LockTransport() const {
    auto transport = transport_.lock();
    if (!transport) throw EMQException(kConnectionClosed);
    return transport;
}

std::shared_ptr<ISession> TKQAbstractSession::AsSession() {
    auto session = std::dynamic_pointer_cast<ISession>(shared_from_this());
    Assert(session != nullptr);
    return session;
}

void TKQAbstractSession::CheckNotClosed() const {
    if (closed_.load()) throw EIllegalStateException(kSessionClosed);
}

void TKQAbstractSession::ApplyTimeToLive(TKQMessage& message, uint32_t timeToLiveMs) {
    message.SetJMSExpiration(CheckedAdd<TDateTime>(message.GetJMSTimestamp(), timeToLiveMs));
}

void TKQAbstractSession::AddConsumer(const IMessageConsumerPtr& consumer) {
    consumers_->Add(consumer);
    const auto own = std::dynamic_pointer_cast<TKQMessageConsumer>(consumer);
    if (!own) return;
    if (const auto connection = connection_.lock()) connection->RouteConsumer(shared_from_this(), own);
}

void TKQAbstractSession::RemoveConsumer(const IMessageConsumerPtr& consumer) {
    if (consumers_->Remove(consumer) < 0) return;
    const auto* own = dynamic_cast<const TKQMessageConsumer*>(consumer.get());
    if (!own) return;
    if (const auto connection = connection_.lock()) connection->UnrouteConsumer(*own);
}

void TKQAbstractSession::UnrouteConsumers(bool clear) {
    const TConsumerArray left = consumers_->GetConsumers();
    if (clear) consumers_->Clear();
    const auto connection = connection_.lock();
    if (!connection) return;
    for (const IMessageConsumerPtr& consumer : left)
        if (const auto* own = dynamic_cast<const TKQMessageConsumer*>(consumer.get()))
            connection->UnrouteConsumer(*own);
}

void TKQAbstractSession::AddProducer(const IMessageProducerPtr& producer) { producers_.Add(producer); }

void TKQAbstractSession::RemoveProducer(const IMessageProducerPtr& producer) { producers_.Remove(producer); }

std::shared_ptr<IMessageTransformer> TKQAbstractSession::GetMessageTransformer() const {
    const auto connection = connection_.lock();
    return connection ? connection->GetMessageTransformer() : nullptr;
}

void TKQAbstractSession::NewTransaction() {
    CheckNotClosed();
    if (!transacted_) return;
    transactionUsed_.store(false);
    transaction_.NewTransactionID();
    LockTransport()->BeginTransaction(transaction_.GetTransactionID());
}

void TKQAbstractSession::EndTransaction(bool commit) {
    const auto transport = LockTransport();
    const std::string transactionID = transaction_.GetTransactionID();
    // From here a loss is this call's to report, not the next commit's.
    transactionUsed_.store(false);
    try {
        if (commit)
            transport->CommitTransaction(transactionID);
        else
            transport->AbortTransaction(transactionID);
    } catch (...) {
        const auto connection = connection_.lock();
        if (!connection || !connection->GetRecoveryEnabled()) throw;
        RaiseLoss(connection->GetRecovering() || !transport->GetConnected(),
                  commit ? kCommitUnconfirmed : kRollbackUnconfirmed);
    }
}

void TKQAbstractSession::BeginNextTransaction() {
    try {
        NewTransaction();
    } catch (...) {
        const auto transport = transport_.lock();
        if (!transport || transport->GetConnected()) throw;
    }
}

void TKQAbstractSession::ConnectionLost() {
    if (transacted_ && transactionUsed_.exchange(false)) transactionLost_.store(true);
    ForgetTransactionDeliveries();
}

bool TKQAbstractSession::SettlesDeliveries() const {
    return transacted_ || (acknowledgementMode_ != TAcknowledgementMode::ClientAcknowledge &&
                           acknowledgementMode_ != TAcknowledgementMode::ClientIndividualAcknowledge);
}

void TKQAbstractSession::HandOverInTransaction(const std::shared_ptr<TKQMessage>& message,
                                               const std::string& subscription) {
    // The transaction open now, not the one open when the message arrived.
    const std::string transactionID = transaction_.GetTransactionID();
    message->SetTransactionID(transactionID);
    if (transactionID.empty() || !message->Settle(true, transactionID)) return;
    std::lock_guard lock(transactionDeliveriesLock_);
    transactionDeliveries_.push_back({message, subscription});
}

std::vector<TKQAbstractSession::TTransactionDelivery> TKQAbstractSession::ReturnTransactionDeliveries() {
    std::vector<TTransactionDelivery> deliveries;
    {
        std::lock_guard lock(transactionDeliveriesLock_);
        deliveries.swap(transactionDeliveries_);
    }
    if (!LockTransport()->GivesBackByNack()) return deliveries;
    for (const TTransactionDelivery& delivery : deliveries) {
        const auto consumer =
            std::dynamic_pointer_cast<TKQMessageConsumer>(consumers_->FindByConsumerID(delivery.Subscription));
        if (consumer && !consumer->GetClosed()) delivery.Message->Settle(false, std::string());
    }
    return {};
}

void TKQAbstractSession::RedeliverLocally(const std::vector<TTransactionDelivery>& deliveries) {
    if (deliveries.empty()) return;
    const auto transport = transport_.lock();
    if (!transport) return;
    const uint64_t generation = transport->GetGeneration();
    // Grouped by consumer, each group in the order received.
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<TKQMessage>>>> byConsumer;
    for (const TTransactionDelivery& delivery : deliveries) {
        if (delivery.Message->GetGeneration() != generation) continue;
        auto group = std::find_if(byConsumer.begin(), byConsumer.end(),
                                  [&](const auto& entry) { return entry.first == delivery.Subscription; });
        if (group == byConsumer.end()) group = byConsumer.insert(byConsumer.end(), {delivery.Subscription, {}});
        group->second.push_back(delivery.Message);
    }
    for (const auto& [subscription, messages] : byConsumer)
        if (const auto consumer =
                std::dynamic_pointer_cast<TKQMessageConsumer>(consumers_->FindByConsumerID(subscription)))
            consumer->Redeliver(messages);
}

void TKQAbstractSession::ForgetTransactionDeliveries() {
    std::lock_guard lock(transactionDeliveriesLock_);
    transactionDeliveries_.clear();
}

void TKQAbstractSession::Restore(uint64_t generation) {
    if (closed_.load()) return;
    // The broker ended the open transaction with the connection.
    if (transacted_ && !transaction_.GetTransactionID().empty()) NewTransaction();
    for (const IMessageConsumerPtr& consumer : consumers_->GetConsumers())
        if (const auto own = std::dynamic_pointer_cast<TKQMessageConsumer>(consumer)) own->Resubscribe(generation);
}

void TKQAbstractSession::Start() {
    started_.store(true);
    if (transaction_.GetTransactionID().empty()) NewTransaction();
    for (const IMessageConsumerPtr& consumer : consumers_->GetConsumers()) {
        const auto startable = std::dynamic_pointer_cast<IStartable>(consumer);
        Assert(startable != nullptr);
        startable->Start();
    }
}

void TKQAbstractSession::Stop() {
    for (const IMessageConsumerPtr& consumer : consumers_->GetConsumers()) {
        const auto stoppable = std::dynamic_pointer_cast<IStoppable>(consumer);
        Assert(stoppable != nullptr);
        stoppable->Stop();
    }
    started_.store(false);
}

void TKQAbstractSession::SubscribeConsumer(const std::string& stompDestination, const std::string& consumerID,
                                           const std::string& selector, bool noLocal, bool brokerAcknowledges) {
    const auto transport = LockTransport();
    LockConnection()->AwaitRecovery(StrToIntDef(transport->GetParameter("subscribe.receipt.timeout"),
                                                DefaultReceiptTimeout));
    const std::string bounded = WithPrefetch(stompDestination, *transport);
    transport->MarkSubscriptionOpen(consumerID);
    int32_t ackMode = kAckClientIndividual;
    if (brokerAcknowledges)
        ackMode = kAckAuto;
    else if (!SettlesDeliveries() && acknowledgementMode_ == TAcknowledgementMode::ClientAcknowledge)
        ackMode = kAckClient;
    transport->Subscribe(bounded, ackMode, consumerID, selector, noLocal);
}

void TKQAbstractSession::CheckSynchronousReceive() {
    const auto transport = LockTransport();
    if (transport->GetCommAdapter()->IsReceiveThreadRunning()) {
        // A thread that runs only for asynchronous sends makes way once they are settled.
        const auto connection = connection_.lock();
        if (connection && !connection->HasListeners()) {
            transport->WaitForOutstandingSends(nullptr);
            connection->UpdateReceiveThread();
        }
    }
    if (transport->GetCommAdapter()->IsReceiveThreadRunning())
        throw EIllegalStateException(kSynchronousReceiveWithListener);
}

std::shared_ptr<TKQMessage> TKQAbstractSession::CopyMessage(const IMessagePtr& message) {
    Assert(message != nullptr);
    const auto transport = LockTransport();
    const std::weak_ptr<TKQStompClient> client = transport;
    // Casts of the plain pointer: a send makes no reference count change for them.
    const IMessage& source = *message;
    std::shared_ptr<TKQMessage> copy;
    if (const auto* text = dynamic_cast<const ITextMessage*>(&source)) {
        auto result = std::make_shared<TKQTextMessage>(client, std::string());
        result->SetText(text->GetText());
        copy = std::move(result);
    } else if (const auto* bytes = dynamic_cast<const IBytesMessage*>(&source)) {
        copy = std::make_shared<TKQBytesMessage>(client, std::string(), bytes->GetBytes());
    } else if (dynamic_cast<const IObjectMessage*>(&source)) {
        const auto* body = dynamic_cast<const IMessageBodyBytes*>(&source);
        if (!body) throw EMQException(kUnknownMessageType);
        copy = std::make_shared<TKQObjectMessage>(client, std::string(), body->GetBodyBytes());
    } else if (dynamic_cast<const IMapMessage*>(&source)) {
        const auto* body = dynamic_cast<const IMessageBodyBytes*>(&source);
        if (!body) throw EMQException(kUnknownMessageType);
        copy = std::make_shared<TKQMapMessage>(client, std::string(), body->GetBodyBytes());
    } else {
        throw EMQException(kUnknownMessageType);
    }
    copy->SetJMSMessageID(source.GetJMSMessageID());
    copy->SetJMSCorrelationID(source.GetJMSCorrelationID());
    copy->SetJMSReplyTo(source.GetJMSReplyTo());
    copy->SetJMSDestination(source.GetJMSDestination());
    copy->SetJMSDeliveryMode(source.GetJMSDeliveryMode());
    copy->SetJMSRedelivered(source.GetJMSRedelivered());
    copy->SetJMSType(source.GetJMSType());
    copy->SetJMSExpiration(source.GetJMSExpiration());
    copy->SetJMSPriority(source.GetJMSPriority());
    copy->SetJMSTimestamp(source.GetJMSTimestamp());
    // A received message's properties also hold the headers of its delivery
    // and those the sender's library wrote; the fields above carry what they
    // mean, and the copy's own send writes them anew.
    const auto copyProperty = [&](const std::string& name, const std::string& value, bool received) {
        if (name == kSubscriptionProperty) return;
        if (received && transport->IsReservedPropertyName(name)) return;
        copy->SetStringProperty(name, value);
    };
    if (const auto* own = dynamic_cast<const TKQMessage*>(&source)) {
        for (const TPrimitiveMapItem& item : own->GetPropertyItems())
            copyProperty(item.Name, item.Value, own->IsReceived());
    } else {
        for (const std::string& name : source.GetPropertyNames())
            copyProperty(name, source.GetStringProperty(name), false);
    }
    return copy;
}

std::shared_ptr<TKQMessage> TKQAbstractSession::StampCopy(const IDestinationPtr& destination,
                                                          const IMessagePtr& message, TDeliveryMode deliveryMode,
                                                          uint8_t priority, uint32_t timeToLiveMs) {
    const std::shared_ptr<TKQMessage> copy = CopyMessage(message);
    copy->SetJMSDestination(destination);
    copy->SetJMSDeliveryMode(deliveryMode);
    copy->SetJMSTimestamp(NowUtcMs());
    if (timeToLiveMs > 0) {
        message->SetJMSExpiration(CheckedAdd<TDateTime>(copy->GetJMSTimestamp(), timeToLiveMs));
        ApplyTimeToLive(*copy, timeToLiveMs);
    }
    copy->SetJMSPriority(priority);
    copy->SetJMSRedelivered(false);
    if (transacted_) copy->SetTransactionID(transaction_.GetTransactionID());
    return copy;
}

template <class TSend>
void TKQAbstractSession::SendThroughRecovery(int32_t waitMs, const TSend& send) {
    const auto connection = LockConnection();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    for (;;) {
        connection->AwaitRecoveryUntil(deadline, waitMs);
        bool written = false;
        try {
            send(&written);
            return;
        } catch (...) {
            if (!connection->GetRecoveryEnabled()) throw;
            const bool lost = connection->GetRecovering() || !LockTransport()->GetConnected();
            // Written, and then the connection broke before the broker's
            // answer: the send is not repeated, and the application hears why.
            if (written) RaiseLoss(lost, kUnconfirmed);
            // Lost before the frame went out whole: the broker never took it,
            // so it goes again on the recovered connection. A transaction
            // ended with the connection, and its commit says so instead.
            if (transacted_) RaiseLoss(lost, kNotSent);
            if (!connection->GetRecovering()) {
                // The thread that found the loss may be about to start the recovery.
                if (connection->GetClosed() || LockTransport()->GetConnected() ||
                    std::chrono::steady_clock::now() >= deadline)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
}

void TKQAbstractSession::SendMessage(const IDestinationPtr& destination, const IMessagePtr& message,
                                     TDeliveryMode deliveryMode, uint8_t priority, uint32_t timeToLiveMs,
                                     int32_t sendTimeoutMs) {
    CheckNotClosed();
    const auto transport = LockTransport();
    SendThroughRecovery(SendWaitLimit(*transport, sendTimeoutMs), [&](bool* written) {
        const std::string stompDestination = transport->GetSendDestinationName(destination);
        const auto copy = StampCopy(destination, message, deliveryMode, priority, timeToLiveMs);
        if (transacted_) transactionUsed_.store(true);
        // The copy is this send's own: its body moves into the frame.
        transport->TransmitMessage(copy, stompDestination, sendTimeoutMs, written,
                                   TKQAbstractTransport::TBodyUse::Take);
    });
}

void TKQAbstractSession::SendMessageAsync(const IDestinationPtr& destination, const IMessagePtr& message,
                                          TDeliveryMode deliveryMode, uint8_t priority, uint32_t timeToLiveMs,
                                          int32_t sendTimeoutMs, const void* owner, ICompletionListenerPtr listener,
                                          const IMessagePtr& applicationMessage) {
    Assert(listener != nullptr);
    CheckNotClosed();
    const auto transport = LockTransport();
    // Runs where frames are dispatched: the listener may drop the last
    // reference to the connection there.
    auto done = [listener = std::move(listener), message = applicationMessage](std::exception_ptr error) {
        const TKQCallbackGuard::TScope callback;
        if (!error) {
            listener->OnCompletion(message);
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const EMQException& e) {
            listener->OnException(message, e);
        } catch (const std::exception& e) {
            listener->OnException(message, EMQException(e.what()));
        } catch (...) {
            listener->OnException(message, EMQException("unknown error"));
        }
    };
    // Raised before the frame was written, done was never called: it may
    // run for the next attempt.
    const TKQStompClient::TSendCompletion completion = std::move(done);
    SendThroughRecovery(SendWaitLimit(*transport, sendTimeoutMs), [&](bool*) {
        const std::string stompDestination = transport->GetSendDestinationName(destination);
        const auto copy = StampCopy(destination, message, deliveryMode, priority, timeToLiveMs);
        if (transacted_) transactionUsed_.store(true);
        transport->TransmitMessageAsync(copy, stompDestination, sendTimeoutMs, owner, completion,
                                        TKQAbstractTransport::TBodyUse::Take);
    });
}

void TKQAbstractSession::WaitForSends(const void* owner) {
    if (const auto transport = transport_.lock()) transport->WaitForOutstandingSends(owner);
}

bool TKQAbstractSession::OfferMessage(const IMessagePtr& message, TKQMessageConsumer& consumer) {
    if (closed_.load()) return false;
    const std::string transactionID = transaction_.GetTransactionID();
    if (!transactionID.empty()) {
        if (const auto transaction = std::dynamic_pointer_cast<IMessageTransaction>(message))
            transaction->SetTransactionID(transactionID);
    }
    if (SettlesDeliveries())
        if (auto* received = dynamic_cast<TKQMessage*>(message.get())) received->SetSettledBySession(true);
    consumer.Keep(message);
    // Listeners are served only where frames are dispatched to them: on the
    // receive thread, or the main thread it hands frames to. A message read by
    // a synchronous receive, or while nothing listens, waits for its consumer.
    if (TKQMessageConsumer::SynchronousReceiver() == nullptr) {
        const auto transport = transport_.lock();
        const auto& adapter = transport ? transport->GetCommAdapter() : nullptr;
        if (adapter && (adapter->IsDispatchingOnCallingThread() || adapter->IsReceiveThreadRunning()))
            consumer.DeliverKept();
    }
    return true;
}

void TKQAbstractSession::DeliverKept() {
    for (const IMessageConsumerPtr& consumer : consumers_->GetConsumers())
        if (const auto own = std::dynamic_pointer_cast<TKQMessageConsumer>(consumer)) own->DeliverKept();
}

void TKQAbstractSession::DispatchMessage(const IMessagePtr& message) {
    std::string storage;
    const std::string& subscription = TKQMessageConsumer::SubscriptionOf(*message, storage);
    if (const auto consumer = std::dynamic_pointer_cast<TKQMessageConsumer>(consumers_->FindByConsumerID(subscription)))
        if (OfferMessage(message, *consumer)) return;
    if (consumers_->HasListener()) throw EIllegalStateException(fmt::sprintf(kNoMatchingConsumer, subscription));
}

void TKQAbstractSession::CloseResources() {
    if (closed_.load()) return;
    try {
        const TConsumerArray consumers = consumers_->GetConsumers();
        for (auto it = consumers.rbegin(); it != consumers.rend(); ++it) (*it)->Close();
        UnrouteConsumers(true);
        const auto producers = producers_.Snapshot();
        for (auto it = producers.rbegin(); it != producers.rend(); ++it) {
            const auto detachable = std::dynamic_pointer_cast<IDetachable>(*it);
            Assert(detachable != nullptr);
            detachable->Detach();
        }
        producers_.Clear();
    } catch (...) {
        UnrouteConsumers(false);
        if (const auto connection = connection_.lock()) connection->RemoveSession(AsSession());
        closed_.store(true);
        throw;
    }
    const auto connection = connection_.lock();
    if (connection) connection->RemoveSession(AsSession());
    closed_.store(true);
    // The receive thread goes on for the listeners of the other sessions.
    if (connection) connection->UpdateReceiveThread();
}

}  // namespace ostrel
