#pragma once
// TKQCallbackGuard: the one guard for an object that is called back from a
// step it does not control: a receive thread reading into its adapter, the
// adapter handing frames to its STOMP client, a dispatch running a listener
// that may drop the last reference to its connection. It has two sides.
//
// End, in the destructor: before its parts go, an object ends the source of
// the callbacks into it (stop it, wait for it, free it). Each class of such
// an object names this EndCallbacks and calls it first in its destructor, and
// so do the classes derived from it whose parts the callbacks reach: base
// destructors run after the derived parts are gone, so the most-derived one
// must have ended the source already. The first call does the work, later
// ones find nothing left.
//
// Release, off the callback: a callback runs inside a TScope, and an object
// whose last reference may go inside one is owned through TDeleter. Released
// inside a scope, it is deleted on the release worker (DeferRelease) instead
// of under the step that called back, which may still use its parts; that
// delete then ends the step's thread (End) and waits for it.
//
// Thread-safe: the scope depth is the calling thread's own.
#include <ostrel/core/DeferredRelease.h>

namespace ostrel {

class TKQCallbackGuard {
public:
    TKQCallbackGuard() = delete;

    // Marks the calling thread as running a callback for as long as it lives.
    class TScope {
    public:
        TScope() noexcept;
        ~TScope();
        TScope(const TScope&) = delete;
        TScope& operator=(const TScope&) = delete;
    };

    // Whether the calling thread is inside a TScope.
    static bool InCallback() noexcept;

    // Deletes the object now, or on the release worker inside a callback.
    template <typename T>
    static void Release(T* object) noexcept {
        if (InCallback()) {
            DeferRelease([object] { delete object; });
            return;
        }
        delete object;
    }

    // The deleter of a shared_ptr whose last reference may go inside a callback.
    struct TDeleter {
        template <typename T>
        void operator()(T* object) const noexcept {
            Release(object);
        }
    };

    // Ends a source of callbacks, once: stop ends it and waits for it (what
    // it raises is dropped: a destructor only needs it ended), then the
    // pointer is reset. An empty pointer is left alone.
    template <typename TPtr, typename TStop>
    static void End(TPtr& source, TStop&& stop) noexcept {
        if (!source) return;
        try {
            stop(*source);
        } catch (...) {
        }
        source.reset();
    }

    // Ends a source whose own destructor ends its callbacks (an adapter ends
    // its receive thread), by dropping it. Reset empties the pointer first.
    template <typename TPtr>
    static void End(TPtr& source) noexcept {
        source.reset();
    }
};

}  // namespace ostrel
