#pragma once
// A communication adapter over a scripted in-memory byte stream with simulated
// time: octets arrive in chunks separated by silences, and the adapter's tick
// counter advances only by the silences that reads wait through.
// The tests, the benchmarks and the fuzz targets share it (target
// Ostrel::memory_adapter): it needs the library and fmt, never GoogleTest.
#include <algorithm>
#include <deque>
#include <string>

#include <ostrel/core/Exceptions.h>
#include <ostrel/transport/KQAbstractCommAdapter.h>

namespace ostrel::testing {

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
    // The most octets the stream ever held at once, read or not.
    size_t LargestInput() const { return largestInput_; }
    // What arrived but was not read yet, plus what is still scripted.
    std::string Unread() const {
        std::string rest = buffer_.substr(pos_);
        for (const auto& e : script_) rest += e.Octets;
        return rest;
    }
    void MarkConnected(bool value) { SetConnected(value); }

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
    std::string_view ReceivedInput() override { return std::string_view(buffer_).substr(pos_); }
    void ConsumeInput(size_t count) override {
        pos_ += count;
        largestInput_ = std::max(largestInput_, buffer_.size());
    }
    TAwait AwaitInput(int32_t timeoutMs) override {
        int64_t budget = std::max(timeoutMs, 0);
        return WaitForMore(budget) ? TAwait::Input : TAwait::TimedOut;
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
    size_t largestInput_ = 0;
};

}  // namespace ostrel::testing
