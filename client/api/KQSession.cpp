#include <ostrel/api/KQSession.h>

#include <utility>
#include <vector>

#include <fmt/printf.h>

#include <ostrel/api/KQAbstractConnection.h>
#include <ostrel/messaging/KQBytesMessage.h>
#include <ostrel/messaging/KQDestination.h>
#include <ostrel/messaging/KQMapMessage.h>
#include <ostrel/api/KQMessageConsumer.h>
#include <ostrel/api/KQMessageProducer.h>
#include <ostrel/messaging/KQObjectMessage.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Guid.h>
#include <ostrel/messaging/KQAbstractTransport.h>

namespace ostrel {

namespace {
const char* const kNotTransacted = "Session is not transacted";
const char* const kNoMessageTransformer = "Session has no message transformer";
const char* const kSelectorsNotSupported = "Message selectors are not supported by %s";
const char* const kNoLocalNotSupported = "NoLocal is not supported by %s";
const char* const kTemporaryNeedsAutoAck = "The message broker supports temporary destinations only with auto-ack";
const char* const kFeatureNotSupported = "Feature not supported";
const char* const kRolledBack =
    "The transaction was rolled back: the connection to the broker was lost while it was open";
// A literal in the original code, not a translatable text.
const char* const kDuplicateConsumerID = "Duplicate Consumer ID \"%s\"";

const char* const kTemporaryQueuePrefix = "tmp-";
const char* const kNoQueueToBrowse = "CreateBrowser needs a queue";
const char* const kBrowserClosed = "The queue browser is closed";
const char* const kBrowseClosed = "The queue browse is closed";
const char* const kBrowseUnended =
    "The browse of the queue %s did not end: the broker sent nothing for %d ms (option browse.timeout)";
// The destination option of a browsing SUBSCRIBE, and the header of the
// message that ends a browse.
const char* const kBrowseOption = "browser=true";
const char* const kBrowserHeader = "browser";
const char* const kBrowseEnd = "end";
const char* const kBrowseTimeoutOption = "browse.timeout";
const char* const kTemporaryInUse =
    "The temporary destination %s cannot be deleted while a consumer of this connection consumes from it";
// The SUBSCRIBE ack mode number of "client".
constexpr int32_t AckModeClient = 1;

bool IsTemporary(const IDestination& destination) {
    const TDestinationType type = destination.GetDestinationType();
    return type == TDestinationType::TemporaryQueue || type == TDestinationType::TemporaryTopic;
}

// The destination with the options ("name=value&...") added to its own.
std::string WithOption(std::string destination, const std::string& options) {
    destination += destination.find('?') == std::string::npos ? '?' : '&';
    return destination + options;
}

// One browse: the consumer of its subscription until the broker's end of it.
class TKQMessageEnumeration final : public IMessageEnumeration {
public:
    TKQMessageEnumeration(IMessageConsumerPtr consumer, std::string queueName, int32_t timeoutMs)
        : consumer_(std::move(consumer)), queueName_(std::move(queueName)), timeoutMs_(timeoutMs) {}
    ~TKQMessageEnumeration() override {
        try {
            Close();
        } catch (...) {
            // The connection went meanwhile; the broker ends the browse with it.
        }
    }

    bool HasMoreElements() override {
        if (next_) return true;
        if (ended_) return false;
        if (!consumer_) throw EMQException(kBrowseClosed);
        IMessagePtr message = consumer_->Receive(timeoutMs_);
        if (!message) throw EMQException(fmt::sprintf(kBrowseUnended, queueName_, timeoutMs_));
        if (message->GetStringProperty(kBrowserHeader) == kBrowseEnd) {
            ended_ = true;
            Close();
            return false;
        }
        next_ = std::move(message);
        return true;
    }

    IMessagePtr NextElement() override {
        if (!HasMoreElements()) return nullptr;
        return std::exchange(next_, nullptr);
    }

