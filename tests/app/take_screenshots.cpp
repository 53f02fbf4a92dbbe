// Takes the window's screenshots for docs/screenshots: run under Xvfb
// (xvfb-run -a) with the output directory as its argument. Drives the real
// window with the in-memory broker and grabs it as it paints itself.
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cstdio>

#include "app/MainFrm.h"

using namespace tallivar;

namespace {

void Click(QWidget& form, const char* name) {
    QTest::mouseClick(form.findChild<QPushButton*>(QString::fromLatin1(name)), Qt::LeftButton);
    QTest::qWait(5);
}

bool Grab(QWidget& window, const QString& path) {
    QTest::qWait(300);
    // The window as it paints itself at its current size.
    const QPixmap shot = window.grab();
    const bool saved = shot.save(path);
    std::printf("%s %dx%d %s\n", qPrintable(path), shot.width(), shot.height(), saved ? "saved" : "FAILED");
    return saved;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    TMainForm form;
    form.SetErrorBox([](const QString&) {});
    form.show();
    QTest::qWaitForWindowExposed(&form);
    Click(form, "ButtonConnect");
    for (int i = 0; i < 40; ++i) {
        Click(form, "ButtonDeposit200");
        Click(form, "ButtonWithdraw80");
        if (i % 5 == 0) Click(form, "ButtonWithdraw600");
    }
    Click(form, "ButtonBalancePause");
    Click(form, "ButtonWithdraw600");
    bool ok = true;
    form.resize(1240, 780);
    ok &= Grab(form, out.filePath("tallivar-resized-large.png"));
    form.resize(300, 200);  // stops at the window's minimum size
    ok &= Grab(form, out.filePath("tallivar-resized-minimum.png"));
    return ok ? 0 : 1;
}
