#include <ostrel/core/CallbackGuard.h>

namespace ostrel {

namespace {
// How deep the current thread is inside callbacks.
thread_local int tCallbackDepth = 0;
}  // namespace

TKQCallbackGuard::TScope::TScope() noexcept { ++tCallbackDepth; }

TKQCallbackGuard::TScope::~TScope() { --tCallbackDepth; }

bool TKQCallbackGuard::InCallback() noexcept { return tCallbackDepth > 0; }

}  // namespace ostrel