    void Close() override {
        next_.reset();
        if (const IMessageConsumerPtr consumer = std::exchange(consumer_, nullptr)) consumer->Close();
    }

private:
    IMessageConsumerPtr consumer_;  // none once ended or closed
    IMessagePtr next_;
    bool ended_ = false;  // the broker's end of the browse came
    const std::string queueName_;
    const int32_t timeoutMs_;
};

class TKQQueueBrowser final : public IQueueBrowser {
public:
    // Its enumerations outlive it: each ends its browse when it goes.
    TKQQueueBrowser(std::shared_ptr<TKQSession> session, std::shared_ptr<IQueue> queue, std::string selector)
        : session_(std::move(session)), queue_(std::move(queue)), selector_(std::move(selector)) {}

    std::shared_ptr<IQueue> GetQueue() const override { return queue_; }
    std::string GetMessageSelector() const override { return selector_; }

    std::shared_ptr<IMessageEnumeration> GetEnumeration() override {
        if (!session_) throw EMQException(kBrowserClosed);
        const int32_t timeoutMs =
            StrToIntDef(session_->LockTransport()->GetParameter(kBrowseTimeoutOption), DefaultReceiptTimeout);
        auto browse = std::make_shared<TKQMessageEnumeration>(session_->StartBrowse(queue_, selector_),
                                                              queue_->GetQueueName(), timeoutMs);
        std::erase_if(browses_, [](const std::weak_ptr<IMessageEnumeration>& b) { return b.expired(); });
        browses_.push_back(browse);
        return browse;
    }

