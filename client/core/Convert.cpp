#include <ostrel/core/Convert.h>

#include <charconv>
#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {

const char* const kInvalidInteger = "''%s'' is not a valid integer value";

template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Parse the magnitude unsigned, then apply the sign, so that the minimum
    // value is accepted and every overflow is detected.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    using U = std::make_unsigned_t<T>;
    const uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<T>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    if (magnitude == maxPositive + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(static_cast<U>(magnitude)));
}

[[noreturn]] void RaiseInvalidInteger(std::string_view text) {
    throw EConvertError(fmt::sprintf(kInvalidInteger, std::string(text)));
}

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<int32_t> TryStrToInt(std::string_view text) { return ParseDecimal<int32_t>(text); }
std::optional<int64_t> TryStrToInt64(std::string_view text) { return ParseDecimal<int64_t>(text); }

int32_t StrToInt(std::string_view text) {
    auto v = TryStrToInt(text);
    if (!v) RaiseInvalidInteger(text);
    return *v;
}

int64_t StrToInt64(std::string_view text) {
    auto v = TryStrToInt64(text);
    if (!v) RaiseInvalidInteger(text);
    return *v;
}

int32_t StrToIntDef(std::string_view text, int32_t fallback) { return TryStrToInt(text).value_or(fallback); }
int64_t StrToInt64Def(std::string_view text, int64_t fallback) { return TryStrToInt64(text).value_or(fallback); }

std::string IntToStr(int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

std::string LowerCase(std::string_view text) {
    std::string r(text);
    for (char& c : r) c = LowerChar(c);
    return r;
}

std::string UpperCase(std::string_view text) {
    std::string r(text);
    for (char& c : r) c = UpperChar(c);
    return r;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

bool StartsText(std::string_view prefix, std::string_view text) {
    return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

std::string Trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace ostrel
