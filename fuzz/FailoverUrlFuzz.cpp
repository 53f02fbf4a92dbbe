// Arbitrary failover URLs through the failover URL parser. Input: the URL
// text. Parsing either succeeds or refuses an unknown option with
// EMQException, nothing else. Options that would turn the reconnect delays
// negative keep their defaults; each member is a non-blank piece that no
// member boundary (a comma before "stomp") cuts through, with a port; and
// parsing again gives the same result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

#include "FuzzCheck.h"
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/stomp/KQFailoverURLParser.h>

using namespace ostrel;

namespace {

constexpr int32_t kDefaultPort = 61613;

std::string Describe(const TKQFailoverURLParser& parser) {
    const TFailoverOptions& o = parser.GetOptions();
    std::string text = std::to_string(o.initialReconnectDelay) + ' ' + std::to_string(o.maxReconnectDelay) + ' ' +
                       std::to_string(o.backOffMultiplier.units) + ' ' + std::to_string(o.maxReconnectAttempts) +
                       (o.randomize ? " random" : " in order");
    for (const auto& uri : parser.GetURIs())
        text += '\n' + uri->GetURL() + ' ' + uri->GetHost() + ' ' + uri->GetPort() + ' ' + uri->GetQuery();
    return text;
}

// The parsed result, or the error text prefixed with "error: ".
std::string Parse(const std::string& text, TKQFailoverURLParser& parser) {
    try {
        parser.Parse();
    } catch (const EMQException& e) {
        FUZZ_CHECK(typeid(e) == typeid(EMQException));
        const std::string error = e.what();
        FUZZ_CHECK(error.starts_with("unknown option: "));
        if (IsValidUtf8(text)) FUZZ_CHECK(IsValidUtf8(error));
        return "error: " + error;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
        FUZZ_CHECK(!"an error other than an unknown option");
    }
    return Describe(parser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TKQFailoverURLParser parser(text, kDefaultPort);
    const std::string outcome = Parse(text, parser);
    FUZZ_CHECK(parser.GetFailoverURL() == text);

    // Parsing again, on the same parser and on a new one, changes nothing.
    FUZZ_CHECK(Parse(text, parser) == outcome);
    TKQFailoverURLParser fresh(text, kDefaultPort);
    FUZZ_CHECK(Parse(text, fresh) == outcome);
    if (outcome.starts_with("error: ")) return 0;

    const TFailoverOptions& options = parser.GetOptions();
    FUZZ_CHECK(options.initialReconnectDelay >= 0 && options.maxReconnectDelay >= 0);
    FUZZ_CHECK(options.backOffMultiplier.units >= 0);

    const size_t commas = static_cast<size_t>(std::count(text.begin(), text.end(), ','));
    FUZZ_CHECK(parser.GetURIs().size() <= commas + 1);
    const bool utf8 = IsValidUtf8(text);
    for (const auto& uri : parser.GetURIs()) {
        FUZZ_CHECK(uri != nullptr);
        const std::string member = uri->GetURL();
        FUZZ_CHECK(!Trim(member).empty());
        FUZZ_CHECK(LowerCase(member).find(",stomp") == std::string::npos);
        FUZZ_CHECK(!uri->GetPort().empty());
        if (utf8) FUZZ_CHECK(IsValidUtf8(member) && IsValidUtf8(uri->GetHost()));
    }
    return 0;
}
