#include "app/BrokerAdapter.h"

#include <fmt/printf.h>

#include "client/core/Convert.h"
#include "client/core/Exceptions.h"
#include "client/api/KQConnectionFactory.h"

namespace tallivar {

namespace {
const char* const kNotConnected = "Not connected";
const char* const kStreamDestination = "%s?%s=%s&%s=%s&%s=%d";
const char* const kQueueType = "x-queue-type";
const char* const kStreamQueueType = "stream";
const char* const kStreamOffset = "x-stream-offset";
const char* const kPrefetchCount = "prefetch-count";
constexpr int32_t kPrefetch = 10;
const char* const kNotATextMessage = "Interface not supported";
const char* const kUnknownError = "Unknown error";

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
}  // namespace

std::string OffsetStartText(int64_t offset) { return "offset=" + ostrel::IntToStr(offset); }

std::string ClientLibraryText() {
    ostrel::TKQConnectionFactory factory;
    // Each call makes a new info object: one for the name, one for the version.
    return factory.GetClientLibraryInfo()->GetName() + " " + factory.GetClientLibraryInfo()->GetVersion();
}

TOstrelEventBroker::TOstrelEventBroker(std::shared_ptr<ostrel::IConnectionFactory> factory)
    : factory_(std::move(factory)) {}

TOstrelEventBroker::~TOstrelEventBroker() { Disconnect(); }

std::string TOstrelEventBroker::StreamDestination(const std::string& streamName, const std::string& startPosition) {
    return fmt::sprintf(kStreamDestination, streamName, kQueueType, kStreamQueueType, kStreamOffset, startPosition,
                        kPrefetchCount, kPrefetch);
}

void TOstrelEventBroker::Connect(const std::string& streamName) {
    Disconnect();
    streamName_ = streamName;
    try {
        consumerContext_ = factory_->CreateContext(ostrel::TAcknowledgementMode::ClientIndividualAcknowledge);
        producerContext_ = factory_->CreateContext();
        streamQueue_ = producerContext_->CreateQueue(streamName_);
        // Connects the producer's connection; the consumer context connects on the first subscription.
        streamProducer_ = producerContext_->CreateProducer();
    } catch (...) {
        Disconnect();
        throw;
    }
}

void TOstrelEventBroker::Disconnect() {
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
    Guarded(*sink_, [&] {
        const int64_t offset = ostrel::StrToInt64(message->GetStringProperty(kStreamOffset));
        auto text = std::dynamic_pointer_cast<ostrel::ITextMessage>(message);
        if (!text) throw ostrel::EIntfCastError(kNotATextMessage);
        sink_->OnEvent(offset, text->GetText());
    });
    Guarded(*sink_, [&] { message->Acknowledge(); });
}

}  // namespace tallivar
