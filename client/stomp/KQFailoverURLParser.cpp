#include <ostrel/stomp/KQFailoverURLParser.h>

#include <fmt/printf.h>

#include <optional>
#include <string_view>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/OptionList.h>

namespace ostrel {

namespace {

const char* const kUnknownOption = "unknown option: %s";

const char* const kInitialReconnectDelay = "initialReconnectDelay";
const char* const kMaxReconnectDelay = "maxReconnectDelay";
const char* const kBackOffMultiplier = "backOffMultiplier";
const char* const kMaxReconnectAttempts = "maxReconnectAttempts";
const char* const kRandomize = "randomize";
const char* const kRecovery = "recovery";
const char* const kAllowTlsDowngrade = "allowTlsDowngrade";
const char* const kOptionNames[] = {kInitialReconnectDelay, kMaxReconnectDelay, kBackOffMultiplier,
                                    kMaxReconnectAttempts,  kRandomize,         kRecovery,
                                    kAllowTlsDowngrade};

const std::string_view kFailoverPrefix = "failover:(";
const std::string_view kMemberStart = "stomp";

// The value of the first item named name (any case).
std::optional<std::string_view> FindValue(const std::vector<std::string>& items, std::string_view name) {
    for (const auto& item : items)
        if (SameText(OptionName(item), name)) return OptionValue(item);
    return std::nullopt;
}

// A delay must be a non-negative decimal integer; anything else keeps the default.
void ReadDelay(const std::vector<std::string>& items, std::string_view name, int32_t& target) {
    auto text = FindValue(items, name);
    if (!text) return;
    auto value = TryStrToInt(*text);
    if (value && *value >= 0) target = *value;
}

void ReadBoolean(const std::vector<std::string>& items, std::string_view name, bool& target) {
    auto text = FindValue(items, name);
    if (!text) return;
    if (SameText(*text, "true")) {
        target = true;
    } else if (SameText(*text, "false")) {
        target = false;
    } else if (auto number = TryStrToInt64(*text)) {
        target = *number != 0;
    }
}

}  // namespace

TKQFailoverURLParser::TKQFailoverURLParser(std::string failoverURL, int32_t defaultPort)
    : defaultPort_(defaultPort), failoverURL_(std::move(failoverURL)) {}

void TKQFailoverURLParser::Parse() {
    ParseOptions();
    ParseMembers();
}

void TKQFailoverURLParser::ParseOptions() {
    options_ = TFailoverOptions{};
    size_t close = failoverURL_.rfind(')');
    if (close == std::string::npos) return;
    std::string_view text = std::string_view(failoverURL_).substr(close + 1);
    if (!text.empty() && text.front() == '?') text.remove_prefix(1);
    if (text.empty()) return;

    const std::vector<std::string> items = SplitOptionItems(text);
    ValidateOptionNames(items);

    ReadDelay(items, kInitialReconnectDelay, options_.initialReconnectDelay);
    ReadDelay(items, kMaxReconnectDelay, options_.maxReconnectDelay);
    if (auto attempts = FindValue(items, kMaxReconnectAttempts)) {
        if (auto value = TryStrToInt(*attempts)) options_.maxReconnectAttempts = *value;
    }
    // A negative factor would turn the delays negative: keep the default.
    if (auto multiplier = FindValue(items, kBackOffMultiplier)) {
        auto value = TryParseDecimal4(*multiplier);
        if (value && value->units >= 0) options_.backOffMultiplier = *value;
    }
    ReadBoolean(items, kRandomize, options_.randomize);
    ReadBoolean(items, kRecovery, options_.recovery);
    // A downgrade is allowed only as written: anything but "true" keeps TLS.
    if (auto downgrade = FindValue(items, kAllowTlsDowngrade))
        options_.allowTlsDowngrade = SameText(*downgrade, "true");
}

void TKQFailoverURLParser::ValidateOptionNames(const std::vector<std::string>& items) {
    for (const auto& item : items) {
        const std::string_view name = OptionName(item);
        bool known = false;
        for (const char* option : kOptionNames) known = known || SameText(name, option);
        if (!known) throw EMQException(fmt::sprintf(kUnknownOption, item));
    }
}

void TKQFailoverURLParser::ParseMembers() {
    uris_.clear();
    std::string rest = failoverURL_;
    // Lower-casing ASCII keeps every position, so the search can run on a copy.
    std::string lower = LowerCase(rest);
    size_t prefix = lower.find(kFailoverPrefix);
    if (prefix != std::string::npos) {
        rest.erase(prefix, kFailoverPrefix.size());
        lower.erase(prefix, kFailoverPrefix.size());
    }
    size_t close = rest.rfind(')');
    if (close != std::string::npos) {
        rest.resize(close);
        lower.resize(close);
    }

    // A comma separates members only where the next member's scheme begins,
    // so that commas inside a member stay with it.
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        const bool boundary =
            i == rest.size() || (rest[i] == ',' && lower.compare(i + 1, kMemberStart.size(), kMemberStart) == 0);
        if (!boundary) continue;
        const std::string member = rest.substr(start, i - start);
        // A blank member names no broker; trying it would only waste an attempt.
        if (!Trim(member).empty()) uris_.push_back(CreateURI(member, defaultPort_));
        start = i + 1;
    }
}

}  // namespace ostrel
