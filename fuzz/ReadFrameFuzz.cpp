// Arbitrary broker octets through the frame reader, fed directly. Input: one
// octet choosing the protocol level, one the max line length, one the size of
// the pieces the stream is fed in, then the stream. The stream is read twice,
// all at once and in pieces: both must give the same frames, heart-beats and
// error, every frame must be whole and within the limits, and no feed may
// take more than it was given or stall without taking anything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQStompFrameReader.h>

using namespace ostrel;

namespace {

struct TOutcome {
    std::vector<std::string> Events;
    std::string Error;
    bool operator==(const TOutcome&) const = default;
};

TOutcome ReadAll(std::string_view stream, size_t piece, TStompVersion level, const TKQFrameLimits& limits) {
    TKQStompFrameReader reader(limits);
    TOutcome outcome;
    try {
        while (!stream.empty()) {
            std::string_view input = stream.substr(0, piece);
            stream.remove_prefix(input.size());
            while (!input.empty()) {
                const auto result = reader.Feed(input, level);
                FUZZ_CHECK(result.Consumed <= input.size());
                input.remove_prefix(result.Consumed);
                if (result.Event == TKQStompFrameReader::TEvent::NeedMore) {
                    FUZZ_CHECK(input.empty());
                } else if (result.Event == TKQStompFrameReader::TEvent::Heartbeat) {
                    outcome.Events.emplace_back("\n");
                } else {
                    const auto frame = reader.TakeFrame();
                    FUZZ_CHECK(frame != nullptr);
                    std::string text = frame->GetCommand();
                    for (const auto& h : frame->GetHeaders()) {
                        FUZZ_CHECK(IsValidUtf8(h.Name) && IsValidUtf8(h.Value));
                        text += "\n" + h.Name + ":" + h.Value;
                    }
                    FUZZ_CHECK(frame->GetHeaders().size() <= static_cast<size_t>(limits.MaxHeaders));
                    FUZZ_CHECK(frame->GetBody().size() <= static_cast<size_t>(limits.MaxBodyLength));
                    outcome.Events.push_back(text + "\n\n" + frame->GetBody());
                }
            }
        }
    } catch (const EKQStompError& e) {
        outcome.Error = e.what();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const auto level = static_cast<TStompVersion>(data[0] % 3 + 1);
    TKQFrameLimits limits;
    limits.MaxLineLength = data[1] * 4 + 1;
    limits.MaxHeaderBlockLength = 4096;
    limits.MaxHeaders = 64;
    limits.MaxBodyLength = 1 << 16;
    const size_t piece = data[2] % 17 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);
    const TOutcome whole = ReadAll(stream, stream.size() + 1, level, limits);
    const TOutcome pieces = ReadAll(stream, piece, level, limits);
    // An error may quote what arrived so far, so only its presence must agree.
    FUZZ_CHECK(whole.Events == pieces.Events);
    FUZZ_CHECK(whole.Error.empty() == pieces.Error.empty());
    return 0;
}
