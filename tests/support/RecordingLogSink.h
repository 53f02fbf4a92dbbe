#pragma once
// Installs a log sink that records every record and the tag of its
// connection, safe to read from any thread; removed again when it goes.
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
            // A connection's records begin with its tag, "[N] ": kept apart.
            std::string tag;
            if (text.starts_with('[')) {
                const size_t end = text.find("] ");
                if (end != std::string_view::npos) {
                    tag = std::string(text.substr(0, end + 1));
                    text.remove_prefix(end + 2);
                }
            }
            std::lock_guard lock(mutex_);
            records_.push_back(std::string(LogLevelName(recordLevel)) + " " + std::string(text));
            tags_.push_back(std::move(tag));
        });
    }
    ~TRecordingLogSink() { ClearLogSink(); }
    TRecordingLogSink(const TRecordingLogSink&) = delete;
    TRecordingLogSink& operator=(const TRecordingLogSink&) = delete;

    // "level text" of each record, without its connection tag.
    std::vector<std::string> Records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // The connection tag of each record ("[N]"), empty for a record without one.
    std::vector<std::string> Tags() const {
        std::lock_guard lock(mutex_);
        return tags_;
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
    std::vector<std::string> tags_;
};

}  // namespace ostrel::testing
