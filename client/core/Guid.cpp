#include <ostrel/core/Guid.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kNoRandom = "Cannot read the system's random source";

void FillRandom(uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Exception(kNoRandom);
        }
        done += static_cast<size_t>(n);
    }
}
}  // namespace

std::string NewGuidText() {
    uint8_t b[16];
    FillRandom(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    r.reserve(38);
    r += '{';
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) r += '-';
        r += hex[b[i] >> 4];
        r += hex[b[i] & 0x0F];
    }
    r += '}';
    return r;
}

}  // namespace ostrel
