// Arbitrary broker octets through the frame reader, fed directly. Input: one
// octet choosing the protocol level and the other limits, one the max line
// length, one where the stream is cut, then the stream. The stream is read
// twice, all at once and in four pieces: both must give the same frames,
// heart-beats and error, every frame must be whole and within the limits,
// and no feed may take more than it was given or stall without taking
// anything.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQStompFrameReader.h>

using namespace ostrel;

namespace {

// What a read gave: a digest of its frames and heart-beats, in order, and
// whether it ended in an error.
struct TOutcome {
    uint64_t Digest = 14695981039346656037ull;
    size_t Events = 0;
    bool Failed = false;
    bool operator==(const TOutcome&) const = default;

    void Add(std::string_view octets) { Digest = (Digest ^ std::hash<std::string_view>()(octets)) * 1099511628211ull; }
};

// Feeds the stream in pieces that end at the given positions (ascending).
TOutcome ReadAll(std::string_view stream, std::initializer_list<size_t> cuts, TStompVersion level,
                 const TKQFrameLimits& limits, bool check) {
    // One reader for every read, as a connection keeps one for each stream
    // it reads: Reset must leave nothing of the read before (the two reads of
    // an input would differ).
    static TKQStompFrameReader reader;
    reader.SetLimits(limits);
    reader.Reset();
    FUZZ_CHECK(!reader.InFrame() && reader.FrameOctets() == 0 && reader.GetError().empty());
    FUZZ_CHECK(reader.GetLimits().MaxLineLength == limits.MaxLineLength);
    FUZZ_CHECK(reader.TakeFrame() == nullptr);
    TOutcome outcome;
    size_t fed = 0;
    auto cut = cuts.begin();
    while (!stream.empty()) {
        const size_t end = cut != cuts.end() ? std::max(*cut++, fed) : SIZE_MAX;
        std::string_view input = stream.substr(0, end - fed);
        stream.remove_prefix(input.size());
        fed += input.size();
        while (!input.empty()) {
            // Errors as results: raising one costs more than reading the input.
            const auto result = reader.TryFeed(input, level);
            FUZZ_CHECK(result.Consumed <= input.size());
            input.remove_prefix(result.Consumed);
            if (result.Event == TKQStompFrameReader::TEvent::Error) {
                FUZZ_CHECK(!reader.GetError().empty());
                outcome.Failed = true;
                return outcome;
            }
            if (result.Event == TKQStompFrameReader::TEvent::NeedMore) {
                FUZZ_CHECK(input.empty());
                continue;
            }
            ++outcome.Events;
            if (result.Event == TKQStompFrameReader::TEvent::Heartbeat) {
                outcome.Add("\n");
                continue;
            }
            const auto frame = reader.TakeFrame();
            FUZZ_CHECK(frame != nullptr);
            outcome.Add(frame->GetCommand());
            for (const auto& h : frame->GetHeaders()) {
                if (check) FUZZ_CHECK(IsValidUtf8(h.Name) && IsValidUtf8(h.Value));
                outcome.Add(h.Name);
                outcome.Add(h.Value);
            }
            if (check) {
                FUZZ_CHECK(frame->GetHeaders().size() <= static_cast<size_t>(limits.MaxHeaders));
                FUZZ_CHECK(frame->GetBody().size() <= static_cast<size_t>(limits.MaxBodyLength));
            }
            outcome.Add(frame->GetBody());
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const auto level = static_cast<TStompVersion>(data[0] % 3 + 1);
    // The rest of the first octet lowers the other limits from about what
    // 1 KiB of input reaches (the target's -max_len, fuzz_read_frame.options):
    // every limit can be met, and longer inputs would only be slower.
    const int lower = data[0] / 3;  // 0 to 85
    TKQFrameLimits limits;
    limits.MaxLineLength = data[1] * 4 + 1;
    limits.MaxHeaderBlockLength = 1024 - lower * 8;
    limits.MaxHeaders = 64 - lower / 2;
    limits.MaxBodyLength = 1024 - lower * 12;
    const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);
    // Cut anywhere: the reader must resume in any state.
    const size_t first = stream.size() * data[2] / 256;
    const TOutcome whole = ReadAll(stream, {}, level, limits, true);
    // The same frames when cut: only compared, as they were checked above.
    const TOutcome pieces = ReadAll(stream, {first, first + 1, (first + stream.size()) / 2}, level, limits, false);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
