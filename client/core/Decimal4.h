#pragma once
// A fixed-point decimal with exactly four fractional digits, held as a signed
// 64-bit count of ten-thousandths. Its text form is independent of the locale:
// an optional sign, decimal digits and an optional "." with more digits.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel {

struct TDecimal4 {
    static constexpr int64_t kScale = 10000;

    int64_t units = 0;  // the value times kScale

    // Raises EIntOverflow when value * kScale does not fit.
    static TDecimal4 FromInt(int64_t value);
    // Whole part, rounded toward zero.
    int64_t Trunc() const { return units / kScale; }

    auto operator<=>(const TDecimal4&) const = default;
};

// Reads "[+|-]digits[.digits]" (".5" and "5." included); digits beyond the
// fourth fractional one are rounded half away from zero. Blanks, exponents,
// other separators and values outside the range give nothing.
std::optional<TDecimal4> TryParseDecimal4(std::string_view text);

// a * b rounded half away from zero to four fractional digits; nothing when
// the product is out of range.
std::optional<TDecimal4> TryMulRounded(TDecimal4 a, TDecimal4 b);

}  // namespace ostrel
