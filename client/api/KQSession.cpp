#include <ostrel/api/KQSession.h>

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
const char* const kSelectorsNotSupported = "Message selectors are not supported by RabbitMQ";
const char* const kNoLocalNotSupported = "NoLocal is not supported by RabbitMQ";
const char* const kTemporaryNeedsAutoAck = "The message broker supports temporary destinations only with auto-ack";
const char* const kFeatureNotSupported = "Feature not supported";
const char* const kRolledBack =
    "The transaction was rolled back: the connection to the broker was lost while it was open";
// A literal in the original code, not a translatable text.
const char* const kDuplicateConsumerID = "Duplicate Consumer ID \"%s\"";

const char* const kTemporaryQueuePrefix = "tmp-";
// The SUBSCRIBE ack mode number of "client".
constexpr int32_t AckModeClient = 1;

bool IsTemporary(const IDestination& destination) {
    const TDestinationType type = destination.GetDestinationType();
    return type == TDestinationType::TemporaryQueue || type == TDestinationType::TemporaryTopic;
}

// Appends "?name=value", or "&name=value" once the text has a "?".
// The destination with the options ("name=value&...") added to its own.
std::string WithOption(std::string destination, const std::string& options) {
    destination += destination.find('?') == std::string::npos ? '?' : '&';
    return destination + options;
}

void AppendParameter(std::string& text, const char* name, const char* value) {
    text += text.find('?') == std::string::npos ? '?' : '&';
    text += name;
    text += '=';
    text += value;
}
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
        ReturnTransactionDeliveries();
        transport->AbortTransaction(GetTransactionID());
        NewTransaction();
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
    ReturnTransactionDeliveries();
    EndTransaction(false);
    BeginNextTransaction();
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

IMessageConsumerPtr TKQSession::CreateConsumer(const IDestinationPtr& destination, const std::string& messageSelector,
                                               bool noLocal) {
    CheckNotClosed();
    if (!messageSelector.empty() && !LockTransport()->HasSelectors())
        throw EIllegalArgumentException(kSelectorsNotSupported);
    const std::string noLocalOption = LockTransport()->NoLocalOption();
    if (noLocal && noLocalOption.empty()) throw EIllegalArgumentException(kNoLocalNotSupported);
    const std::string stompDestination = LockTransport()->GetDestinationName(destination);
    const bool temporary = IsTemporary(*destination);
    const std::string consumerID = temporary ? stompDestination : NewGuidText();
    auto consumer = TKQMessageConsumer::Create(shared_from_this(), nullptr, noLocal, messageSelector, std::string(),
                                               destination, consumerID);
    // A temporary queue's consumer has its destination as its id; it is
    // subscribed only where the broker does not subscribe it itself.
    if (!temporary || LockTransport()->SubscribesTemporaryQueues())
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
    // Named first: a missing topic makes no subscriber at all.
    const std::string consumerID = name.empty() ? NewGuidText() : name;
    std::string stompDestination = DurableDestination(LockTransport()->GetDestinationName(topic), consumerID);
    if (const std::string option = LockTransport()->NoLocalOption(); noLocal && !option.empty())
        stompDestination = WithOption(stompDestination, option);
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
    const TAcknowledgementMode mode = GetAcknowledgeMode();
    if (mode == TAcknowledgementMode::ClientAcknowledge || mode == TAcknowledgementMode::ClientIndividualAcknowledge)
        throw EIllegalStateException(kTemporaryNeedsAutoAck);
    return std::make_shared<TKQTemporaryQueue>(NewTemporaryQueueName());
}

std::shared_ptr<ITopic> TKQSession::CreateTemporaryTopic() {
    CheckNotClosed();
    throw EMQException(kFeatureNotSupported);
}

std::shared_ptr<IQueueBrowser> TKQSession::CreateBrowser(const std::shared_ptr<IQueue>&) {
    throw EMQException(kFeatureNotSupported);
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
        std::string resumed = DurableDestination(stompDestination, subscriptionName);
        AppendParameter(resumed, "prefetch-count", "1");
        transport->Subscribe(resumed, AckModeClient, subscriptionName, std::string(), false);
    }
    connection->UnsubscribeDurable(stompDestination, subscriptionName);
    // The subscriber that was open has nothing left to unsubscribe.
    if (active) active->Abandon();
}

}  // namespace ostrel
