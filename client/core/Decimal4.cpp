#include <ostrel/core/Decimal4.h>

#include <limits>

#include <ostrel/core/Checked.h>

namespace ostrel {

namespace {

__extension__ typedef __int128 TInt128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int64_t> FitInt64(TInt128 v) {
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) return std::nullopt;
    return static_cast<int64_t>(v);
}

}  // namespace

TDecimal4 TDecimal4::FromInt(int64_t value) { return TDecimal4{CheckedMul(value, kScale)}; }

std::optional<TDecimal4> TryParseDecimal4(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Magnitude in units; 128 bits leave room to detect the int64 overflow
    // after the last digit instead of on every step.
    TInt128 magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > std::numeric_limits<int64_t>::max()) return std::nullopt;
    }
    magnitude *= TDecimal4::kScale;
    if (i < text.size() && text[i] == '.') {
        ++i;
        TInt128 place = TDecimal4::kScale / 10;
        bool roundUp = false;
        for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
            const int digit = text[i] - '0';
            if (place > 0)
                magnitude += digit * place;
            else if (place == 0)
                roundUp = digit >= 5;  // the fifth fractional digit decides
            place = place > 0 ? place / 10 : -1;
        }
        if (roundUp) ++magnitude;
    }
    if (digits == 0 || i != text.size()) return std::nullopt;
    auto units = FitInt64(negative ? -magnitude : magnitude);
    if (!units) return std::nullopt;
    return TDecimal4{*units};
}

std::optional<TDecimal4> TryMulRounded(TDecimal4 a, TDecimal4 b) {
    const TInt128 product = static_cast<TInt128>(a.units) * b.units;
    TInt128 quotient = product / TDecimal4::kScale;
    const TInt128 remainder = product % TDecimal4::kScale;
    if (remainder * 2 >= TDecimal4::kScale)
        ++quotient;
    else if (remainder * 2 <= -TDecimal4::kScale)
        --quotient;
    auto units = FitInt64(quotient);
    if (!units) return std::nullopt;
    return TDecimal4{*units};
}

}  // namespace ostrel
