#pragma once
// Running bench_raw_ceiling within another benchmark's run, so that its
// figures are read against the broker's ceiling measured at the same time.
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/support/Options.h"

namespace ostrel::bench {

// The ceiling's command line apart from the job and the destination.
struct TCeilingRun {
    std::string Path;
    int64_t Port = 0;
    int64_t Count = 0;
    int64_t Size = 0;
    int64_t Prefetch = 100;
    int64_t TimeoutSeconds = 120;
};

// The ceiling at path, run with the options' port, count, size, prefetch and time-out.
TCeilingRun CeilingRun(std::string path, const TRunOptions& o);

// Runs one job of the ceiling without a shell and returns the number its JSON
// line gives for field; raises when it fails or prints no such number.
double RunCeiling(const TCeilingRun& run, const std::string& job, const std::string& destination,
                  std::string_view field = "msgs_per_s");

// The ceiling program for a --ceiling option: "" is bench_raw_ceiling beside
// this program's folder, "none" is no ceiling (""), anything else a path.
// Raises when there is no program to run at that path.
std::string FindCeiling(const std::string& option);

}  // namespace ostrel::bench
