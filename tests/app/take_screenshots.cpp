// Takes the window's screenshots for docs/screenshots: run under Xvfb
// (xvfb-run -a) with the output directory as its argument, and optionally a
// RabbitMQ node's URL and guest's password for the shots of a catch-up and of
// the error history. Drives the real window and grabs it as it paints itself.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUuid>

#include <chrono>
#include <cstdio>

#include "app/ConnCfgFrm.h"
#include "app/MainFrm.h"
#include "app/QtHandOver.h"
#include "tests/support/StreamTraffic.h"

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
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [URL PASSWORD]\n", argv[0]);
        return 2;
    }
    tallivar::TQtHandOver handOver;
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
    if (argc == 2) return ok ? 0 : 1;

    // A catch-up of 200,000 events on the node, and the errors of a few tries.
    const std::string url = argv[2], password = argv[3];
    const std::string stream = "catch-up-" + QUuid::createUuid().toString(QUuid::Id128).left(8).toStdString();
    std::vector<std::string> events;
    for (int i = 0; i < 200000; ++i)
        events.push_back(i % 3 == 2 ? "type=withdraw;amount=600" : i % 3 ? "type=withdraw;amount=80" : "type=deposit;amount=200");
    ostrel::TKQConnectionFactory factory("guest", password, url);
    ostrel::testing::PublishToStream(factory, stream, events);
    Click(form, "ButtonConnect");  // disconnects the in-memory broker
    form.resize(900, 640);
    form.findChild<QCheckBox*>(QStringLiteral("CheckFake"))->setChecked(false);
    form.findChild<QLineEdit*>(QStringLiteral("EditStream"))->setText(QString::fromStdString(stream));
    std::string userPassword = password;
    form.SetRealBrokerChooser([&url, &userPassword](std::string& brokerURL) {
        brokerURL = url;
        return std::make_shared<TOstrelEventBroker>(CreateFactory({url, "guest", userPassword}));
    });
    Click(form, "ButtonConnect");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (form.GetView(TMainForm::AnalyticsView).GetPosition() < 40000 && std::chrono::steady_clock::now() < deadline)
        QTest::qWait(20);
    QTest::qWait(1100);  // a rate measured over a second
    ok &= Grab(form, out.filePath("tallivar-catch-up.png"));
    Click(form, "ButtonConnect");
    for (const char* name : {"amq.test", "a%2Fb"}) {
        form.findChild<QLineEdit*>(QStringLiteral("EditStream"))->setText(QString::fromLatin1(name));
        Click(form, "ButtonConnect");
    }
    form.findChild<QLineEdit*>(QStringLiteral("EditStream"))->setText(QString::fromStdString(stream));
    userPassword = "wrong";
    Click(form, "ButtonConnect");
    form.ShowErrorHistory();
    auto* history = form.findChild<QDialog*>(QStringLiteral("ErrorHistory"));
    ok &= history && Grab(*history, out.filePath("tallivar-error-history.png"));
    return ok ? 0 : 1;
}
