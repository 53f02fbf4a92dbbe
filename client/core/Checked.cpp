#include <ostrel/core/Checked.h>

namespace ostrel {

namespace {
const char* const kIntOverflow = "Integer overflow";
const char* const kRangeError = "Range check error";
}  // namespace

void RaiseIntOverflow() { throw EIntOverflow(kIntOverflow); }
void RaiseRangeError() { throw ERangeError(kRangeError); }

}  // namespace ostrel
