#pragma once
// Shared by the end-to-end benchmarks: running bench_raw_ceiling in the same
// run, finding it beside the calling program, and the median of the repeats.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::bench {

// Runs the ceiling program (args[0], job args[1], then its options) without a
// shell and returns the msgs_per_s of its JSON line.
inline double RunCeilingProgram(const std::vector<std::string>& args) {
    const std::string& path = args.at(0);
    const std::string& job = args.at(1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the ceiling's " + job + " failed");
    const std::string key = "\"msgs_per_s\": ";
    const size_t at = text.find(key);
    if (at == std::string::npos) throw std::runtime_error("the ceiling printed no rate: " + text);
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

inline std::string DefaultCeilingPath() {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "ceiling" / "bench_raw_ceiling").string();
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}


}  // namespace ostrel::bench
