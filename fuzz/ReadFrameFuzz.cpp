// Arbitrary broker octets through ReadFrame. Input: one octet choosing the
// protocol level, one choosing the max line length, then the stream. Frames
// are read until the stream runs dry; the end of the input is a silence, so
// every read that needs more octets ends by time-out. Reading must end in a
// frame or in one of the reader's errors, never in a crash, a hang or an
// allocation the input does not pay for.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include "tests/support/MemoryCommAdapter.h"

using namespace ostrel;
using ostrel::testing::EMemoryLineTooLong;
using ostrel::testing::EMemoryReadTimeout;
using ostrel::testing::TMemoryCommAdapter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Simulated time starts close to the wrap of the tick counter.
    TMemoryCommAdapter adapter(0xFFFFF000u);
    adapter.Arrive(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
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
        } catch (const EMemoryReadTimeout&) {
            break;
        } catch (const EMemoryLineTooLong&) {
            break;
        }
    }
    // Bodies come in bounded pieces, whatever length a frame announces.
    FUZZ_CHECK(adapter.LargestByteRead() <= 64 * 1024);
    return 0;
}
