#pragma once
// The command line of a benchmark program: options bound to the variables
// that hold their defaults, an optional job word that may stand anywhere, and
// one way to refuse a mistake (the reason and the usage on stderr, exit code 2).
// Also the one way a program reports a failed run (exit code 1).
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace ostrel::bench {

class TCommandLine {
public:
    // usage: the text after "usage: ", starting with the program's name.
    TCommandLine(std::string program, std::string usage);

    // One of jobs, given anywhere on the line, at most once.
    void Job(std::string& target, std::vector<std::string> jobs, bool required = true);
    void Text(const std::string& name, std::string& target, bool required = false);
    // An option without a value: sets target.
    void Flag(const std::string& name, bool& target, bool valueWhenGiven = true);
    // A whole decimal number from min to max.
    template <typename T>
    void Number(const std::string& name, T& target, int64_t min, int64_t max, bool required = false) {
        static_assert(std::is_arithmetic_v<T>);
        AddNumber(name, min, max, required, [&target](int64_t value) { target = static_cast<T>(value); });
    }

    // Reads the line; exits through Fail on the first mistake, then on a
    // missing job or required option, in the order they were declared.
    void Parse(int argc, char** argv);
    [[noreturn]] void Fail(const std::string& why) const;

private:
    struct TOption {
        std::string Name;
        bool TakesValue = true;
        bool Required = false;
        bool Given = false;
        std::function<void(const std::string&)> Set;
    };
    void AddNumber(const std::string& name, int64_t min, int64_t max, bool required, std::function<void(int64_t)> set);

    std::string program_;
    std::string usage_;
    std::string* job_ = nullptr;
    std::vector<std::string> jobs_;
    bool jobRequired_ = false;
    std::vector<TOption> options_;
};

// Runs a program's measurement: an exception becomes "who: what" on stderr and
// exit code 1, else 0.
int RunReportingFailure(const std::string& who, const std::function<void()>& run);

}  // namespace ostrel::bench
