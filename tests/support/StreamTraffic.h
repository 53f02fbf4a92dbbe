#pragma once
// Both ends of the stream tests against RabbitMQ: a publisher of numbered
// texts, and a reader that applies each offset once, in order.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include "tests/support/MessageText.h"

namespace ostrel::testing {

// m<first> .. m<first + count - 1>.
inline std::vector<std::string> NumberedTexts(int first, int count) {
    std::vector<std::string> texts;
    for (int i = first; i < first + count; ++i) texts.push_back("m" + std::to_string(i));
    return texts;
}

// Publishes the texts (at least one) to the stream queue, declaring it; the
// last one persistently, so that the call returns once the broker holds them
// all. The first streams of a fresh node or cluster may be refused while the
// broker starts its stream coordinator ("stream_not_found"); up to three tries.
inline void PublishToStream(TKQConnectionFactory& factory, const std::string& stream,
                            const std::vector<std::string>& texts) {
    for (int attempt = 1;; ++attempt) {
        try {
            const IMQContextPtr context = factory.CreateContext();
            const auto producer = context->CreateProducer();
            producer->SetStringProperty("x-queue-type", "stream");
            const auto queue = context->CreateQueue(stream);
            for (size_t i = 0; i + 1 < texts.size(); ++i) producer->Send(queue, texts[i]);
            producer->SetDeliveryMode(TDeliveryMode::Persistent)->Send(queue, texts.back());
            context->Close();
            return;
        } catch (const EKQStompServerErrorMessage& e) {
            if (attempt >= 3 || std::string(e.what()).find("stream_not_found") == std::string::npos) throw;
            SleepMs(1000);
        }
    }
}

// The application's side of a stream read: applies each "x-stream-offset"
// once, in order, and knows where to start again. Deliveries of offsets
// already applied are counted and skipped, as an event-sourced reader would;
// a jump forward is recorded as a gap. Safe to call from any thread.

class TStreamReader {
public:
    // True when the message was applied.
    bool Deliver(const IMessagePtr& message) {
        const int64_t offset = StrToInt64(message->GetStringProperty("x-stream-offset"));
        std::lock_guard lock(mutex_);
        if (offset <= last_) {
            ++skipped_;
            return false;
        }
        if (offset != last_ + 1) gaps_.push_back(offset);
        last_ = offset;
        texts_.push_back(TextOf(message));
        return true;
    }
    int64_t Last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    size_t Applied() const {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    std::vector<std::string> Texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<int64_t> Gaps() const {
        std::lock_guard lock(mutex_);
        return gaps_;
    }
    int Skipped() const {
        std::lock_guard lock(mutex_);
        return skipped_;
    }
    std::string ResumeFrom() const { return "offset=" + IntToStr(Last() + 1); }

private:
    mutable std::mutex mutex_;
    int64_t last_ = -1;
    std::vector<std::string> texts_;
    std::vector<int64_t> gaps_;
    int skipped_ = 0;
};

}  // namespace ostrel::testing
