#pragma once
// Sets (or, with nullptr, removes) an environment variable for the life of
// the object and puts back what was there before.
#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::testing {

class TScopedEnv {
public:
    TScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        Set(value);
    }
    ~TScopedEnv() { Set(saved_ ? saved_->c_str() : nullptr); }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

    void Set(const char* value) const {
        if (value)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace ostrel::testing
