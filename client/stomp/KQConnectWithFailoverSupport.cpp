#include <ostrel/stomp/KQConnectWithFailoverSupport.h>

#include <fmt/printf.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include <ostrel/core/Checked.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Decimal4.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Logging.h>
#include <ostrel/core/Random.h>
#include <ostrel/stomp/KQFailoverURLParser.h>
#include <ostrel/transport/KQTcpErrors.h>

namespace ostrel {

namespace {

const char* const kReachedAttempts = "Reached %d reconnect attempts; last failure: %s";
const char* const kUnsupportedMember = "Unsupported Protocol \"%s\" ! (failover member %d)";
const char* const kNoMembers = "The failover URL names no broker";
const char* const kNotConnected = "Connect to %s:%s returned without a connection";
const char* const kFailoverSchemePrefix = "failover:(stomp";
const char* const kMixedMembers =
    "The failover URL mixes stomp+ssl and plain stomp members: a plain member would get the login in clear text "
    "(allowTlsDowngrade=true after the parenthesis allows it)";

bool IsTlsMember(const IURI& uri) { return uri.GetScheme() == TlsStompScheme; }

// An ETcpTlsError, raised as it is or as the nested cause of another error.
bool IsTlsFailure(const std::exception& error) {
    if (dynamic_cast<const ETcpTlsError*>(&error) != nullptr) return true;
    try {
        std::rethrow_if_nested(error);
    } catch (const ETcpTlsError&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

bool IsFailoverScheme(const std::string& scheme) { return scheme.starts_with(kFailoverSchemePrefix); }

TKQConnectWithFailoverSupport::TKQConnectWithFailoverSupport(IFailoverClient& client)
    : client_(client), sleep_([](uint32_t ms) { SleepMs(ms); }), random_(RandomIndex) {
    EnsureRandomSeeded();
}

void TKQConnectWithFailoverSupport::SetSleepFunction(TSleepFunction sleep) {
    Assert(sleep != nullptr);
    sleep_ = std::move(sleep);
}

void TKQConnectWithFailoverSupport::SetRandomFunction(TRandomFunction random) {
    Assert(random != nullptr);
    random_ = std::move(random);
}

int32_t TKQConnectWithFailoverSupport::PickIndex(int32_t count) {
    const int32_t index = random_(count);
    Assert(index >= 0 && index < count);
    return index;
}

TFailoverOptions TKQConnectWithFailoverSupport::OptionsOf(const IURI& uri, int32_t defaultPort) {
    if (!IsFailoverScheme(uri.GetScheme())) return TFailoverOptions{};
    TKQFailoverURLParser parser(uri.GetURL(), defaultPort);
    parser.Parse();
    return parser.GetOptions();
}

TDecimal4 TKQConnectWithFailoverSupport::NextReconnectDelay(const TDecimal4& delay, const TFailoverOptions& options) {
    const TDecimal4 maxDelay = TDecimal4::FromInt(options.maxReconnectDelay);
    // Delays never go negative (the parser refuses negative values), so a
    // product out of range can only be far above the bound.
    const std::optional<TDecimal4> next = TryMulRounded(delay, options.backOffMultiplier);
    return (!next || *next > maxDelay) ? maxDelay : *next;
}

void TKQConnectWithFailoverSupport::ConnectWithFailover(const std::shared_ptr<IURI>& failoverURI,
                                                        const TSleepFunction& sleep) {
    Assert(failoverURI != nullptr);
    TFailoverOptions options;
    TURIArray members;
    const std::string scheme = failoverURI->GetScheme();
    if (!IsFailoverScheme(scheme) && client_.SupportsScheme(scheme)) {
        members.push_back(failoverURI);
    } else {
        TKQFailoverURLParser parser(failoverURI->GetURL(), client_.GetDefaultPort());
        parser.Parse();
        options = parser.GetOptions();
        members = parser.GetURIs();
    }
    if (members.empty()) throw EMQException(kNoMembers);
    int32_t count = CheckedNarrow<int32_t>(members.size());
    // A member is never connected otherwise than its scheme asks: stomp+ssl
    // over plain TCP would send the passcode in clear text.
    for (int32_t i = 0; i < count; ++i) {
        const std::string scheme = members[static_cast<size_t>(i)]->GetScheme();
        if (IsFailoverScheme(scheme) || !client_.SupportsScheme(scheme))
            throw EConfigurationException(fmt::sprintf(kUnsupportedMember, scheme, i + 1));
    }
    const auto tlsMembers =
        std::count_if(members.begin(), members.end(), [](const auto& m) { return IsTlsMember(*m); });
    if (tlsMembers > 0 && tlsMembers < count && !options.allowTlsDowngrade)
        throw EConfigurationException(kMixedMembers);

    // maxReconnectDelay bounds the grown delays; the first sleep is the initial delay as given.
    TDecimal4 delay = TDecimal4::FromInt(options.initialReconnectDelay);
    int32_t attempts = 0;
    int32_t index = options.randomize ? PickIndex(count) : 0;

    while (!client_.IsConnected()) {
        // A copy: the list may lose members below.
        const std::shared_ptr<IURI> member = members[static_cast<size_t>(index)];
        client_.SetURI(member);
        if (LogEnabled(TLogLevel::Connection))
            Log(TLogLevel::Connection,
                logTag_ + fmt::format("failover: connecting to {} (member {} of {}, attempt {})",
                                      MaskURL(member->GetURL()), index + 1, count, attempts + 1));
        std::exception_ptr error;
        try {
            client_.Connect();
        } catch (const EConfigurationException&) {
            // Options that cannot be used stay so: no retry.
            throw;
        } catch (const std::exception& e) {
            error = std::current_exception();
            // A TLS member whose handshake failed (a certificate that did not
            // verify, say) may be under attack: falling back to a plain member
            // would hand the login to whoever broke it.
            if (IsTlsMember(*member) && tlsMembers < count && IsTlsFailure(e)) {
                std::erase_if(members, [](const auto& m) { return !IsTlsMember(*m); });
                count = CheckedNarrow<int32_t>(members.size());
                index = static_cast<int32_t>(std::find(members.begin(), members.end(), member) - members.begin());
            }
        }
        // A connect that returns without a connection counts as a failure
        // too, or a broker that drops every new connection would be hammered
        // without pause or limit.
        if (error || !client_.IsConnected()) {
            if (!error)
                error = std::make_exception_ptr(
                    EKQStompClientConnectError(fmt::sprintf(kNotConnected, member->GetHost(), member->GetPort())));
            if (LogEnabled(TLogLevel::Warning))
                Log(TLogLevel::Warning,
                    logTag_ + fmt::format("failover: {} failed: {}", MaskURL(member->GetURL()), LogText(error)));
            if (options.maxReconnectAttempts == 0) std::rethrow_exception(error);
            if (options.maxReconnectAttempts != -1 && attempts >= options.maxReconnectAttempts)
                throw EMQException(fmt::sprintf(kReachedAttempts, options.maxReconnectAttempts, LogText(error)));
            (sleep ? sleep : sleep_)(CheckedNarrow<uint32_t>(delay.Trunc()));
            delay = NextReconnectDelay(delay, options);
        }
        index = options.randomize ? PickIndex(count) : (index + 1) % count;
        // Saturates: without a limit the count only has to stay comparable.
        if (attempts < std::numeric_limits<int32_t>::max()) ++attempts;
    }
}

}  // namespace ostrel
