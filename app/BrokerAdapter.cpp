#include "app/BrokerAdapter.h"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/api/KQConnectionFactory.h>

namespace tallivar {

namespace {
const char* const kNotConnected = "Not connected";
const char* const kRecovering = "Connection lost; reconnecting";
const char* const kStreamDestination = "%s?%s=%s&%s=%s&%s=%d";
const char* const kQueueType = "x-queue-type";
const char* const kStreamQueueType = "stream";
const char* const kStreamOffset = "x-stream-offset";
const char* const kPrefetchCount = "prefetch-count";
constexpr int32_t kPrefetch = 10;
const char* const kInterfaceNotSupported = "Interface not supported";
const char* const kNotUtf8 = "The message body is not UTF-8 text";
const char* const kUnknownError = "Unknown error";
const char* const kBadStreamName =
    "Stream name \"%s\" is not allowed: use 1 to 233 bytes without \"/\", \"?\", \"&\", \"%%\" or control "
    "characters";
const char* const kReservedStreamName =
    "Stream name \"%s\" is not allowed: names beginning with \"amq.\" are reserved by the broker";
// RabbitMQ keeps a stream in a directory named after it with about 22
// characters more, and a file name holds at most 255 bytes: a longer name is
// refused with PRECONDITION_FAILED (measured on RabbitMQ 3.10: 233 bytes
// work, 234 do not).
constexpr size_t kMaxStreamNameBytes = 233;
const char* const kReservedPrefix = "amq.";
const char* const kFailoverPrefix = "failover:(";
const char* const kMaxReconnectAttempts = "maxReconnectAttempts";
const char* const kRecoveryOption = "recovery";
const char* const kRecoveryOn = "recovery=true";

// Runs step; an error of any kind becomes a call of the sink's OnError.
template <typename F>
void Guarded(IEventSink& sink, F&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        sink.OnError(e.what());
    } catch (...) {
        sink.OnError(kUnknownError);
    }
}

// The same for a step at a known offset: an error skips the offset.
template <typename F>
void GuardedAt(IEventSink& sink, int64_t offset, F&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        sink.OnSkipped(offset, e.what());
    } catch (...) {
        sink.OnSkipped(offset, kUnknownError);
    }
}

// A facet the context must offer.
template <typename T>
T& Facet(const ostrel::IMQContextPtr& context) {
    auto* facet = dynamic_cast<T*>(context.get());
    if (!facet) throw ostrel::EIntfCastError(kInterfaceNotSupported);
    return *facet;
}

// The value of the first item named name (any case), as the failover URL
// parser reads its options.
std::optional<std::string_view> FirstOptionValue(const std::vector<std::string>& items, std::string_view name) {
    for (const auto& item : items)
        if (ostrel::SameText(ostrel::OptionName(item), name)) return ostrel::OptionValue(item);
    return std::nullopt;
}
}  // namespace

class TOstrelEventBroker::TObserverLink {
public:
    enum class TState { Up, Recovering, Down };  // worse to the right
    static constexpr size_t ProducerConnection = 0, ConsumerConnection = 1;

