#include "bench/support/Ceiling.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace ostrel::bench {

namespace {
// The program's output, without a shell; raises unless it exits 0.
std::string RunProgram(const std::vector<std::string>& args, const std::string& what) {
    const std::string& path = args.at(0);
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
    return text;
}
}  // namespace

TCeilingRun CeilingRun(std::string path, const TRunOptions& o) {
    return {std::move(path), o.Port, o.Count, o.Size, o.Prefetch, o.TimeoutSeconds};
}

double RunCeiling(const TCeilingRun& run, const std::string& job, const std::string& destination,
                  std::string_view field) {
    const std::string text =
        RunProgram({run.Path, job, "--port", std::to_string(run.Port), "--destination", destination, "--count",
                    std::to_string(run.Count), "--size", std::to_string(run.Size), "--prefetch",
                    std::to_string(run.Prefetch), "--timeout", std::to_string(run.TimeoutSeconds)},
                   "the ceiling's " + job);
    const std::string key = "\"" + std::string(field) + "\": ";
    const size_t at = text.find(key);
    if (at == std::string::npos) throw std::runtime_error("the ceiling printed no " + std::string(field) + ": " + text);
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

std::string FindCeiling(const std::string& option) {
    if (option == "none") return {};
    std::string path = option;
    if (path.empty()) {
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        path = (self.parent_path().parent_path() / "ceiling" / "bench_raw_ceiling").string();
    }
    if (::access(path.c_str(), X_OK) != 0)
        throw std::runtime_error("no ceiling program at " + path + " (--ceiling none to skip it)");
    return path;
}

}  // namespace ostrel::bench
