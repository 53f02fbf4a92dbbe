#include <ostrel/core/Settings.h>

#include <cstdlib>

namespace ostrel {

namespace {
const char* const kDefaultPasswordVariable = "OSTREL_DEFAULT_PASSWORD";
const char* const kDefaultPasswordFallback = "lapis";
}  // namespace

std::string DefaultPassword() {
    // Read on every call, not cached: the next factory or dialog sees a
    // changed environment.
    const char* value = std::getenv(kDefaultPasswordVariable);
    return value && *value ? std::string(value) : std::string(kDefaultPasswordFallback);
}

}  // namespace ostrel
