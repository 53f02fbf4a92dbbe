#pragma once
// Handing calls to the main thread and waiting for them.
//
// Other threads queue calls with Synchronize and block until the main thread
// has run them; the main thread runs what is pending in CheckSynchronize, or
// while it waits for something in WaitServingMainThread, so that waiting for
// a thread that is itself inside Synchronize can never deadlock.
//
// A GUI program installs a wake-up hook that makes its event loop call
// CheckSynchronize; a process with such a hook counts as a GUI program.
//
// The main thread is the thread that first used this facility, which is the
// thread running static initialisation; SetMainThread changes it.
// All functions are thread-safe.
#include <functional>
#include <thread>

#include <ostrel/core/Export.h>

namespace ostrel {

/// Runs fn on the main thread and waits until it has run; an exception thrown
/// by fn is rethrown here. Called on the main thread, fn runs at once.
OSTREL_EXPORT void Synchronize(const std::function<void()>& fn);

/// Runs every call queued so far, in order. Main thread only.
/// Returns whether anything ran.
OSTREL_EXPORT bool CheckSynchronize();

/// The hook runs on the queuing thread right after each call is queued; it
/// must not block and must not throw. An empty function removes it.
/// Connections made while a hook is installed hand their incoming frames to
/// the main thread, so their message listeners run there.
OSTREL_EXPORT void SetWakeMainThreadHook(std::function<void()> hook);
/// Whether a wake-up hook is installed.
OSTREL_EXPORT bool IsGuiProgram();

/// Whether the calling thread is the main thread.
OSTREL_EXPORT bool IsMainThread();
/// Makes the given thread (the caller by default) the main thread.
OSTREL_EXPORT void SetMainThread(std::thread::id id = std::this_thread::get_id());

/// Waits until done() returns true. On the main thread, pending calls are run
/// meanwhile. done() is called with an internal lock held: it must be cheap
/// and must not call into this facility. Whoever changes what done() reads
/// calls NotifyMainThreadWaiters afterwards.
OSTREL_EXPORT void WaitServingMainThread(const std::function<bool()>& done);
/// Wakes the threads in WaitServingMainThread to check their condition again.
OSTREL_EXPORT void NotifyMainThreadWaiters();

/// A descriptor that polls readable while calls are queued for the main
/// thread (an eventfd), so that a main thread blocked in poll() on a socket
/// can poll it too and serve hand-overs. CheckSynchronize clears it; -1 when
/// the system could not make one.
OSTREL_EXPORT int MainThreadWakeDescriptor();

}  // namespace ostrel
