#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <ostrel/core/Export.h>

namespace ostrel {

/// A broker URI, `scheme://user:password@host:port/path?query`, split by a
/// small, lenient parser that never fails. Every part is kept as text; a
/// bracketed IPv6 host is kept without its brackets. The path is never stored.
/// Made by CreateURI (the connection factory does, for its broker URL) and
/// shared by the factory and the connections made from it. Not thread-safe:
/// a URI is filled on one thread and read afterwards.
class OSTREL_EXPORT IURI {
public:
    virtual ~IURI() = default;
    /// The host name or address; an IPv6 address without its brackets.
    virtual std::string GetHost() const = 0;
    /// Whether the host was written in brackets.
    virtual bool IsIPv6() const = 0;
    /// The text after the first "?": the connection options.
    virtual std::string GetQuery() const = 0;
    /// The password of the user information. Never log it.
    virtual std::string GetPassword() const = 0;
    /// Always empty: the path is not kept.
    virtual std::string GetPath() const = 0;
    /// The port as written (not checked), or as set.
    ///@{
    virtual std::string GetPort() const = 0;
    virtual void SetPort(const std::string& port) = 0;
    ///@}
    /// The text before "://", such as "stomp" or "failover:(stomp".
    virtual std::string GetScheme() const = 0;
    virtual std::string GetUser() const = 0;
    /// Replaces every part but the query, which survives a text without one.
    virtual void Parse(const std::string& uri) = 0;
    /// The whole text last given to Parse, user information included: treat it
    /// as secret wherever it may carry a password.
    virtual std::string GetURL() const = 0;
};

/// The library's broker URI (see IURI). Ownership and threads as IURI.
class OSTREL_EXPORT TKQURI : public virtual IURI {
public:
    /// Every part empty.
    TKQURI() = default;
    /// Parses the text when it is not empty.
    explicit TKQURI(const std::string& uri);

    std::string GetHost() const override { return host_; }
    bool IsIPv6() const override { return ipv6_; }
    std::string GetQuery() const override { return query_; }
    std::string GetPassword() const override { return password_; }
    std::string GetPath() const override { return path_; }
    std::string GetPort() const override { return port_; }
    void SetPort(const std::string& port) override { port_ = port; }
    std::string GetScheme() const override { return scheme_; }
    std::string GetUser() const override { return user_; }
    void Parse(const std::string& uri) override;
    std::string GetURL() const override { return url_; }

private:
    std::string scheme_;
    std::string url_;
    std::string port_;
    std::string path_;
    std::string host_;
    bool ipv6_ = false;
    std::string user_;
    std::string password_;
    std::string query_;
};

/// The scheme of a broker URL over TLS.
inline constexpr const char* TlsStompScheme = "stomp+ssl";
/// The port of a `stomp+ssl` URL that names none: RabbitMQ's TLS STOMP port.
inline constexpr int32_t DefaultTlsStompPort = 61614;

/// Parses text into a new URI; an empty port becomes DefaultTlsStompPort for
/// the `stomp+ssl` scheme and the decimal defaultPort for any other.
OSTREL_EXPORT std::shared_ptr<IURI> CreateURI(const std::string& text, int32_t defaultPort);

}  // namespace ostrel
