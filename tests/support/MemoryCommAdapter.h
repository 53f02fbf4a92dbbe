#pragma once
// A communication adapter over a scripted in-memory byte stream with simulated
// time: octets arrive in chunks separated by silences, and the adapter's tick
// counter advances only by the silences that reads wait through. Reads behave
// as the TCP layer's do: lines up to the max line length with CR LF or LF,
// time-outs that leave unread octets in place, exact byte counts within
// FrameTimeout, and a line end after a frame skipped once it has arrived.
// The tests, the benchmarks and the fuzz targets share it (target
// Ostrel::memory_adapter): it needs the library and fmt, never GoogleTest.
#include <algorithm>
#include <deque>
#include <string>

#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/transport/KQAbstractCommAdapter.h>

namespace ostrel::testing {

class EMemoryReadTimeout : public Exception {
public:
    using Exception::Exception;
};
class EMemoryLineTooLong : public Exception {
public:
    using Exception::Exception;
};

class TMemoryCommAdapter : public TKQAbstractCommAdapterMQ {
public:
    static constexpr int32_t kDefaultMaxLine = 16384;

    explicit TMemoryCommAdapter(uint32_t startTick = 1000) : now_(startTick) {
        SetTickSource([this] { return now_; });
    }
    ~TMemoryCommAdapter() override { EndCallbacks(); }

    // Octets that arrive after everything scripted so far.
    TMemoryCommAdapter& Arrive(std::string octets) {
        script_.push_back({false, std::move(octets), 0});
        return *this;
    }
    // A pause of ms milliseconds before anything scripted later arrives.
    TMemoryCommAdapter& Silence(uint32_t ms) {
        script_.push_back({true, {}, ms});
        return *this;
    }
    uint32_t Now() const { return now_; }
    // Everything scripted has arrived and been read.
    bool AtEnd() const { return pos_ >= buffer_.size() && script_.empty(); }
    // Reads start again at the first octet that arrived: what arrived is kept.
    void Rewind() { pos_ = 0; }
    const TBytes& Written() const { return written_; }
    int32_t LargestByteRead() const { return largestByteRead_; }
    // What arrived but was not read yet, plus what is still scripted.
    std::string Unread() const {
        std::string rest = buffer_.substr(pos_);
        for (const auto& e : script_) rest += e.Octets;
        return rest;
    }
    void MarkConnected(bool value) { SetConnected(value); }

    std::string ReadFirstLine(int32_t timeoutMs) {
        std::string line;
        TKQAbstractCommAdapter::ReadFirstLine(timeoutMs, line);
        return line;
    }

    // The rest of the contract, as a transport would offer it.
    void Connect() override { SetConnected(true); }
    void Disconnect() override { SetConnected(false); }
    void Write(const TBytes& data, int32_t) override { written_ += data; }
    std::string GetAdapterName() const override { return "TMemoryCommAdapter"; }
    void ReceiveFrame() override { ReadOneMessage(INT32_MAX, false); }
    void PollFrame() override { ReadOneMessage(20, false); }
    void ReadOneMessage(int32_t timeoutMs, bool failIfNone) override {
        auto frame = ReadFrame(std::max(timeoutMs, 20));
        if (frame)
            DispatchFrame(frame);
        else if (failIfNone)
            throw EMQException("ReadOneMessage: received no data.");
    }

protected:
    void ReadLine(int32_t timeoutMs, std::string& line) override {
        timedOut_ = false;
        line.clear();
        const size_t limit = GetMaxLineLength() > 0 ? static_cast<size_t>(GetMaxLineLength()) : kDefaultMaxLine;
        int64_t budget = std::max(timeoutMs, 0);
        for (;;) {
            const size_t lf = buffer_.find('\n', pos_);
            if (lf != std::string::npos) {
                size_t end = lf;
                if (end > pos_ && buffer_[end - 1] == '\r') --end;
                if (end - pos_ > limit) throw EMemoryLineTooLong("Max line length exceeded");
                Utf8DecodeTo(std::string_view(buffer_).substr(pos_, end - pos_), line);
                pos_ = lf + 1;
                return;
            }
            if (buffer_.size() - pos_ > limit) throw EMemoryLineTooLong("Max line length exceeded");
            if (!WaitForMore(budget)) {
                timedOut_ = true;
                return;
            }
        }
    }
    bool ReadTimedOut() const override { return timedOut_; }
    TBytes ReadBytes(int32_t count) override {
        largestByteRead_ = std::max(largestByteRead_, count);
        if (count <= 0) return TBytes();
        int64_t budget = FrameTimeout;
        while (buffer_.size() - pos_ < static_cast<size_t>(count))
            if (!WaitForMore(budget))
                throw EMemoryReadTimeout(fmt::sprintf("Read timed out after %d ms", FrameTimeout));
        TBytes out = buffer_.substr(pos_, static_cast<size_t>(count));
        pos_ += static_cast<size_t>(count);
        return out;
    }
    void SkipReceivedLineEnd() override {
        if (buffer_.compare(pos_, 1, "\n") == 0)
            ++pos_;
        else if (buffer_.compare(pos_, 2, "\r\n") == 0)
            pos_ += 2;
    }
    void ReadHeartbeatLine(int32_t timeoutMs) override {
        std::string line;
        ReadLine(timeoutMs, line);
        if (!line.empty()) throw EKQStompError(fmt::sprintf("Unexpected line received: %s", line));
        if (!timedOut_) HeartbeatReceived();
    }

private:
    struct Event {
        bool IsSilence;
        std::string Octets;
        uint32_t Ms;
    };

    // Takes the next scripted event within the remaining budget; false when the
    // budget runs out first (an exhausted script is an endless silence).
    bool WaitForMore(int64_t& budget) {
        if (script_.empty()) {
            now_ += static_cast<uint32_t>(budget);
            budget = 0;
            return false;
        }
        Event& e = script_.front();
        if (!e.IsSilence) {
            if (buffer_.empty())
                buffer_ = std::move(e.Octets);
            else
                buffer_ += e.Octets;
            script_.pop_front();
            return true;
        }
        if (e.Ms >= budget) {
            now_ += static_cast<uint32_t>(budget);
            e.Ms -= static_cast<uint32_t>(budget);
            budget = 0;
            if (e.Ms == 0) script_.pop_front();
            return false;
        }
        now_ += e.Ms;
        budget -= e.Ms;
        script_.pop_front();
        return true;
    }

    std::deque<Event> script_;
    std::string buffer_;
    size_t pos_ = 0;
    bool timedOut_ = false;
    uint32_t now_;
    TBytes written_;
    int32_t largestByteRead_ = 0;
};

}  // namespace ostrel::testing
