#pragma once
// UTF-8 helpers for octets that arrive from outside: every text the library
// hands on is well-formed UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// One character read at a position: its code point and how many octets it
// takes. An ill-formed sequence reads as its first octet's value, length 1.
struct TUtf8Char {
    char32_t CodePoint;
    size_t Length;
    bool Valid;
};

TUtf8Char Utf8CharAt(std::string_view text, size_t pos);
// How many octets at the start of text are well-formed UTF-8.
size_t Utf8ValidLength(std::string_view text);
bool IsValidUtf8(std::string_view text);
// Decodes octets as UTF-8: well-formed input comes back unchanged, each
// ill-formed sequence becomes U+FFFD.
std::string Utf8Decode(std::string_view octets);
// The same into an existing string, replacing its content and reusing its capacity.
void Utf8DecodeTo(std::string_view octets, std::string& out);
// The same in place: a well-formed text is left as it is, not copied.
void Utf8DecodeInPlace(std::string& text);

// At most maxOctets of text for an error message, cut at a character
// boundary, with "..." after it when something was cut off: a message never
// carries a whole block of what a peer sent.
std::string Utf8Excerpt(std::string_view text, size_t maxOctets = 100);

}  // namespace ostrel
