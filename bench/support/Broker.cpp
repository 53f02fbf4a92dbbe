#include "bench/support/Broker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace ostrel::bench {

namespace {
const char* const kPasswordVariable = "OSTREL_DEFAULT_PASSWORD";
const char* const kNodeDefaultPassword = "lapis";
}  // namespace

// The library's DefaultPassword reads the same setting; the ceiling does not
// link the library.
std::string Passcode() {
    const char* value = std::getenv(kPasswordVariable);
    return value != nullptr && *value != '\0' ? value : kNodeDefaultPassword;
}

std::string StompURL(const std::string& host, int64_t port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "stomp://" + shown + ":" + std::to_string(port);
}

std::string StompURL(const std::string& host, int64_t port, int64_t receiptTimeoutMs) {
    return StompURL(host, port) + "?send.receipt.timeout=" + std::to_string(receiptTimeoutMs);
}

std::string UniqueName(const std::string& prefix) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return prefix + "-" + hex;
}

std::string FreshQueue(const std::string& prefix) { return std::string(kQueuePrefix) + UniqueName(prefix); }

std::string MakeBody(size_t size) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

bool IsLoopbackAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

bool IsLoopbackHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next)
        loopback = loopback && IsLoopbackAddress(ai->ai_addr);
    freeaddrinfo(found);
    return loopback;
}

}  // namespace ostrel::bench
