#pragma once
// The one JSON line a benchmark program prints as its result, fields in the
// order added: {"client": "raw", "n": 10000, "seconds": 0.698000}.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/Options.h"
#include "bench/support/Timing.h"

namespace ostrel::bench {

class TJsonLine {
public:
    TJsonLine& Text(std::string_view key, std::string_view value);
    TJsonLine& Int(std::string_view key, int64_t value);
    TJsonLine& Bool(std::string_view key, bool value);
    // value with that many digits after the point.
    TJsonLine& Fixed(std::string_view key, double value, int decimals);
    TJsonLine& Ints(std::string_view key, const std::vector<int64_t>& values);

    std::string Line() const;
    // The line and a line break on stdout, flushed.
    void Print() const;

private:
    TJsonLine& Raw(std::string_view key, std::string_view value);

    std::string text_ = "{";
};

// The line every client of bench/compare.py prints for its job: client, job,
// n, size, persistent, receipts, prefetch, seconds, msgs_per_s and cpu_seconds
// (the process's user and system time over the timed span).
void PrintJobResult(std::string_view client, const TClientOptions& o, const TJobTime& time);

// The line of a latency job (ping, rpc): the job's line, with msgs_per_s
// the round trips per second, then the warm-up and the round trips' median,
// p99, p99.9, mean and largest in microseconds.
void PrintLatencyResult(std::string_view client, const TClientOptions& o, double seconds, TLatencies& latencies);

// A run's line up to its figures: client, n, size and prefetch.
TJsonLine RunResult(std::string_view client, const TRunOptions& o);

}  // namespace ostrel::bench