    void Close() override {
        if (!session_) return;
        session_.reset();
        for (const auto& browse : std::exchange(browses_, {}))
            if (const auto open = browse.lock()) open->Close();
    }

private:
    std::shared_ptr<TKQSession> session_;  // none once closed
    const std::shared_ptr<IQueue> queue_;
    const std::string selector_;
    std::vector<std::weak_ptr<IMessageEnumeration>> browses_;
};
}  // namespace

std::shared_ptr<TKQSession> TKQSession::Create(const std::shared_ptr<TKQAbstractConnection>& connection,
                                               bool transacted, TAcknowledgementMode mode) {
    std::shared_ptr<TKQSession> session(new TKQSession(connection, transacted, mode));
    if (connection->GetStarted()) session->Start();
    return session;
}

void TKQSession::ApplyTimeToLive(TKQMessage& message, uint32_t timeToLiveMs) {
    // The broker reads "expiration" as a time to live: it travels as given.
    TKQAbstractSession::ApplyTimeToLive(message, timeToLiveMs);
    message.SetTimeToLive(timeToLiveMs);
}

void TKQSession::AddConsumer(const IMessageConsumerPtr& consumer) {
    if (const auto provider = std::dynamic_pointer_cast<IConsumerIDProvider>(consumer)) {
        const std::string& id = provider->GetConsumerID().GetID();
        if (GetConsumerList()->FindByConsumerID(id))
            throw EDuplicateConsumerIDException(fmt::sprintf(kDuplicateConsumerID, id));
    }
    TKQAbstractSession::AddConsumer(consumer);
}

void TKQSession::Close() {
    if (GetClosed()) return;
    const std::string transactionID = GetTransactionID();
    if (GetTransacted() && !transactionID.empty()) {
        // Ends the open transaction without beginning another.
        try {
            ReturnTransactionDeliveries();
            LockTransport()->AbortTransaction(transactionID);
        } catch (...) {
            // The broker drops an open transaction with the connection anyway.
        }
    }
    CloseResources();
}

void TKQSession::CheckTransacted() const {
    if (!GetTransacted()) throw EMQException(kNotTransacted);
}

void TKQSession::Commit() {
    CheckNotClosed();
    CheckTransacted();
    const auto transport = LockTransport();
    LockConnection()->AwaitRecovery(SendWaitLimit(*transport));
    if (TakeTransactionLost()) {
        // Part of the transaction went with the lost connection: what was
        // sent since the recovery goes too, and nothing is committed; what
        // it received since goes back.
        const auto kept = ReturnTransactionDeliveries();
        transport->AbortTransaction(GetTransactionID());
        NewTransaction();
        RedeliverLocally(kept);
        throw ETransactionRolledBackException(kRolledBack);
    }
    // The ACKs of what was received went out inside the transaction.
    ForgetTransactionDeliveries();
    const uint64_t generation = transport->GetGeneration();
    try {
        EndTransaction(true);
    } catch (...) {
        // The broker took the COMMIT but did not confirm every persistent
        // send in time, say: the session goes on in a new transaction. A
        // recovered connection has begun one already.
        if (transport->GetConnected() && transport->GetGeneration() == generation) BeginNextTransaction();
        throw;
    }
    BeginNextTransaction();
}

void TKQSession::Rollback() {
    CheckNotClosed();
    CheckTransacted();
    const auto transport = LockTransport();
    LockConnection()->AwaitRecovery(SendWaitLimit(*transport));
    TakeTransactionLost();
    // Handed back only once the next transaction is open, so that their
    // ACKs belong to it.
    const auto kept = ReturnTransactionDeliveries();
    EndTransaction(false);
    BeginNextTransaction();
    RedeliverLocally(kept);
}

std::shared_ptr<IBytesMessage> TKQSession::CreateBytesMessage() {
    CheckNotClosed();
    return std::make_shared<TKQBytesMessage>(std::weak_ptr<TKQStompClient>(LockTransport()));
}

IMessageConsumerPtr TKQSession::CreateConsumer(const IDestinationPtr& destination) {
    CheckNotClosed();
    return CreateConsumer(destination, std::string());
}

IMessageConsumerPtr TKQSession::CreateConsumer(const IDestinationPtr& destination, const std::string& messageSelector) {
    CheckNotClosed();
    return CreateConsumer(destination, messageSelector, false);
}

// A broker without selectors or no-local would deliver what the subscriber
// asked to be spared, so both are refused there.
std::string TKQSession::CheckFilters(const TKQAbstractTransport& transport, const std::string& messageSelector,
                                     bool noLocal) {
    if (!messageSelector.empty() && !transport.HasSelectors())
        throw EIllegalArgumentException(fmt::sprintf(kSelectorsNotSupported, transport.BrokerName()));
    std::string noLocalOption = transport.NoLocalOption();
    if (noLocal && noLocalOption.empty())
        throw EIllegalArgumentException(fmt::sprintf(kNoLocalNotSupported, transport.BrokerName()));
    return noLocalOption;
}

IMessageConsumerPtr TKQSession::CreateConsumer(const IDestinationPtr& destination, const std::string& messageSelector,
                                               bool noLocal) {
    CheckNotClosed();
    CheckNotDeleted(destination);
    const auto transport = LockTransport();
    const std::string noLocalOption = CheckFilters(*transport, messageSelector, noLocal);
    const std::string stompDestination = transport->GetDestinationName(destination);
    // A temporary queue the broker subscribes itself has a consumer with its
    // destination as its id and no SUBSCRIBE; any other temporary
    // destination is subscribed as usual, in the session's mode.
    const bool subscribedByBroker = IsTemporary(*destination) && !transport->SubscribesTemporaryQueues();
    const std::string consumerID = subscribedByBroker ? stompDestination : NewGuidText();
    auto consumer = TKQMessageConsumer::Create(shared_from_this(), nullptr, noLocal, messageSelector, std::string(),
                                               destination, consumerID);
    consumer->SetSubscribedByBroker(subscribedByBroker, subscribedByBroker);
    if (!subscribedByBroker)
        SubscribeOrAbandon(*consumer, noLocal ? WithOption(stompDestination, noLocalOption) : stompDestination,
                           messageSelector, noLocal);
    return consumer;
}

std::shared_ptr<ITopicSubscriber> TKQSession::CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name) {
    return CreateDurableSubscriber(topic, name, std::string(), false);
}

std::shared_ptr<ITopicSubscriber> TKQSession::CreateDurableSubscriber(const std::shared_ptr<ITopic>& topic,
                                                                      const std::string& name,
                                                                      const std::string& messageSelector,
                                                                      bool noLocal) {
    CheckNotClosed();
    LockConnection()->CheckDurableSubscription();
    const std::string noLocalOption = CheckFilters(*LockTransport(), messageSelector, noLocal);
    // Named first: a missing topic makes no subscriber at all.
    const std::string consumerID = name.empty() ? NewGuidText() : name;
    std::string stompDestination = DurableDestination(LockTransport()->GetDestinationName(topic), consumerID);
    if (noLocal) stompDestination = WithOption(stompDestination, noLocalOption);
    auto subscriber = TKQTopicSubscriber::Create(shared_from_this(), noLocal, messageSelector, name, topic, consumerID);
    SubscribeOrAbandon(*subscriber, stompDestination, messageSelector, noLocal);
    return subscriber;
}

