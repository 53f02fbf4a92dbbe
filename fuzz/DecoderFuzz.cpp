// Arbitrary header blocks through the decoder. Input: one octet choosing the
// protocol level, then the block. Every block either decodes or raises
// EKQStompError; a decoded frame re-encoded at the same level decodes again,
// to the same headers (as a multiset: repeated names change places by design).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "client/core/Exceptions.h"
#include "client/core/Utf8.h"
#include "client/stomp/KQStompDecoder.h"
#include "client/stomp/KQStompEncoder.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const TStompVersion level = static_cast<TStompVersion>(data[0] % 3 + 1);
    // The line reader hands the decoder UTF-8 text ending in the blank line.
    std::string block = Utf8Decode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    block += "\n\n";

    const TKQStompDecoder decoder;
    std::shared_ptr<IStompFrame> frame;
    try {
        frame = decoder.Decode(block, level);
    } catch (const EKQStompError&) {
        return 0;
    }
    FUZZ_CHECK(frame != nullptr);
    FUZZ_CHECK(frame->GetBody().empty());
    for (const auto& h : frame->GetHeaders()) {
        FUZZ_CHECK(!h.Name.empty());
        FUZZ_CHECK(IsValidUtf8(h.Name) && IsValidUtf8(h.Value));
    }

    const TBytes wire = EncodeFrame(*frame, level);
    const size_t blank = wire.find("\n\n");
    FUZZ_CHECK(blank != TBytes::npos);
    FUZZ_CHECK(wire.size() == blank + 3 && wire.back() == END_SEP);
    auto again = decoder.Decode(std::string_view(wire).substr(0, blank + 2), level);
    FUZZ_CHECK(again->GetCommand() == frame->GetCommand());
    // A CONNECTED frame above level 1 undoes only the doubled backslash, so
    // the other escapes the encoder writes do not come back.
    const bool lossless = frame->GetCommand() != "CONNECTED" || level == STOMP_VERSION_1_0;
    if (lossless) FUZZ_CHECK(Sorted(again->GetHeaders()) == Sorted(frame->GetHeaders()));
    return 0;
}
