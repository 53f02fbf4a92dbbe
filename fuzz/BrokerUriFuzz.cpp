// Arbitrary broker URLs through the URI parser and the readers of its query:
// the connection options and the adapter's parameters. Input: the URL text.
// Parsing never fails; every part is a piece of the text, cut where the
// parser's separators say (no host holds a "/", a "?" or, outside brackets,
// a ":"), a password never comes without its user, a text that is UTF-8
// gives UTF-8 parts, and parsing again gives the same parts.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/OptionList.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/stomp/KQStompClient.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQCommAdapterIndy.h>

using namespace ostrel;

namespace {

constexpr int32_t kDefaultPort = 61613;

std::string Parts(const IURI& uri) {
    return uri.GetScheme() + '\n' + uri.GetUser() + '\n' + uri.GetPassword() + '\n' + uri.GetHost() + '\n' +
           (uri.IsIPv6() ? "ipv6\n" : "\n") + uri.GetPort() + '\n' + uri.GetQuery() + '\n' + uri.GetPath() + '\n' +
           uri.GetURL();
}

void CheckUri(const std::string& text) {
    const TKQURI uri(text);
    FUZZ_CHECK(uri.GetURL() == text);
    FUZZ_CHECK(uri.GetPath().empty());
    const bool utf8 = IsValidUtf8(text);
    for (const std::string& part :
         {uri.GetScheme(), uri.GetUser(), uri.GetPassword(), uri.GetHost(), uri.GetPort(), uri.GetQuery()}) {
        FUZZ_CHECK(text.find(part) != std::string::npos);
        if (utf8) FUZZ_CHECK(IsValidUtf8(part));
    }
    if (text.find("://") == std::string::npos) {
        FUZZ_CHECK(uri.GetScheme().empty() && uri.GetUser().empty() && uri.GetHost().empty() && uri.GetPort().empty() &&
                   !uri.IsIPv6());
    } else {
        FUZZ_CHECK(text.starts_with(uri.GetScheme() + "://"));
    }
    if (!uri.GetPassword().empty()) FUZZ_CHECK(!uri.GetUser().empty());
    FUZZ_CHECK(uri.GetHost().find_first_of("/?") == std::string::npos);
    if (!uri.IsIPv6()) FUZZ_CHECK(uri.GetHost().find(':') == std::string::npos);
    if (uri.IsIPv6()) FUZZ_CHECK(uri.GetHost().find(']') == std::string::npos);

    // Parsing again, into the same object or through CreateURI, changes nothing
    // but the default port.
    TKQURI again;
    again.Parse(text);
    again.Parse(text);
    FUZZ_CHECK(Parts(again) == Parts(uri));
    const auto created = CreateURI(text, kDefaultPort);
    FUZZ_CHECK(!created->GetPort().empty());
    if (!uri.GetPort().empty()) FUZZ_CHECK(created->GetPort() == uri.GetPort());
    created->SetPort(uri.GetPort());
    FUZZ_CHECK(Parts(*created) == Parts(uri));

    // The connection options: items without separators in them.
    TKQConnectionParams params;
    params.Load(uri);
    for (const std::string& item : params.GetOptions()) {
        FUZZ_CHECK(!item.empty() && item.find('&') == std::string::npos);
        for (unsigned char c : item) FUZZ_CHECK(c > ' ');
        if (item.find('=') != std::string::npos)
            FUZZ_CHECK(std::string(OptionName(item)) + "=" + std::string(OptionValue(item)) == item);
    }

    // The adapter's parameters, as the connection reads them. SetURI replaces
    // all an adapter takes from its URI, so one adapter serves every input
    // (a new one would open and close its wake-up descriptor each time).
    static const auto adapter = std::make_shared<TKQCommAdapterIndy>();
    adapter->SetURI(CreateURI(text, kDefaultPort));
    for (const std::string& item : params.GetOptions()) {
        const std::string value = adapter->GetParameter(std::string(OptionName(item)));
        if (utf8) FUZZ_CHECK(IsValidUtf8(value));
        FUZZ_CHECK(value.size() <= text.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        CheckUri(text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "raised: %s\n", e.what());
        FUZZ_CHECK(!"the URI parser and its readers never fail");
    }
    return 0;
}
