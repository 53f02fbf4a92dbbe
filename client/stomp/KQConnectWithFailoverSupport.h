#pragma once
// The failover loop: tries the members of a failover URL one after another (or
// at random) until one accepts, sleeping with an exponential back-off between
// attempts, and gives up after the configured number of retries.
//
// Runs on the caller's thread and blocks it while sleeping; takes no lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <ostrel/stomp/KQFailoverSupport.h>
#include <ostrel/wire/KQURI.h>

namespace ostrel {

// What the loop needs from the STOMP client that owns it.
class IFailoverClient {
public:
    virtual ~IFailoverClient() = default;
    virtual int32_t GetDefaultPort() const = 0;
    virtual bool IsConnected() = 0;
    // Makes uri the current broker URI: user, password and options included.
    virtual void SetURI(const std::shared_ptr<IURI>& uri) = 0;
    // Connects to the current broker URI; raises when that fails.
    virtual void Connect() = 0;
    // Whether a member with this scheme can be connected as its scheme asks.
    virtual bool SupportsScheme(const std::string& scheme) const = 0;
};

class TKQConnectWithFailoverSupport {
public:
    using TSleepFunction = std::function<void(uint32_t ms)>;
    // Returns a uniformly distributed index in 0 .. count - 1.
    using TRandomFunction = std::function<int32_t(int32_t count)>;

    // client must outlive this object (it is the owner).
    explicit TKQConnectWithFailoverSupport(IFailoverClient& client);

    // Returns once the client is connected, or raises: the connect error
    // itself when no retry is allowed, EMQException when the retries are used
    // up (naming the last failure), the URL names no broker or an option is
    // unknown, EConfigurationException before any attempt when a member's
    // scheme is not supported (stomp+ssl with a plain TCP adapter, say) or
    // the list mixes stomp+ssl and plain members without allowTlsDowngrade,
    // and at once, never retried, when a member's options cannot be used.
    // Once a stomp+ssl member's TLS failed (ETcpTlsError), the plain members
    // are left out for the rest of the call.
    // A broker URL of a scheme the client connects counts as a list of one
    // member with the default options. sleep, when given, replaces the
    // loop's own for this call (a recovery that must stop early makes its
    // sleep raise).
    void ConnectWithFailover(const std::shared_ptr<IURI>& failoverURI, const TSleepFunction& sleep = nullptr);
    // The options of a failover URL (the defaults for any other URL).
    static TFailoverOptions OptionsOf(const IURI& uri, int32_t defaultPort);
    // The sleep after one of delay ms: delay times backOffMultiplier, at most
    // maxReconnectDelay.
    static TDecimal4 NextReconnectDelay(const TDecimal4& delay, const TFailoverOptions& options);

    // For tests and embedding: replace how the loop sleeps and picks members.
    void SetSleepFunction(TSleepFunction sleep);
    void SetRandomFunction(TRandomFunction random);
    // What begins the loop's log records: the client's connection tag.
    void SetLogTag(std::string tag) { logTag_ = std::move(tag); }

private:
    int32_t PickIndex(int32_t count);

    IFailoverClient& client_;
    TSleepFunction sleep_;
    TRandomFunction random_;
    std::string logTag_;
};

// True for the scheme of a failover URL, "failover:(stomp..." (case-sensitive).
bool IsFailoverScheme(const std::string& scheme);

}  // namespace ostrel
