// Arbitrary broker octets through ReadFrame. Input: one octet choosing the
// protocol level, one choosing the max line length, then the stream. Frames
// are read until the stream runs dry; the end of the input is a silence, so
// every read that needs more octets ends by time-out. Reading must end in a
// frame or in one of the reader's errors, never in a crash, a hang or an
// allocation the input does not pay for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/transport/KQAbstractCommAdapter.h>

using namespace ostrel;

namespace {

class EStreamTimeout : public Exception {
public:
    using Exception::Exception;
};
class ELineTooLong : public Exception {
public:
    using Exception::Exception;
};

// Reads straight from the fuzzer's buffer; simulated time advances by each
// time-out waited through.
class TViewAdapter : public TKQAbstractCommAdapterMQ {
public:
    explicit TViewAdapter(std::string_view input) : input_(input) {
        SetTickSource([this] { return now_; });
    }
    bool AtEnd() const { return pos_ >= input_.size(); }

    void Connect() override { SetConnected(true); }
    void Disconnect() override { SetConnected(false); }
    void Write(const TBytes&, int32_t) override {}
    std::string GetAdapterName() const override { return "TViewAdapter"; }
    void ReceiveFrame() override {}
    void ReadOneMessage(int32_t, bool) override {}
    void PollFrame() override {}

protected:
    void ReadLine(int32_t timeoutMs, std::string& line) override {
        line.clear();
        const size_t limit = GetMaxLineLength() > 0 ? static_cast<size_t>(GetMaxLineLength()) : 16384;
        const size_t lf = input_.find('\n', pos_);
        if (lf == std::string_view::npos) {
            if (input_.size() - pos_ > limit) throw ELineTooLong("Max line length exceeded");
            Wait(timeoutMs);
            timedOut_ = true;
            return;
        }
        timedOut_ = false;
        size_t end = lf;
        if (end > pos_ && input_[end - 1] == '\r') --end;
        if (end - pos_ > limit) throw ELineTooLong("Max line length exceeded");
        Utf8DecodeTo(input_.substr(pos_, end - pos_), line);
        pos_ = lf + 1;
    }
    bool ReadTimedOut() const override { return timedOut_; }
    TBytes ReadBytes(int32_t count) override {
        FUZZ_CHECK(count >= 0 && count <= 64 * 1024);  // bodies come in bounded pieces
        if (input_.size() - pos_ < static_cast<size_t>(count)) {
            Wait(FrameTimeout);
            pos_ = input_.size();
            throw EStreamTimeout("Read timed out");
        }
        TBytes out(input_.substr(pos_, static_cast<size_t>(count)));
        pos_ += static_cast<size_t>(count);
        return out;
    }
    void ReadHeartbeatLine(int32_t) override {}

private:
    void Wait(int32_t ms) { now_ += static_cast<uint32_t>(std::max(ms, 0)); }

    std::string_view input_;
    size_t pos_ = 0;
    bool timedOut_ = false;
    uint32_t now_ = 0xFFFFF000u;  // close to the wrap of the tick counter
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    TViewAdapter adapter(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    adapter.SetStompVersion(static_cast<TStompVersion>(data[0] % 3 + 1));
    adapter.SetMaxLineLength(data[1] * 4);
    adapter.SetIncomingHeartbeat(1000);
    // Every call either consumes input or ends the loop, so it stops by itself.
    for (int frames = 0; frames < 1000 && !adapter.AtEnd(); ++frames) {
        try {
            auto frame = adapter.ReadFrame(200);
            if (!frame) break;
            const std::string length = frame->GetHeader("content-length");
            if (!length.empty()) FUZZ_CHECK(frame->GetBody().size() == std::stoull(length));
            for (const auto& h : frame->GetHeaders()) FUZZ_CHECK(IsValidUtf8(h.Name) && IsValidUtf8(h.Value));
        } catch (const EKQStompError&) {
            break;
        } catch (const EStreamTimeout&) {
            break;
        } catch (const ELineTooLong&) {
            break;
        }
    }
    return 0;
}
