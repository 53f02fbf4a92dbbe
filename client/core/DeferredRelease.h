#pragma once
// Running a release later, on a worker thread of its own.
//
// An object that owns a thread cannot be destroyed on that thread while the
// thread is still in the middle of a step that uses the object: the owner's
// destructor would wait for itself, or free what the step still reads. Such
// an owner's final release comes here instead (TKQCallbackGuard::Release);
// the worker runs it once the calling step is free to finish. Releases run
// one at a time, in order.
//
// Thread-safe. The worker starts on first use; at process exit whatever is
// still queued runs before exit goes on, and the worker keeps running
// releases handed over while the process ends.
#include <functional>

namespace ostrel {

void DeferRelease(std::function<void()> release);

// Waits until every release queued before the call has run; on the main
// thread, calls handed to it are served meanwhile. Not to be called from
// inside a release.
void WaitForDeferredReleases();

}  // namespace ostrel
