#pragma once
// What the end-to-end benchmarks need to reach the private RabbitMQ node on
// this machine: its password setting, URLs, fresh queue names, message bodies
// and the loopback check. Free of the library, so that the raw-socket ceiling
// can use it too.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::bench {

inline constexpr const char* kLoopbackHost = "127.0.0.1";
inline constexpr std::string_view kQueuePrefix = "/queue/";

// The node's password: OSTREL_DEFAULT_PASSWORD, or the default that
// scripts/rabbitmq gives the node. Never taken from the command line.
std::string Passcode();

// stomp://HOST:PORT, an IPv6 host in brackets; with a receipt time-out, the
// URL option send.receipt.timeout in milliseconds.
std::string StompURL(const std::string& host, int64_t port);
std::string StompURL(const std::string& host, int64_t port, int64_t receiptTimeoutMs);

// prefix-<32 hex digits>, new on every call.
std::string UniqueName(const std::string& prefix);
// /queue/ and a UniqueName.
std::string FreshQueue(const std::string& prefix);

// Printable text of the given size, the same for every client.
std::string MakeBody(size_t size);

bool IsLoopbackAddress(const sockaddr* address);
// True when the host resolves, and only to loopback addresses.
bool IsLoopbackHost(const std::string& host);

}  // namespace ostrel::bench
