#pragma once
// This process's memory as the system counts it, for tests and benchmarks
// that bound what a hostile peer can make the library hold.
#include <cstdint>
#include <fstream>
#include <string>

namespace ostrel::testing {

// A field of /proc/self/status in octets (VmRSS, VmHWM); -1 when absent.
inline int64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// VmHWM starts again from the current resident size.
inline void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ostrel::testing
