#include "bench/support/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace ostrel::bench {

TCommandLine::TCommandLine(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

void TCommandLine::Job(std::string& target, std::vector<std::string> jobs, bool required) {
    job_ = &target;
    jobs_ = std::move(jobs);
    jobRequired_ = required;
}

void TCommandLine::Text(const std::string& name, std::string& target, bool required) {
    options_.push_back({name, true, required, false, [&target](const std::string& value) { target = value; }});
}

void TCommandLine::Flag(const std::string& name, bool& target, bool valueWhenGiven) {
    options_.push_back(
        {name, false, false, false, [&target, valueWhenGiven](const std::string&) { target = valueWhenGiven; }});
}

void TCommandLine::AddNumber(const std::string& name, int64_t min, int64_t max, bool required,
                             std::function<void(int64_t)> set) {
    options_.push_back({name, true, required, false, [this, name, min, max, set](const std::string& text) {
                            int64_t value = 0;
                            const char* end = text.data() + text.size();
                            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
                            if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max)
                                Fail(name + " needs a whole number from " + std::to_string(min) + " to " +
                                     std::to_string(max));
                            set(value);
                        }});
}

void TCommandLine::Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (job_ && std::find(jobs_.begin(), jobs_.end(), word) != jobs_.end()) {
            if (!job_->empty()) Fail("more than one job given");
            *job_ = word;
            continue;
        }
        const auto option =
            std::find_if(options_.begin(), options_.end(), [&](const TOption& o) { return o.Name == word; });
        if (option == options_.end()) Fail("unknown option '" + word + "'");
        if (option->TakesValue && i + 1 >= argc) Fail(word + " needs a value");
        option->Set(option->TakesValue ? std::string(argv[++i]) : std::string());
        option->Given = true;
    }
    if (job_ && jobRequired_ && job_->empty()) Fail("no job given");
    for (const TOption& option : options_)
        if (option.Required && !option.Given) Fail(option.Name + " is required");
}

void TCommandLine::Fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\nusage: %s\n", program_.c_str(), why.c_str(), usage_.c_str());
    std::exit(2);
}

int RunReportingFailure(const std::string& who, const std::function<void()>& run) {
    try {
        run();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", who.c_str(), e.what());
        return 1;
    }
}

}  // namespace ostrel::bench