    void Set(std::shared_ptr<IBrokerObserver> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    std::shared_ptr<IBrokerObserver> Get() const {
        std::lock_guard lock(mutex_);
        return observer_;
    }
    // A new pair of connections: both up.
    void Reset() {
        std::lock_guard lock(mutex_);
        states_.fill(TState::Up);
    }
    bool IsRecovering(size_t connection) const {
        std::lock_guard lock(mutex_);
        return states_.at(connection) == TState::Recovering;
    }
    // The observer hears of the broker as a whole, the worse of its two
    // connections: once when it goes down, once when it is back. Told under
    // the lock, so that reports from both connections' threads keep their order.
    void Change(size_t connection, TState state, const std::string& text) {
        std::lock_guard lock(mutex_);
        const TState before = Worst();
        states_.at(connection) = state;
        const TState after = Worst();
        if (after == before || !observer_) return;
        if (after == TState::Up)
            observer_->OnConnectionRecovered();
        else
            observer_->OnConnectionLost(text, after == TState::Recovering);
    }

private:
    TState Worst() const { return std::max(states_[0], states_[1]); }

    mutable std::mutex mutex_;
    std::shared_ptr<IBrokerObserver> observer_;
    std::array<TState, 2> states_{TState::Up, TState::Up};
};

namespace {
using TObserverLink = TOstrelEventBroker::TObserverLink;

// How each published event ended: a confirmed one is seen through the
// subscriptions, a failed one goes to the observer.
class TPublishCompletion final : public ostrel::ICompletionListener {
public:
    explicit TPublishCompletion(std::shared_ptr<TObserverLink> observer) : observer_(std::move(observer)) {}
    void OnCompletion(const ostrel::IMessagePtr& /*message*/) override {}
    void OnException(const ostrel::IMessagePtr& /*message*/, const ostrel::EMQException& error) override {
        if (auto observer = observer_->Get()) observer->OnPublishFailed(error.what());
    }

private:
    std::shared_ptr<TObserverLink> observer_;
};

// Follows one of the broker's connections: a loss that starts a recovery,
// the recovery, or a loss for good (no recovery asked for, or given up).
class TConnectionWatch final : public ostrel::IExceptionListener {
public:
    TConnectionWatch(std::shared_ptr<TObserverLink> observer, size_t connection)
        : observer_(std::move(observer)), connection_(connection) {}
    void OnException(const ostrel::EMQException& error) override {
        TObserverLink::TState state = TObserverLink::TState::Down;
        if (dynamic_cast<const ostrel::EKQConnectionInterrupted*>(&error) != nullptr)
            state = TObserverLink::TState::Recovering;
        else if (dynamic_cast<const ostrel::EKQConnectionRecovered*>(&error) != nullptr)
            state = TObserverLink::TState::Up;
        observer_->Change(connection_, state, error.what());
    }

private:
    std::shared_ptr<TObserverLink> observer_;
    size_t connection_;
};
}  // namespace

std::string OffsetStartText(int64_t offset) { return "offset=" + ostrel::IntToStr(offset); }

std::string ClientLibraryText() {
    ostrel::TKQConnectionFactory factory;
    // Each call makes a new info object: one for the name, one for the version.
    return factory.GetClientLibraryInfo()->GetName() + " " + factory.GetClientLibraryInfo()->GetVersion();
}

void CheckStreamName(const std::string& streamName) {
    // The broker decodes percent escapes in a destination: "a%2Fb" would be
    // the stream "a/b".
    const bool allowed = !streamName.empty() && streamName.size() <= kMaxStreamNameBytes &&
                         std::none_of(streamName.begin(), streamName.end(), [](char c) {
                             const auto u = static_cast<unsigned char>(c);
                             return u < 0x20 || u == 0x7F || c == '/' || c == '?' || c == '&' || c == '%';
                         });
    if (!allowed) throw ostrel::Exception(fmt::sprintf(kBadStreamName, streamName));
    // Case matters: the broker reserves exactly this prefix.
    if (streamName.rfind(kReservedPrefix, 0) == 0)
        throw ostrel::Exception(fmt::sprintf(kReservedStreamName, streamName));
}

namespace {
// A failover URL's parts: where its closing parenthesis is, and the options
// after it (without "?"). None for any other URL, and for one the library
// refuses for its missing parenthesis.
struct TFailoverParts {
    size_t Close;
    std::string_view Options;
};

std::optional<TFailoverParts> SplitFailover(const std::string& url) {
    const std::string_view prefix(kFailoverPrefix);
    if (url.size() < prefix.size() || !ostrel::SameText(std::string_view(url).substr(0, prefix.size()), prefix))
        return std::nullopt;
    const size_t close = url.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view options = std::string_view(url).substr(close + 1);
    if (!options.empty() && options.front() == '?') options.remove_prefix(1);
    return TFailoverParts{close, options};
}

// Whether the options name the recovery option: the failover parser reads
// its names in any case, a broker URL's query is read as written.
bool NamesRecovery(std::string_view options, bool anyCase) {
    for (const std::string& item : ostrel::SplitOptionItems(options)) {
        const std::string_view name = ostrel::OptionName(item);
        if (anyCase ? ostrel::SameText(name, kRecoveryOption) : name == kRecoveryOption) return true;
    }
    return false;
}

// The URL with the item added to the options that start at optionsStart
// (their "?", or the end of the URL when there are none).
std::string AddOption(const std::string& url, size_t optionsStart, const char* item) {
    if (optionsStart >= url.size()) return url + "?" + item;
    const char last = url.back();
    return url + (last == '?' || last == '&' ? "" : "&") + item;
}
}  // namespace

std::string WithRecovery(const std::string& url) {
    if (url.empty()) return url;  // refused as not set
    if (auto failover = SplitFailover(url)) {
        if (NamesRecovery(failover->Options, true)) return url;
        const size_t first = std::string_view(kFailoverPrefix).size();
        const std::string_view members = std::string_view(url).substr(first, failover->Close - first);
        for (const std::string& member : ostrel::SplitOptionItems(members, ',')) {
            const size_t mark = member.find('?');
            if (mark != std::string::npos && NamesRecovery(std::string_view(member).substr(mark + 1), false))
                return url;
        }
        return AddOption(url, failover->Close + 1, kRecoveryOn);
    }
    if (ostrel::SameText(std::string_view(url).substr(0, std::string_view(kFailoverPrefix).size()), kFailoverPrefix))
        return url;  // the library refuses it
    const size_t mark = url.find('?');
    if (mark != std::string::npos && NamesRecovery(std::string_view(url).substr(mark + 1), false)) return url;
    return AddOption(url, mark == std::string::npos ? url.size() : mark, kRecoveryOn);
}

std::string LimitFailoverRetries(const std::string& url, int32_t maxRetries) {
    const std::optional<TFailoverParts> failover = SplitFailover(url);
    if (!failover) return url;
    const std::string_view options = failover->Options;
    const std::vector<std::string> items = ostrel::SplitOptionItems(options);
    if (auto given = FirstOptionValue(items, kMaxReconnectAttempts)) {
        const std::optional<int32_t> value = ostrel::TryStrToInt(*given);
        if (value && *value >= 0 && *value <= maxRetries) return url;
    }
    // The parser takes the first item of a name: ours goes in front.
    std::string limited = url.substr(0, failover->Close + 1);
    limited.append("?").append(kMaxReconnectAttempts).append("=").append(ostrel::IntToStr(maxRetries));
    if (!options.empty()) limited.append("&").append(options);
    return limited;
}

TOstrelEventBroker::TOstrelEventBroker(std::shared_ptr<ostrel::IConnectionFactory> factory)
    : observer_(std::make_shared<TObserverLink>()), factory_(std::move(factory)) {}

TOstrelEventBroker::~TOstrelEventBroker() { Disconnect(); }

std::string TOstrelEventBroker::StreamDestination(const std::string& streamName, const std::string& startPosition) {
    return fmt::sprintf(kStreamDestination, streamName, kQueueType, kStreamQueueType, kStreamOffset, startPosition,
                        kPrefetchCount, kPrefetch);
}

void TOstrelEventBroker::Connect(const std::string& streamName) {
    Disconnect();
    CheckStreamName(streamName);
    streamName_ = streamName;
    try {
        consumerContext_ = factory_->CreateContext(ostrel::TAcknowledgementMode::ClientIndividualAcknowledge);
        producerContext_ = factory_->CreateContext();
        for (const ostrel::IMQContextPtr& context : {consumerContext_, producerContext_})
            Facet<ostrel::IFailoverOption>(context).SetEnableFailoverProtocol(true);
        observer_->Reset();
        Facet<ostrel::IExceptionListenerSupport>(producerContext_)
            .SetExceptionListener(std::make_shared<TConnectionWatch>(observer_, TObserverLink::ProducerConnection));
        Facet<ostrel::IExceptionListenerSupport>(consumerContext_)
            .SetExceptionListener(std::make_shared<TConnectionWatch>(observer_, TObserverLink::ConsumerConnection));
        streamQueue_ = producerContext_->CreateQueue(streamName_);
        // Connects the producer's connection.
        streamProducer_ = producerContext_->CreateProducer();
        // A click never waits for the broker's receipt.
        streamProducer_->SetAsync(std::make_shared<TPublishCompletion>(observer_));
        // And the consumer's now too, so that the caller's connect covers all
        // of the waiting and subscriptions find their connection open.
        Facet<ostrel::IStartable>(consumerContext_).Start();
    } catch (...) {
        Disconnect();
        throw;
    }
}

void TOstrelEventBroker::SetObserver(std::shared_ptr<IBrokerObserver> observer) { observer_->Set(std::move(observer)); }

void TOstrelEventBroker::Disconnect() {
    // Closing the producer's context waits for the receipts still to come.
    streamProducer_.reset();
    streamQueue_.reset();
    for (ostrel::IMQContextPtr* context : {&producerContext_, &consumerContext_}) {
        if (*context) {
            try {
                (*context)->Close();
            } catch (...) {
                // Closing is best effort: the broker may be gone already.
            }
            context->reset();
        }
    }
}

void TOstrelEventBroker::Publish(const std::string& text) {
    if (!streamProducer_) throw ostrel::Exception(kNotConnected);
    // The library would hold the send until the connection is back: a click
    // must not wait that long.
    if (observer_->IsRecovering(TObserverLink::ProducerConnection)) throw ostrel::Exception(kRecovering);
    auto message = producerContext_->CreateTextMessage(text);
    message->SetStringProperty(kQueueType, kStreamQueueType);
    streamProducer_->Send(streamQueue_, message);
}

std::shared_ptr<IEventSubscription> TOstrelEventBroker::Subscribe(const std::string& startPosition,
                                                                  std::shared_ptr<IEventSink> sink) {
    if (!consumerContext_) throw ostrel::Exception(kNotConnected);
    if (observer_->IsRecovering(TObserverLink::ConsumerConnection)) throw ostrel::Exception(kRecovering);
    auto queue = consumerContext_->CreateQueue(StreamDestination(streamName_, startPosition));
    auto consumer = consumerContext_->CreateConsumer(queue);
    consumer->SetMessageListener(std::make_shared<TStreamListener>(std::move(sink)));
    return std::make_shared<TOstrelSubscription>(std::move(consumer));
}

TOstrelSubscription::TOstrelSubscription(std::shared_ptr<ostrel::IMQConsumer> consumer)
    : consumer_(std::move(consumer)) {}

TOstrelSubscription::~TOstrelSubscription() {
    try {
        Close();
    } catch (...) {
        // A destructor never throws; an explicit Close reports its error.
    }
}

void TOstrelSubscription::Close() {
    if (auto consumer = std::move(consumer_)) {
        consumer_.reset();
        consumer->Close();
    }
}

TStreamListener::TStreamListener(std::shared_ptr<IEventSink> sink) : sink_(std::move(sink)) {}

void TStreamListener::OnMessage(const ostrel::IMessagePtr& message) {
    std::optional<int64_t> offset;
    Guarded(*sink_, [&] { offset = ostrel::StrToInt64(message->GetStringProperty(kStreamOffset)); });
    if (offset) {
        GuardedAt(*sink_, *offset, [&] {
            if (auto text = std::dynamic_pointer_cast<ostrel::ITextMessage>(message)) {
                sink_->OnEvent(*offset, text->GetText());
            } else if (auto bytes = std::dynamic_pointer_cast<ostrel::IBytesMessage>(message)) {
                const ostrel::TBytes body = bytes->GetBytes();
                if (!ostrel::IsValidUtf8(body)) throw ostrel::EConvertError(kNotUtf8);
                sink_->OnEvent(*offset, body);
            } else {
                throw ostrel::EIntfCastError(kInterfaceNotSupported);
            }
        });
    }
    Guarded(*sink_, [&] { message->Acknowledge(); });
}

}  // namespace tallivar