IMessagePtr TKQSession::CreateMessage() { return CreateTextMessage(); }

IMessageProducerPtr TKQSession::CreateProducer(const IDestinationPtr& destination) {
    CheckNotClosed();
    // A temporary queue keeps its kind: the transport names it
    // "/temp-queue/" for one of ours and "/reply-queue/" for one another
    // client made.
    return TKQMessageProducer::Create(shared_from_this(), LockConnection()->GetSendTimeout(), destination);
}

std::shared_ptr<IQueue> TKQSession::CreateQueue(const std::string& queueName) {
    CheckNotClosed();
    return std::make_shared<TKQQueue>(queueName);
}

std::string TKQSession::NewTemporaryQueueName() {
    return kTemporaryQueuePrefix + IntToStr(LockConnection()->GetTemporaryQueueCounter().NextValue());
}

std::shared_ptr<ITemporaryQueue> TKQSession::CreateTemporaryQueue() {
    CheckNotClosed();
    // A queue the broker subscribes itself is acknowledged by it as it delivers.
    const TAcknowledgementMode mode = GetAcknowledgeMode();
    if ((mode == TAcknowledgementMode::ClientAcknowledge || mode == TAcknowledgementMode::ClientIndividualAcknowledge) &&
        !LockTransport()->SubscribesTemporaryQueues())
        throw EIllegalStateException(kTemporaryNeedsAutoAck);
    const std::string name = NewTemporaryQueueName();
    if (!LockTransport()->SubscribesTemporaryQueues()) return std::make_shared<TKQTemporaryQueue>(name);
    return std::make_shared<TKQTemporaryQueue>(name, DeleteActionFor(std::make_shared<TKQTemporaryQueue>(name)));
}

std::shared_ptr<ITemporaryTopic> TKQSession::CreateTemporaryTopic() {
    CheckNotClosed();
    if (!LockTransport()->HasTemporaryTopics()) throw EMQException(kFeatureNotSupported);
    const std::string name = NewTemporaryQueueName();
    return std::make_shared<TKQTemporaryTopic>(name, DeleteActionFor(std::make_shared<TKQTemporaryTopic>(name)));
}

TKQTemporaryDeletion::TDeleteAction TKQSession::DeleteActionFor(const IDestinationPtr& temporary) const {
    // The broker removes the destination with the connection; until then
    // this connection refuses it (see CheckNotDeleted).
    return [connection = std::weak_ptr<TKQAbstractConnection>(LockConnection()),
            stompName = LockTransport()->GetDestinationName(temporary)] {
        const auto open = connection.lock();
        if (open && open->HasConsumerOf(stompName))
            throw EIllegalStateException(fmt::sprintf(kTemporaryInUse, stompName));
    };
}

std::shared_ptr<IQueueBrowser> TKQSession::CreateBrowser(const std::shared_ptr<IQueue>& queue) {
    return CreateBrowser(queue, std::string());
}

std::shared_ptr<IQueueBrowser> TKQSession::CreateBrowser(const std::shared_ptr<IQueue>& queue,
                                                         const std::string& messageSelector) {
    const auto transport = FindTransport();
    if (!transport || !transport->HasQueueBrowsers()) throw EMQException(kFeatureNotSupported);
    CheckNotClosed();
    if (!queue) throw EIllegalArgumentException(kNoQueueToBrowse);
    // Named first: a destination the broker has no form for makes no browser.
    transport->GetDestinationName(queue);
    return std::make_shared<TKQQueueBrowser>(std::static_pointer_cast<TKQSession>(shared_from_this()), queue,
                                             messageSelector);
}

