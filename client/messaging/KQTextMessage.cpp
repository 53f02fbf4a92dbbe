#include <ostrel/messaging/KQTextMessage.h>

#include <ostrel/core/Convert.h>

namespace ostrel {

namespace {
// Names of the charsets read as ISO-8859-1, in lower case.
constexpr std::string_view kLatin1Names[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",    "latin-1",
                                             "l1",         "us-ascii",  "ascii",      "iso646-us", "cp367"};
}  // namespace

TTextCharset TextCharsetOf(std::string_view contentType) {
    size_t pos = contentType.find(';');
    while (pos != std::string_view::npos) {
        const size_t next = contentType.find(';', pos + 1);
        const std::string_view parameter =
            contentType.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        pos = next;
        const size_t eq = parameter.find('=');
        if (eq == std::string_view::npos || !SameText(Trim(parameter.substr(0, eq)), "charset")) continue;
        std::string value = Trim(parameter.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = Trim(value.substr(1, value.size() - 2));
        value = LowerCase(value);
        if (value == "utf-8" || value == "utf8") return TTextCharset::Utf8;
        for (std::string_view name : kLatin1Names)
            if (value == name) return TTextCharset::Latin1;
        return TTextCharset::Other;
    }
    return TTextCharset::Utf8;
}

std::string Latin1ToUtf8(std::string_view octets) {
    std::string text;
    text.reserve(octets.size());
    for (char c : octets) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (octet >> 6)));
            text.push_back(static_cast<char>(0x80 | (octet & 0x3F)));
        }
    }
    return text;
}

}  // namespace ostrel
