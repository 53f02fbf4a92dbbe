#include <ostrel/core/Utf8.h>

#include <cstdint>
#include <cstring>

namespace ostrel {

namespace {
const std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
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

size_t Utf8ValidLength(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // Most text is ASCII: skip it eight octets at a time.
        uint64_t word;
        if (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const TUtf8Char ch = Utf8CharAt(text, i);
        if (!ch.Valid) return i;
        i += ch.Length;
    }
    return i;
}

bool IsValidUtf8(std::string_view text) { return Utf8ValidLength(text) == text.size(); }

std::string Utf8Decode(std::string_view octets) {
    std::string out;
    Utf8DecodeTo(octets, out);
    return out;
}

void Utf8DecodeTo(std::string_view octets, std::string& out) {
    size_t i = Utf8ValidLength(octets);
    if (i == octets.size()) {
        out.assign(octets);
        return;
    }
    out.clear();
    out.reserve(octets.size() + 8);
    out.append(octets.data(), i);
    while (i < octets.size()) {
        // octets[i] begins an ill-formed sequence. Its maximal ill-formed
        // prefix, a lead octet and the continuation octets that still fit its
        // pattern, becomes one U+FFFD.
        out.append(kReplacement);
        const unsigned char lead = static_cast<unsigned char>(octets[i]);
        ++i;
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
        // The well-formed run up to the next ill-formed sequence, copied whole.
        const size_t run = Utf8ValidLength(octets.substr(i));
        out.append(octets.data() + i, run);
        i += run;
    }
}

void Utf8DecodeInPlace(std::string& text) {
    if (Utf8ValidLength(text) == text.size()) return;
    std::string decoded;
    Utf8DecodeTo(text, decoded);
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
