#include "app/QtHandOver.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include <ostrel/core/MainThread.h>

namespace tallivar {

namespace {

const QEvent::Type kRunPendingCalls = static_cast<QEvent::Type>(QEvent::User + 0x151);

class TPendingCallsRunner final : public QObject {
public:
    explicit TPendingCallsRunner(std::atomic<bool>& posted) : posted_(posted) {}

    bool event(QEvent* event) override {
        if (event->type() != kRunPendingCalls) return QObject::event(event);
        // Cleared first: a call queued from now on posts again.
        posted_.store(false);
        try {
            ostrel::CheckSynchronize();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        return true;
    }

private:
    std::atomic<bool>& posted_;
};

}  // namespace

// Shared with the hook, which a queuing thread may still be running after the
// hand-over is gone: the runner is reached only under the lock.
struct TQtHandOver::TTarget {
    std::mutex Mutex;
    TPendingCallsRunner* Runner = nullptr;
    std::atomic<bool> Posted{false};
};

TQtHandOver::TQtHandOver() : target_(std::make_shared<TTarget>()) {
    target_->Runner = new TPendingCallsRunner(target_->Posted);
    ostrel::SetMainThread();
    ostrel::SetWakeMainThreadHook([target = target_] {
        // One event in flight is enough: it runs every call queued until then.
        if (target->Posted.exchange(true)) return;
        std::lock_guard lock(target->Mutex);
        if (target->Runner != nullptr)
            QCoreApplication::postEvent(target->Runner, new QEvent(kRunPendingCalls), Qt::HighEventPriority);
    });
}

TQtHandOver::~TQtHandOver() {
    ostrel::SetWakeMainThreadHook({});
    TPendingCallsRunner* runner = nullptr;
    {
        std::lock_guard lock(target_->Mutex);
        runner = std::exchange(target_->Runner, nullptr);
    }
    // Calls still queued run here rather than wait for an event loop that is ending.
    ostrel::CheckSynchronize();
    delete runner;
}

}  // namespace tallivar
