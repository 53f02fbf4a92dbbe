#include <ostrel/messaging/KQMessage.h>

#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>
#include <ostrel/stomp/KQStompClient.h>

namespace ostrel {

namespace {
const char* const kPriorityRange = "Priority must be a value between %d and %d";
const char* const kClientGone = "The connection of this message no longer exists";
const char* const kSessionLost =
    "The message arrived on a connection to the broker that was lost since: it cannot be acknowledged, and the "
    "broker delivers it again";
const char* const kSessionClosed = "The message arrived on a connection to the broker that is closed: it cannot be "
                                   "acknowledged";
// At STOMP 1.2 the broker's "ack" header, kept as a property, names the message.
const char* const kAckProperty = "ack";
}  // namespace

TKQMessage::TKQMessage(std::weak_ptr<TKQStompClient> client) : client_(std::move(client)) {}

TKQMessage::TKQMessage(std::weak_ptr<TKQStompClient> client, std::string subscriptionId)
    : TKQMessage(std::move(client)) {
    subscriptionId_ = std::move(subscriptionId);
}

TKQMessage::TKQMessage(std::weak_ptr<TKQStompClient> client, std::string subscriptionId, TBytes bodyBytes)
    : TKQMessage(std::move(client), std::move(subscriptionId)) {
    bodyBytes_ = std::move(bodyBytes);
}

void TKQMessage::SetJMSPriority(int32_t priority) {
    if (priority < MinPriority || priority > MaxPriority)
        throw EIllegalArgumentException(fmt::sprintf(kPriorityRange, MinPriority, MaxPriority));
    priority_ = priority;
}

std::shared_ptr<TKQStompClient> TKQMessage::LockClient() const {
    std::shared_ptr<TKQStompClient> client = client_.lock();
    if (!client) throw EIllegalStateException(kClientGone);
    return client;
}

std::shared_ptr<TKQStompClient> TKQMessage::LockClientOfThisSession() const {
    std::shared_ptr<TKQStompClient> client = LockClient();
    if (!received_) return client;
    // The broker's ERROR that ended the session is what every call raises.
    client->RaiseServerError();
    // An id of an earlier session means nothing to the broker now, and
    // RabbitMQ closes a connection that acknowledges an unknown delivery. A
    // session that ended takes no acknowledgement either.
    if (generation_ != client->GetGeneration() || client->GetConnectionFailure())
        throw EIllegalStateException(kSessionLost);
    if (!client->GetConnected()) throw EIllegalStateException(kSessionClosed);
    return client;
}

const std::string& TKQMessage::AckId(const TKQStompClient& client) const {
    static const std::string kNoAckId;
    if (client.GetCommAdapter()->GetStompVersion() < STOMP_VERSION_1_2) return messageId_;
    const std::string* ack = properties_.FindString(kAckProperty);
    return ack == nullptr ? kNoAckId : *ack;
}

void TKQMessage::Acknowledge() {
    if (settledBySession_) return;
    std::shared_ptr<TKQStompClient> client = LockClientOfThisSession();
    client->Ack(AckId(*client), subscriptionId_, transactionId_);
}

bool TKQMessage::Settle(bool accept, const std::string& transaction, const std::vector<std::string>& nackHeaders) {
    const std::shared_ptr<TKQStompClient> client = client_.lock();
    if (!client || (received_ && generation_ != client->GetGeneration())) return false;
    const std::string& id = AckId(*client);
    if (id.empty()) return false;
    if (accept) {
        client->Ack(id, subscriptionId_, transaction);
        return true;
    }
    if (client->GetCommAdapter()->GetStompVersion() < STOMP_VERSION_1_1) return false;
    client->Nack(id, subscriptionId_, transaction, nackHeaders);
    return true;
}

void TKQMessage::Nack() {
    if (settledBySession_) return;
    std::shared_ptr<TKQStompClient> client = LockClientOfThisSession();
    client->Nack(AckId(*client), subscriptionId_, transactionId_, nackHeaders_);
}

}  // namespace ostrel
