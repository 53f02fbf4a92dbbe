#include <ostrel/transport/KQCommAdapterIndy.h>

#include <ostrel/transport/KQAdapterRegistry.h>

namespace ostrel {

namespace {
// Registration at start-up, before any other thread exists.
const bool registered = [] {
    RegisterAdapterClass<TKQCommAdapterIndy>(TKQCommAdapterIndy::ClassName());
    return true;
}();
}  // namespace

TKQCommAdapterIndy::~TKQCommAdapterIndy() { EndCallbacks(); }

void EnsureCommAdapterIndyRegistered() { (void)registered; }

}  // namespace ostrel
