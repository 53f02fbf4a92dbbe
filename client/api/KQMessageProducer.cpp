#include <ostrel/api/KQMessageProducer.h>

#include <fmt/printf.h>

#include <ostrel/api/KQAbstractSession.h>
#include <ostrel/core/Checked.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kProducerClosed = "The producer is closed";
// A literal in the original code, not a translatable text.
const char* const kPriorityRange = "Priority must be a value between %d and %d";
const char* const kNullDestination = "Don't understand null destinations.";
const char* const kNoDestination = "A destination must be specified.";
const char* const kNoCompletionListener = "An asynchronous send needs a completion listener";

constexpr int32_t kMinPriority = 0;
constexpr int32_t kMaxPriority = 255;
}  // namespace

TKQMessageProducerSupport::TKQMessageProducerSupport(const std::shared_ptr<TKQAbstractSession>& session)
    : session_(session) {}

void TKQMessageProducerSupport::SetDeliveryMode(TDeliveryMode mode) {
    CheckNotClosed();
    deliveryMode_ = mode;
}

void TKQMessageProducerSupport::SetPriority(int32_t priority) {
    CheckNotClosed();
    if (priority < kMinPriority || priority > kMaxPriority)
        throw EIllegalArgumentException(fmt::sprintf(kPriorityRange, kMinPriority, kMaxPriority));
    priority_ = priority;
}

void TKQMessageProducerSupport::SetTimeToLive(int32_t ms) {
    CheckNotClosed();
    timeToLive_ = ms;
}

TDeliveryMode TKQMessageProducerSupport::GetDeliveryMode() const {
    CheckNotClosed();
    return deliveryMode_;
}

int32_t TKQMessageProducerSupport::GetPriority() const {
    CheckNotClosed();
    return priority_;
}

int32_t TKQMessageProducerSupport::GetTimeToLive() const {
    CheckNotClosed();
    return timeToLive_;
}

TKQMessageProducer::TKQMessageProducer(const std::shared_ptr<TKQAbstractSession>& session, int32_t sendTimeoutMs,
                                       IDestinationPtr destination)
    : TKQMessageProducerSupport(session),
      destination_(std::move(destination)),
      messageTransformer_(session->GetMessageTransformer()),
      sendTimeout_(sendTimeoutMs) {}

std::shared_ptr<TKQMessageProducer> TKQMessageProducer::Create(const std::shared_ptr<TKQAbstractSession>& session,
                                                               int32_t sendTimeoutMs, IDestinationPtr destination) {
    std::shared_ptr<TKQMessageProducer> producer(
        new TKQMessageProducer(session, sendTimeoutMs, std::move(destination)));
    session->AddProducer(producer);
    return producer;
}

void TKQMessageProducer::CheckNotClosed() const {
    // A producer whose session is gone cannot send any more.
    if (closed_.load() || !FindSession()) throw EIllegalStateException(kProducerClosed);
}

IDestinationPtr TKQMessageProducer::GetDestination() const {
    CheckNotClosed();
    return destination_;
}

void TKQMessageProducer::Detach() {
    if (closed_.load()) return;
    if (const auto session = FindSession()) {
        session->WaitForSends(this);
        session->RemoveProducer(shared_from_this());
    }
    closed_.store(true);
}

void TKQMessageProducer::Close() {
    if (!closed_.load()) Detach();
}

void TKQMessageProducer::Send(const IMessagePtr& message) { SendWithDefaults(GetDestination(), message, nullptr); }

void TKQMessageProducer::Send(const IDestinationPtr& destination, const IMessagePtr& message) {
    SendWithDefaults(destination, message, nullptr);
}

void TKQMessageProducer::Send(const IMessagePtr& message, TDeliveryMode mode, int32_t priority, int32_t timeToLive) {
    SendWith(GetDestination(), message, mode, priority, timeToLive, nullptr);
}

void TKQMessageProducer::Send(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode,
                              int32_t priority, int32_t timeToLive) {
    SendWith(destination, message, mode, priority, timeToLive, nullptr);
}

void TKQMessageProducer::Send(const IMessagePtr& message, ICompletionListenerPtr listener) {
    if (!listener) throw EIllegalArgumentException(kNoCompletionListener);
    SendWithDefaults(GetDestination(), message, std::move(listener));
}

void TKQMessageProducer::Send(const IDestinationPtr& destination, const IMessagePtr& message,
                              ICompletionListenerPtr listener) {
    if (!listener) throw EIllegalArgumentException(kNoCompletionListener);
    SendWithDefaults(destination, message, std::move(listener));
}

void TKQMessageProducer::Send(const IMessagePtr& message, TDeliveryMode mode, int32_t priority, int32_t timeToLive,
                              ICompletionListenerPtr listener) {
    if (!listener) throw EIllegalArgumentException(kNoCompletionListener);
    SendWith(GetDestination(), message, mode, priority, timeToLive, std::move(listener));
}

void TKQMessageProducer::Send(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode,
                              int32_t priority, int32_t timeToLive, ICompletionListenerPtr listener) {
    if (!listener) throw EIllegalArgumentException(kNoCompletionListener);
    SendWith(destination, message, mode, priority, timeToLive, std::move(listener));
}

void TKQMessageProducer::SendWithDefaults(const IDestinationPtr& destination, const IMessagePtr& message,
                                          ICompletionListenerPtr listener) {
    const TDeliveryMode mode = GetDeliveryMode();
    const int32_t priority = GetPriority();
    // The time to live travels unsigned: a negative one fails here, first.
    const int32_t timeToLive = GetTimeToLive();
    CheckedNarrow<uint32_t>(timeToLive);
    SendWith(destination, message, mode, priority, timeToLive, std::move(listener));
}

void TKQMessageProducer::SendWith(const IDestinationPtr& destination, const IMessagePtr& message, TDeliveryMode mode,
                                  int32_t priority, int32_t timeToLive, ICompletionListenerPtr listener) {
    CheckNotClosed();
    const auto session = FindSession();
    if (!session) throw EIllegalStateException(kProducerClosed);
    IMessagePtr outgoing = message;
    if (messageTransformer_) {
        if (IMessagePtr replacement =
                messageTransformer_->TransformOutgoing(session->AsSession(), shared_from_this(), message))
            outgoing = std::move(replacement);
    }
    if (!destination) throw EUnsupportedOperationException(destination_ ? kNullDestination : kNoDestination);
    const auto priorityByte = CheckedNarrow<uint8_t>(priority);
    const auto timeToLiveMs = CheckedNarrow<uint32_t>(timeToLive);
    if (!listener) {
        session->SendMessage(destination, outgoing, mode, priorityByte, timeToLiveMs, sendTimeout_);
        return;
    }
    session->SendMessageAsync(destination, outgoing, mode, priorityByte, timeToLiveMs, sendTimeout_, this,
                              std::move(listener), message);
}

}  // namespace ostrel
