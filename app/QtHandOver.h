#pragma once
// Lets the client library hand calls to the window's thread: while an object
// of this class lives, the library's wake-up hook posts an event that makes
// Qt's event loop run ostrel::CheckSynchronize, so message listeners run on
// the GUI thread. Make one on the GUI thread, after the QApplication and
// before the first connection (adapters choose their dispatch thread when
// they are made); destroy it before the QApplication.
#include <memory>

namespace tallivar {

class TQtHandOver {
public:
    TQtHandOver();
    ~TQtHandOver();
    TQtHandOver(const TQtHandOver&) = delete;
    TQtHandOver& operator=(const TQtHandOver&) = delete;

    struct TTarget;

private:
    std::shared_ptr<TTarget> target_;
};

}  // namespace tallivar
