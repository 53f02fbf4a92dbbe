// Arbitrary header blocks through the decoder. Input: one octet choosing the
// protocol level, then the block. Every block either decodes or is refused
// with the error Decode raises, exactly as a plain line-by-line reading of the
// block does; a decoded frame re-encoded at the same level decodes again, to
// the same headers (as a multiset: repeated names change places by design).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQStompDecoder.h>
#include <ostrel/wire/KQStompEncoder.h>
#include <ostrel/wire/KQStompFrame.h>

using namespace ostrel;

namespace {

// The slow, obvious reading of a block, to compare the decoder's word-wise
// scan with: the frame, or none with the error in error.
std::shared_ptr<IStompFrame> ReadBlockPlainly(std::string_view block, TStompVersion level, std::string& error) {
    static const TKQStompDecoder decoder;
    const char first = block.front();
    if (first != 'C' && first != 'E' && first != 'M' && first != 'R') return decoder.TryDecode(block, level, error);
    auto frame = decoder.Decode(std::string(1, first) + "\n\n", level);
    auto& headers = dynamic_cast<TKQStompFrame&>(*frame);
    const bool connected = first == 'C';
    size_t pos = block.find('\n') + 1;
    std::string name, value;
    while (pos < block.size() - 1) {
        const size_t lf = block.find('\n', pos);
        const std::string_view line = block.substr(pos, lf - pos);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            error = "Invalid STOMP header line (no header name): " + Utf8Excerpt(line);
            return nullptr;
        }
        // CONNECTED is read literally: a colon after the first belongs to the value.
        if (!connected && level != STOMP_VERSION_1_0 && line.find(':', colon + 1) != std::string_view::npos) {
            error = "The STOMP header contains an invalid value: octet 58";
            return nullptr;
        }
        if (!TryUnescapeHeaderText(line.substr(colon + 1), connected, level, value, error) ||
            !TryUnescapeHeaderText(line.substr(0, colon), connected, level, name, error))
            return nullptr;
        if (name.empty()) {
            error = "Invalid STOMP header line (no header name): " + Utf8Excerpt(line);
            return nullptr;
        }
        headers.AppendHeader(name, value);  // wire order
        pos = lf + 1;
    }
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const TStompVersion level = static_cast<TStompVersion>(data[0] % 3 + 1);
    // The line reader hands the decoder UTF-8 text ending in the blank line.
    std::string block = Utf8Decode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    block += "\n\n";

    // Errors as results: raising one costs more than decoding the block.
    const TKQStompDecoder decoder;
    std::string error, plainError;
    const std::shared_ptr<IStompFrame> frame = decoder.TryDecode(block, level, error);
    const std::shared_ptr<IStompFrame> plain = ReadBlockPlainly(block, level, plainError);
    FUZZ_CHECK((frame == nullptr) == (plain == nullptr));
    if (!frame) {
        FUZZ_CHECK(!error.empty() && error == plainError);
        return 0;
    }
    FUZZ_CHECK(frame->GetCommand() == plain->GetCommand());
    FUZZ_CHECK(frame->GetHeaders() == plain->GetHeaders());
    FUZZ_CHECK(frame->GetBody().empty());
    for (const auto& h : frame->GetHeaders()) {
        FUZZ_CHECK(!h.Name.empty());
        FUZZ_CHECK(IsValidUtf8(h.Name) && IsValidUtf8(h.Value));
    }

    // Below 1.2 a raw CR cannot be written (brokers refuse it), so a frame
    // holding one is refused by the encoder instead of coming back.
    bool rawCr = false;
    for (const auto& h : frame->GetHeaders())
        rawCr = rawCr || h.Name.find('\r') != std::string::npos || h.Value.find('\r') != std::string::npos;
    TBytes wire;
    try {
        wire = EncodeFrame(*frame, level);
    } catch (const EIllegalArgumentException&) {
        FUZZ_CHECK(rawCr && level != STOMP_VERSION_1_2);
        return 0;
    }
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
