#include "app/BrokerAdapter.h"

#include <fmt/printf.h>

#include <algorithm>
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
    "Stream name \"%s\" is not allowed: use 1 to 255 bytes without \"/\", \"?\", \"&\" or control characters";
constexpr size_t kMaxStreamNameBytes = 255;
const char* const kFailoverPrefix = "failover:(";
const char* const kMaxReconnectAttempts = "maxReconnectAttempts";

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
    void Set(std::shared_ptr<IBrokerObserver> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    std::shared_ptr<IBrokerObserver> Get() const {
        std::lock_guard lock(mutex_);
        return observer_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<IBrokerObserver> observer_;
};

namespace {
// How each published event ended: a confirmed one is seen through the
// subscriptions, a failed one goes to the observer.
class TPublishCompletion final : public ostrel::ICompletionListener {
public:
    explicit TPublishCompletion(std::shared_ptr<TOstrelEventBroker::TObserverLink> observer)
        : observer_(std::move(observer)) {}
    void OnCompletion(const ostrel::IMessagePtr& /*message*/) override {}
    void OnException(const ostrel::IMessagePtr& /*message*/, const ostrel::EMQException& error) override {
        if (auto observer = observer_->Get()) observer->OnPublishFailed(error.what());
    }

private:
    std::shared_ptr<TOstrelEventBroker::TObserverLink> observer_;
};
}  // namespace

std::string OffsetStartText(int64_t offset) { return "offset=" + ostrel::IntToStr(offset); }

std::string ClientLibraryText() {
    ostrel::TKQConnectionFactory factory;
    // Each call makes a new info object: one for the name, one for the version.
    return factory.GetClientLibraryInfo()->GetName() + " " + factory.GetClientLibraryInfo()->GetVersion();
}

void CheckStreamName(const std::string& streamName) {
    const bool allowed = !streamName.empty() && streamName.size() <= kMaxStreamNameBytes &&
                         std::none_of(streamName.begin(), streamName.end(), [](char c) {
                             const auto u = static_cast<unsigned char>(c);
                             return u < 0x20 || u == 0x7F || c == '/' || c == '?' || c == '&';
                         });
    if (!allowed) throw ostrel::Exception(fmt::sprintf(kBadStreamName, streamName));
}

std::string LimitFailoverRetries(const std::string& url, int32_t maxRetries) {
    const std::string_view prefix(kFailoverPrefix);
    if (url.size() < prefix.size() || !ostrel::SameText(std::string_view(url).substr(0, prefix.size()), prefix))
        return url;
    const size_t close = url.rfind(')');
    if (close == std::string::npos) return url;  // the library refuses it
    std::string_view options = std::string_view(url).substr(close + 1);
    if (!options.empty() && options.front() == '?') options.remove_prefix(1);
    const std::vector<std::string> items = ostrel::SplitOptionItems(options);
    if (auto given = FirstOptionValue(items, kMaxReconnectAttempts)) {
        const std::optional<int32_t> value = ostrel::TryStrToInt(*given);
        if (value && *value >= 0 && *value <= maxRetries) return url;
    }
    // The parser takes the first item of a name: ours goes in front.
    std::string limited = url.substr(0, close + 1) + "?" + kMaxReconnectAttempts + "=" + ostrel::IntToStr(maxRetries);
    if (!options.empty()) limited += "&" + std::string(options);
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
    auto message = producerContext_->CreateTextMessage(text);
    message->SetStringProperty(kQueueType, kStreamQueueType);
    streamProducer_->Send(streamQueue_, message);
}

std::shared_ptr<IEventSubscription> TOstrelEventBroker::Subscribe(const std::string& startPosition,
                                                                  std::shared_ptr<IEventSink> sink) {
    if (!consumerContext_) throw ostrel::Exception(kNotConnected);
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
