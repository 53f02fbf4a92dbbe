#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kAssertionFailure = "Assertion failure";
}

void AssertionFailure() { throw EAssertionFailed(kAssertionFailure); }

}  // namespace ostrel
