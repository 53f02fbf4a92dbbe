#include <ostrel/core/Utf8.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel {

namespace {
const std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The position of the first octet from pos on that is not ASCII; the size
// when there is none. Most text is ASCII, so it goes in blocks.
size_t SkipAscii(std::string_view text, size_t pos) {
    const char* s = text.data();
    const size_t n = text.size();
#if defined(__SSE2__)
    const auto load = [s](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)); };
    while (pos + 64 <= n) {
        const __m128i any = _mm_or_si128(_mm_or_si128(load(pos), load(pos + 16)),
                                         _mm_or_si128(load(pos + 32), load(pos + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        pos += 64;
    }
    while (pos + 16 <= n) {
        const int high = _mm_movemask_epi8(load(pos));
        if (high != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        pos += 16;
    }
#else
    while (pos + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, s + pos, 8);
        if (word & 0x8080808080808080ull) break;
        pos += 8;
    }
#endif
    while (pos < n && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
    return pos;
}
}  // namespace

TUtf8Char Utf8CharAt(std::string_view text, size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const unsigned char c = s[pos];
    const TUtf8Char invalid{c, 1, false};
    if (c < 0x80) return {c, 1, true};
    size_t len;
    char32_t cp;
    // Bounds of the second octet exclude overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return invalid;
    }
    if (pos + len > n) return invalid;
    if (s[pos + 1] < lo || s[pos + 1] > hi) return invalid;
    for (size_t i = 1; i < len; ++i) {
        if (!IsContinuation(s[pos + i])) return invalid;
        cp = (cp << 6) | (s[pos + i] & 0x3F);
    }
    return {cp, len, true};
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = SkipAscii(text, 0); i < text.size(); i = SkipAscii(text, i)) {
        const TUtf8Char ch = Utf8CharAt(text, i);
        if (!ch.Valid) return false;
        i += ch.Length;
    }
    return true;
}

std::string Utf8Decode(std::string_view octets) {
    std::string out;
    Utf8DecodeTo(octets, out);
    return out;
}

void Utf8DecodeTo(std::string_view octets, std::string& out) {
    if (IsValidUtf8(octets)) {
        out.assign(octets);
        return;
    }
    out.clear();
    out.reserve(octets.size() + 8);
    size_t i = 0;
    size_t run = 0;  // where the valid octets not yet copied begin
    while (i < octets.size()) {
        if (static_cast<unsigned char>(octets[i]) < 0x80) {
            ++i;
            continue;
        }
        TUtf8Char ch = Utf8CharAt(octets, i);
        if (ch.Valid) {
            i += ch.Length;
            continue;
        }
        // Replace the maximal ill-formed prefix: a lead octet and the
        // continuation octets that still fit its pattern count as one.
        out.append(octets.data() + run, i - run);
        out.append(kReplacement);
        ++i;
        const unsigned char lead = static_cast<unsigned char>(octets[i - 1]);
        size_t expected = lead >= 0xF0 && lead <= 0xF4   ? 3
                          : lead >= 0xE0 && lead <= 0xEF ? 2
                          : lead >= 0xC2 && lead <= 0xDF ? 1
                                                         : 0;
        if (expected > 0 && i < octets.size()) {
            const unsigned char second = static_cast<unsigned char>(octets[i]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
            if (second >= lo && second <= hi) {
                ++i;
                --expected;
                while (expected > 0 && i < octets.size() && IsContinuation(static_cast<unsigned char>(octets[i]))) {
                    ++i;
                    --expected;
                }
            }
        }
        run = i;
    }
    out.append(octets.data() + run, octets.size() - run);
}

std::string Utf8Excerpt(std::string_view text, size_t maxOctets) {
    if (text.size() <= maxOctets) return std::string(text);
    size_t end = 0;
    while (end < maxOctets) {
        const size_t length = Utf8CharAt(text, end).Length;
        if (end + length > maxOctets) break;
        end += length;
    }
    return std::string(text.substr(0, end)) + "...";
}

}  // namespace ostrel
