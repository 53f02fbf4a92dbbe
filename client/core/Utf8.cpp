#include <ostrel/core/Utf8.h>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel {

namespace {
const std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What a first octet begins: the length of its sequence (0: none) and the
// bounds of the second octet, which exclude overlong forms, surrogates and
// values above U+10FFFF.
struct TLead {
    uint8_t Length = 0, Lo = 0x80, Hi = 0xBF;
};

constexpr std::array<TLead, 256> kLeads = [] {
    std::array<TLead, 256> table{};
    for (size_t c = 0; c < 0x80; ++c) table[c].Length = 1;
    for (size_t c = 0xC2; c <= 0xDF; ++c) table[c].Length = 2;
    for (size_t c = 0xE0; c <= 0xEF; ++c) table[c].Length = 3;
    for (size_t c = 0xF0; c <= 0xF4; ++c) table[c].Length = 4;
    table[0xE0].Lo = 0xA0;
    table[0xED].Hi = 0x9F;
    table[0xF0].Lo = 0x90;
    table[0xF4].Hi = 0x8F;
    return table;
}();

// The octets the sequence at pos takes: all of it when it is well-formed,
// otherwise its maximal ill-formed prefix (the first octet and the octets
// after it that still fit its pattern, at least one).
size_t SequenceAt(std::string_view text, size_t pos, bool& valid) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const TLead lead = kLeads[s[pos]];
    size_t matched = 1;
    if (lead.Length > 1 && pos + 1 < text.size() && static_cast<uint8_t>(s[pos + 1] - lead.Lo) <= lead.Hi - lead.Lo) {
        matched = 2;
        while (matched < lead.Length && pos + matched < text.size() && IsContinuation(s[pos + matched])) ++matched;
    }
    valid = matched == lead.Length;
    return matched;
}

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
    const unsigned char c = s[pos];
    if (c < 0x80) return {c, 1, true};
    bool valid;
    const size_t length = SequenceAt(text, pos, valid);
    if (!valid) return {c, 1, false};
    char32_t cp = c & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (s[pos + i] & 0x3F);
    return {cp, length, true};
}

size_t Utf8ValidLength(std::string_view text) {
    size_t i = SkipAscii(text, 0);
    while (i < text.size()) {
        bool valid;
        const size_t length = SequenceAt(text, i, valid);
        if (!valid) return i;
        i = SkipAscii(text, i + length);
    }
    return i;
}

bool IsValidUtf8(std::string_view text) { return Utf8ValidLength(text) == text.size(); }

std::string Utf8Decode(std::string_view octets) {
    std::string out;
    Utf8DecodeTo(octets, out);
    return out;
}

namespace {

// Decodes octets whose first valid octets are well-formed and the next is not.
void DecodeFrom(std::string_view octets, size_t valid, std::string& out) {
    out.clear();
    // Room for the worst case, each octet after the valid ones replaced: the
    // text is never copied while it grows.
    out.reserve(octets.size() + 2 * (octets.size() - valid));
    size_t run = 0;  // where the well-formed octets not yet copied begin
    size_t i = valid;
    while (i < octets.size()) {
        bool wellFormed;
        const size_t length = SequenceAt(octets, i, wellFormed);
        if (!wellFormed) {
            // Its maximal ill-formed prefix becomes one U+FFFD.
            out.append(octets.data() + run, i - run);
            out.append(kReplacement);
            run = i + length;
        }
        i = SkipAscii(octets, i + length);
    }
    out.append(octets.data() + run, octets.size() - run);
}

}  // namespace

void Utf8DecodeTo(std::string_view octets, std::string& out) {
    const size_t valid = Utf8ValidLength(octets);
    if (valid == octets.size())
        out.assign(octets);
    else
        DecodeFrom(octets, valid, out);
}

void Utf8DecodeInPlace(std::string& text) {
    const size_t valid = Utf8ValidLength(text);
    if (valid == text.size()) return;
    std::string decoded;
    DecodeFrom(text, valid, decoded);
    text.swap(decoded);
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
