#include <ostrel/core/OptionList.h>

namespace ostrel {

std::vector<std::string> SplitOptionItems(std::string_view text, char delimiter) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == delimiter || static_cast<unsigned char>(text[i]) <= ' ') {
            if (i > start) items.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return items;
}

std::string_view OptionName(std::string_view item) {
    size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view{} : item.substr(0, eq);
}

std::string_view OptionValue(std::string_view item) {
    size_t eq = item.find('=');
    return eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string PercentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::string PercentEncodedOptionValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto octet = static_cast<unsigned char>(c);
        if (c == '%' || c == '&' || octet <= ' ' || octet == 0x7F) {
            encoded += '%';
            encoded += kHex[octet >> 4];
            encoded += kHex[octet & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

}  // namespace ostrel