IMessageConsumerPtr TKQSession::StartBrowse(const std::shared_ptr<IQueue>& queue, const std::string& messageSelector) {
    CheckNotClosed();
    const auto transport = LockTransport();
    const std::string stompDestination = WithOption(transport->GetDestinationName(queue), kBrowseOption);
    auto consumer = TKQMessageConsumer::Create(shared_from_this(), nullptr, false, messageSelector, std::string(), queue,
                                               NewGuidText());
    consumer->SetSubscribedByBroker(false, true);
    try {
        SubscribeConsumer(stompDestination, consumer->GetConsumerID().GetID(), messageSelector, false, true);
    } catch (...) {
        consumer->Abandon();
        throw;
    }
    return consumer;
}

void TKQSession::CheckMessageTransformer() const {
    if (!GetMessageTransformer()) throw ENoMessageTransformer(kNoMessageTransformer);
}

std::shared_ptr<IObjectMessage> TKQSession::CreateObjectMessage() {
    CheckNotClosed();
    CheckMessageTransformer();
    return std::make_shared<TKQObjectMessage>(std::weak_ptr<TKQStompClient>(LockTransport()));
}

std::shared_ptr<IObjectMessage> TKQSession::CreateObjectMessage(TMessageObject object) {
    auto message = CreateObjectMessage();
    message->SetObject(std::move(object));
    return message;
}

std::shared_ptr<ITextMessage> TKQSession::CreateTextMessage() {
    CheckNotClosed();
    return std::make_shared<TKQTextMessage>(std::weak_ptr<TKQStompClient>(LockTransport()));
}

std::shared_ptr<IMapMessage> TKQSession::CreateMapMessage() {
    CheckNotClosed();
    CheckMessageTransformer();
    return std::make_shared<TKQMapMessage>(std::weak_ptr<TKQStompClient>(LockTransport()));
}

std::shared_ptr<ITextMessage> TKQSession::CreateTextMessage(const std::string& text) {
    auto message = CreateTextMessage();
    message->SetText(text);
    return message;
}

std::shared_ptr<ITopic> TKQSession::CreateTopic(const std::string& topicName) {
    CheckNotClosed();
    return std::make_shared<TKQTopic>(topicName);
}

void TKQSession::SubscribeOrAbandon(TKQMessageConsumer& consumer, const std::string& stompDestination,
                                    const std::string& selector, bool noLocal) {
    try {
        SubscribeConsumer(stompDestination, consumer.GetConsumerID().GetID(), selector, noLocal);
        consumer.RememberSubscription(stompDestination, selector, noLocal);
    } catch (...) {
        // A creation that fails leaves nothing behind.
        consumer.Abandon();
        throw;
    }
}

std::string TKQSession::DurableDestination(std::string stompDestination, const std::string& subscriptionName) const {
    return WithOption(std::move(stompDestination), LockTransport()->DurableSubscriptionOptions(subscriptionName));
}

void TKQSession::Unsubscribe(const std::string& topicName, const std::string& subscriptionName) {
    CheckNotClosed();
    const auto connection = LockConnection();
    const auto transport = LockTransport();
    transport->CheckDurableRemoval(subscriptionName);
    const std::string stompDestination = transport->GetDestinationName(std::make_shared<TKQTopic>(topicName));
    const std::shared_ptr<TKQMessageConsumer> active = connection->FindConsumer(subscriptionName);
    if (transport->RemovesDurableSubscriptionsWhileInactive()) {
        // ActiveMQ refuses to remove one in use: its consumer ends first.
        if (active) {
            transport->MarkSubscriptionClosed(subscriptionName);
            transport->Unsubscribe(subscriptionName);
        }
    } else if (!active) {
        // RabbitMQ removes a durable subscription only while it is active on
        // the connection: it is resumed first, taking at most one message,
        // which goes with it.
        connection->DiscardUnclaimed(subscriptionName);
        const std::string resumed = WithOption(DurableDestination(stompDestination, subscriptionName), "prefetch-count=1");
        transport->Subscribe(resumed, AckModeClient, subscriptionName, std::string(), false);
    }
    connection->UnsubscribeDurable(stompDestination, subscriptionName);
    // The subscriber that was open has nothing left to unsubscribe.
    if (active) active->Abandon();
}

}  // namespace ostrel
