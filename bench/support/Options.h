#pragma once
// The command lines the benchmark programs have in common, on TCommandLine.
#include <cstdint>
#include <string>

#include "bench/support/Broker.h"
#include "bench/support/CommandLine.h"

namespace ostrel::bench {

// A client of bench/compare.py (bench/README.md, "Adding a client"):
//   CLIENT publish|consume --port P --destination /queue/NAME --count N --size B
//          [--host H] [--login NAME] [--stream] [--persistent] [--receipts]
//          [--prefetch P] [--timeout SECONDS] [--window W] [--activemq]
// --window W (with --receipts): up to W sends await their receipts at once
// instead of one; 0, the default, waits for each. --activemq: the broker is
// ActiveMQ, which bounds a subscription's prefetch by "activemq.prefetchSize"
// (RabbitMQ's "prefetch-count" is ignored there).
// The latency jobs (bench/README.md, "Round-trip latency"), one message in flight:
//   CLIENT ping|rpc --port P --destination /queue/NAME --count N --size B [--warmup W]
// ping: one connection sends to the queue it consumes and waits for each
// message; rpc: a requester and a service on two connections, the request
// through the queue, the reply through the requester's temporary queue.
// W round trips (default 1000) go before the N measured ones.
struct TClientOptions {
    std::string Job;
    std::string Host = kLoopbackHost;
    int64_t Port = 0;
    std::string Destination;
    std::string Login = "guest";
    int64_t Count = 0;
    int64_t Size = -1;
    int64_t Prefetch = 100;
    int64_t TimeoutSeconds = 120;
    bool Stream = false;
    bool Persistent = false;
    bool Receipts = false;
    int64_t Window = 0;
    bool ActiveMQ = false;
    int64_t Warmup = 1000;
};
// The job, --port, --count and --size are required; bodies up to maxSize octets.
void DeclareClientOptions(TCommandLine& line, TClientOptions& o, int64_t maxSize);
// The SUBSCRIBE header that bounds the prefetch on the client's broker.
inline const char* PrefetchHeader(const TClientOptions& o) {
    return o.ActiveMQ ? "activemq.prefetchSize" : "prefetch-count";
}

// A measured run of N messages against the node:
//   --port P [--count N] [--size B] [--prefetch P] [--timeout SECONDS] [--ceiling PATH]
struct TRunOptions {
    int64_t Port = 0;
    int64_t Count = 10000;
    int64_t Size = 20;
    int64_t Prefetch = 100;
    int64_t TimeoutSeconds = 120;
    std::string Ceiling;
};
void DeclareRunOptions(TCommandLine& line, TRunOptions& o, int64_t maxCount);

// A run repeated next to the ceiling's (bench_messages, bench_stomp_client):
//   PROGRAM --port P [--count N] [--size B] [--repeats R] [--prefetch P]
//           [--timeout SECONDS] [--ceiling PATH|none]
// with --ceiling as FindCeiling takes it.
struct TRepeatedRunOptions : TRunOptions {
    int64_t Repeats = 3;
};
TRepeatedRunOptions ParseRepeatedRunOptions(const std::string& program, int argc, char** argv);

}  // namespace ostrel::bench
