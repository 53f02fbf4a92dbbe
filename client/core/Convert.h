#pragma once
// Decimal text <-> integer conversions. The parsers accept an optional sign
// followed by decimal digits and nothing else; anything else raises
// EConvertError with the text "''<text>'' is not a valid integer value".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
std::optional<int32_t> TryStrToInt(std::string_view text);
std::optional<int64_t> TryStrToInt64(std::string_view text);
// Like StrToInt but returns fallback for unreadable text.
int32_t StrToIntDef(std::string_view text, int32_t fallback);
int64_t StrToInt64Def(std::string_view text, int64_t fallback);

std::string IntToStr(int64_t value);

// ASCII-only case helpers, independent of the locale.
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view text);
// Removes leading and trailing blanks and control characters (<= ' ').
std::string Trim(std::string_view text);

}  // namespace ostrel
