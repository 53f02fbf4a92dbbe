#pragma once
// Installs a log sink that records every record, safe to read from any thread;
// removed again when it goes.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/core/Log.h>

namespace ostrel::testing {

class TRecordingLogSink {
public:
    explicit TRecordingLogSink(TLogLevel level) {
        SetLogSink(level, [this](TLogLevel recordLevel, std::string_view text) {
            std::lock_guard lock(mutex_);
            records_.push_back(std::string(LogLevelName(recordLevel)) + " " + std::string(text));
        });
    }
    ~TRecordingLogSink() { ClearLogSink(); }
    TRecordingLogSink(const TRecordingLogSink&) = delete;
    TRecordingLogSink& operator=(const TRecordingLogSink&) = delete;

    std::vector<std::string> Records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // How many records contain the text.
    size_t Count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        for (const std::string& record : records_) count += record.find(text) != std::string::npos;
        return count;
    }
    // Every record, one a line, for a failure message.
    std::string All() const {
        std::string text;
        for (const std::string& record : Records()) text += record + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

}  // namespace ostrel::testing
