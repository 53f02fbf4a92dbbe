#include "Log.h"

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "Logging.h"

namespace ostrel {

namespace logdetail {
std::atomic<int32_t> activeLevel{0};
}  // namespace logdetail

namespace {

// One installed sink and the number of its calls running now, so that
// replacing it can wait until none is.
struct TSinkEntry {
    TLogSink Sink;
    TLogLevel Level = TLogLevel::Off;
    int32_t Calls = 0;  // under sinkLock
};

std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}
std::condition_variable& SinkIdle() {
    static std::condition_variable idle;
    return idle;
}
std::shared_ptr<TSinkEntry>& CurrentSink() {
    static std::shared_ptr<TSinkEntry> sink;
    return sink;
}

// The sink whose call runs on this thread, and how deeply nested.
thread_local const TSinkEntry* runningSink = nullptr;
thread_local int32_t runningDepth = 0;

}  // namespace

const char* LogLevelName(TLogLevel level) {
    switch (level) {
        case TLogLevel::Off:
            return "off";
        case TLogLevel::Error:
            return "error";
        case TLogLevel::Warning:
            return "warning";
        case TLogLevel::Connection:
            return "connection";
        case TLogLevel::Frame:
            return "frame";
    }
    return "unknown";
}

void SetLogSink(TLogLevel level, TLogSink sink) {
    std::shared_ptr<TSinkEntry> entry;
    if (sink && level != TLogLevel::Off) {
        entry = std::make_shared<TSinkEntry>();
        entry->Sink = std::move(sink);
        entry->Level = level;
    }
    std::unique_lock lock(SinkLock());
    std::shared_ptr<TSinkEntry> old = std::move(CurrentSink());
    CurrentSink() = entry;
    logdetail::activeLevel.store(entry ? static_cast<int32_t>(level) : 0, std::memory_order_relaxed);
    if (!old) return;
    // A call of the old sink on this very thread (the sink replacing itself) is not waited for.
    const int32_t own = runningSink == old.get() ? runningDepth : 0;
    SinkIdle().wait(lock, [&] { return old->Calls <= own; });
}

void ClearLogSink() { SetLogSink(TLogLevel::Off, nullptr); }

TLogLevel GetLogLevel() { return static_cast<TLogLevel>(logdetail::activeLevel.load(std::memory_order_relaxed)); }

void Log(TLogLevel level, std::string_view text) {
    std::shared_ptr<TSinkEntry> entry;
    {
        std::lock_guard lock(SinkLock());
        entry = CurrentSink();
        if (!entry || level == TLogLevel::Off || level > entry->Level) return;
        ++entry->Calls;
    }
    const TSinkEntry* outer = runningSink;
    const int32_t outerDepth = runningDepth;
    runningDepth = outer == entry.get() ? runningDepth + 1 : 1;
    runningSink = entry.get();
    try {
        entry->Sink(level, text);
    } catch (...) {
        // The log never changes what the library does.
    }
    runningSink = outer;
    runningDepth = outerDepth;
    {
        std::lock_guard lock(SinkLock());
        --entry->Calls;
    }
    SinkIdle().notify_all();
}

std::string NextLogTag() {
    static std::atomic<uint64_t> last{0};
    return fmt::format("[{}] ", last.fetch_add(1, std::memory_order_relaxed) + 1);
}

namespace {

// Whether an option's value is a secret: its name ends in "passcode" or "password".
bool IsSecretOption(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.ends_with("passcode") || lower.ends_with("password");
}

// The URL with the values of its secret options ("connect.passcode=...") masked.
std::string MaskSecretOptions(std::string url) {
    size_t pos = 0;
    while ((pos = url.find_first_of("?&", pos)) != std::string::npos) {
        const size_t nameStart = pos + 1;
        const size_t equals = url.find('=', nameStart);
        if (equals == std::string::npos) break;
        const size_t valueEnd = std::min(url.find_first_of("&,)", equals), url.size());
        if (url.find_first_of("?&", nameStart) < equals || !IsSecretOption(url.substr(nameStart, equals - nameStart))) {
            pos = nameStart;
            continue;
        }
        url.replace(equals + 1, valueEnd - equals - 1, "****");
        pos = equals + 5;
    }
    return url;
}

}  // namespace

std::string MaskURL(std::string_view url) {
    std::string result;
    result.reserve(url.size());
    size_t pos = 0;
    for (;;) {
        const size_t scheme = url.find("://", pos);
        if (scheme == std::string_view::npos) break;
        const size_t start = scheme + 3;
        const size_t end = std::min(url.find_first_of("/?,)", start), url.size());
        const std::string_view authority = url.substr(start, end - start);
        const size_t at = authority.rfind('@');
        const size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        result.append(url.substr(pos, start - pos));
        if (colon == std::string_view::npos) {
            result.append(authority);
        } else {
            result.append(authority.substr(0, colon + 1));
            result.append("****");
            result.append(authority.substr(at));
        }
        pos = end;
    }
    result.append(url.substr(pos));
    return MaskSecretOptions(result);
}

std::string LogText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string SummariseBody(std::string_view body) {
    std::string text = fmt::format("{} octets", body.size());
    if (body.empty()) return text;
    text += " \"";
    for (const char c : body.substr(0, kLogBodyPrefix)) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet >= 0x20 && octet < 0x7f && c != '"' && c != '\\')
            text += c;
        else
            text += fmt::format("\\x{:02x}", octet);
    }
    text += body.size() > kLogBodyPrefix ? "\"..." : "\"";
    return text;
}

}  // namespace ostrel
