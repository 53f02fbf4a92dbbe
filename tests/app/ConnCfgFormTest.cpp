// Drives the connection dialog on the offscreen platform: on its own, through
// ShowConnectionDialog, and as the main window opens it for a real broker.
// The modal loop is driven by a timer that acts on the dialog once it runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>

#include "app/ConnCfgFrm.h"
#include "app/FakeBroker.h"
#include "app/MainFrm.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Settings.h>
#include "tests/support/FormDriver.h"
#include "tests/support/PlatformCaption.h"
#include "tests/support/ScopedEnv.h"

using namespace tallivar;
using namespace ostrel::testing;

namespace {

// Nothing listens there: connecting is refused at once.
const char* const kDeadURL = "stomp://127.0.0.1:1";
const char* const kTransportFailure = "The connection has failed due to a transport problem: ";

TEST(ConnCfgForm, LayoutAndDefaults) {
    ostrel::testing::TScopedEnv password("OSTREL_DEFAULT_PASSWORD", "t0p-s3cret");
    TConnCfgForm dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    EXPECT_EQ("Connection configuration", dialog.windowTitle().toStdString());
    EXPECT_EQ(QSize(475, 198), dialog.size());
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ("Tahoma", dialog.font().family().toStdString());
    EXPECT_EQ(11, dialog.font().pixelSize());

    EXPECT_EQ("stomp://127.0.0.1", Text(dialog, "EditURL"));
    EXPECT_EQ("guest", Text(dialog, "EditUser"));
    auto* pass = Find<QLineEdit>(dialog, "EditPass");
    EXPECT_EQ("t0p-s3cret", pass->text().toStdString());
    EXPECT_EQ(QLineEdit::Password, pass->echoMode());
    EXPECT_EQ(std::string::npos, pass->displayText().toStdString().find("s3cret"));

    struct Edit {
        const char* label;
        const char* caption;
        const char* edit;
        const char* hint;
    };
    const Edit edits[] = {{"LabelURL", "&Broker URL", "EditURL", "Server"},
                          {"LabelUser", "&User", "EditUser", "User name"},
                          {"LabelPass", "&Password", "EditPass", "Password"}};
    for (const auto& e : edits) {
        SCOPED_TRACE(e.edit);
        auto* label = Find<QLabel>(dialog, e.label);
        auto* edit = Find<QLineEdit>(dialog, e.edit);
        EXPECT_EQ(e.caption, label->text().toStdString());
        EXPECT_EQ(edit, label->buddy());
        EXPECT_EQ(e.hint, edit->placeholderText().toStdString());
        EXPECT_EQ(369, edit->width());
        EXPECT_LT(label->geometry().right(), edit->geometry().left());
        EXPECT_EQ(dialog.width() - 8, edit->geometry().right() + 1);
    }
    EXPECT_LT(Find<QWidget>(dialog, "EditURL")->y(), Find<QWidget>(dialog, "EditUser")->y());
    EXPECT_LT(Find<QWidget>(dialog, "EditUser")->y(), Find<QWidget>(dialog, "EditPass")->y());

    EXPECT_FALSE(Shown(dialog, "LblConnectedWith"));
    EXPECT_FALSE(Shown(dialog, "LblBrokerInfo"));
    EXPECT_EQ("Connected with", Text(dialog, "LblConnectedWith"));
    EXPECT_TRUE(Find<QLabel>(dialog, "LblConnectedWith")->font().bold());
    EXPECT_EQ(Qt::PlainText, Find<QLabel>(dialog, "LblBrokerInfo")->textFormat());

    auto* test = Find<QPushButton>(dialog, "btnTestConnection");
    auto* ok = Find<QPushButton>(dialog, "btnOk");
    auto* cancel = Find<QPushButton>(dialog, "btnCancel");
    EXPECT_EQ("Test connection", test->text().toStdString());
    EXPECT_EQ("Ok", ok->text().toStdString());
    EXPECT_EQ("Cancel", cancel->text().toStdString());
    EXPECT_EQ(QSize(192, 25), test->size());
    EXPECT_EQ(QSize(75, 25), ok->size());
    EXPECT_EQ(QSize(75, 25), cancel->size());
    EXPECT_TRUE(ok->isDefault());
    EXPECT_FALSE(cancel->isDefault());
    // The bottom row: Test connection at the left, Ok then Cancel at the right,
    // all below the result labels.
    EXPECT_EQ(8, test->x());
    EXPECT_EQ(dialog.height() - 8, test->geometry().bottom() + 1);
    EXPECT_EQ(test->y(), ok->y());
    EXPECT_EQ(test->y(), cancel->y());
    EXPECT_LT(ok->geometry().right(), cancel->x());
    EXPECT_EQ(dialog.width() - 8, cancel->geometry().right() + 1);

    // A long error lies between the edits and the buttons and moves nothing.
    const QRect testButton = test->geometry();
    dialog.ShowTestError(std::string(400, 'x') + " " + std::string(400, 'y'));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* info = Find<QWidget>(dialog, "LblBrokerInfo");
    EXPECT_LT(Find<QWidget>(dialog, "EditPass")->geometry().bottom(), Find<QWidget>(dialog, "LblConnectedWith")->y());
    EXPECT_LT(Find<QWidget>(dialog, "LblConnectedWith")->geometry().bottom(), info->y());
    EXPECT_LT(info->geometry().bottom(), test->y());
    EXPECT_EQ(testButton, test->geometry());
    EXPECT_EQ(QSize(475, 198), dialog.size());
}

TEST(ConnCfgForm, TestShowsTheServerTextOrTheErrorAlone) {
    TConnCfgForm dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    SetText(dialog, "EditURL", " stomp://127.0.0.1:61614 ");
    SetText(dialog, "EditUser", " alice");
    SetText(dialog, "EditPass", "pa ss ");

    std::vector<std::string> urls, users, passwords;
    std::function<std::string()> outcome;
    dialog.SetConnectionTester([&](const TConnectionSettings& settings) {
        urls.push_back(settings.BrokerURL);
        users.push_back(settings.UserName);
        passwords.push_back(settings.Password);
        return outcome();
    });

    struct Case {
        const char* name;
        std::function<std::string()> outcome;
        bool connected;
        const char* shown;
        const char* brokerInfo;  // kept from the last success
    };
    const Case cases[] = {
        {"success", [] { return std::string("RabbitMQ/3.10.8"); }, true, "RabbitMQ/3.10.8", "RabbitMQ/3.10.8"},
        {"library error", []() -> std::string { throw ostrel::EKQStompClientConnectError("Connection refused"); },
         false, "Connection refused", "RabbitMQ/3.10.8"},
        {"markup is text", [] { return std::string("<b>Rabbit</b>"); }, true, "<b>Rabbit</b>", "<b>Rabbit</b>"},
        {"foreign exception", []() -> std::string { throw 42; }, false, "Unknown error", "<b>Rabbit</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcome = c.outcome;
        QTest::mouseClick(Find<QPushButton>(dialog, "btnTestConnection"), Qt::LeftButton);
        EXPECT_EQ(c.connected, Shown(dialog, "LblConnectedWith"));
        EXPECT_TRUE(Shown(dialog, "LblBrokerInfo"));
        EXPECT_EQ(c.shown, Text(dialog, "LblBrokerInfo"));
        EXPECT_EQ(c.brokerInfo, dialog.GetBrokerInfo());
        EXPECT_EQ(nullptr, QApplication::overrideCursor());
        EXPECT_TRUE(dialog.isVisible());
    }
    EXPECT_EQ(std::vector<std::string>(4, " stomp://127.0.0.1:61614 "), urls);
    EXPECT_EQ(std::vector<std::string>(4, " alice"), users);
    EXPECT_TRUE(passwords == std::vector<std::string>(4, "pa ss ")) << "the password as typed";
}

TEST(ConnCfgForm, DefaultTestRefusesAnEmptyURLFirst) {
    TConnCfgForm dialog;
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {{"", "BrokerURL not set."},
                          {kDeadURL, kTransportFailure},
                          {"amqp://127.0.0.1", "Unsupported Protocol \"amqp\" !"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SetText(dialog, "EditURL", c.url);
        dialog.btnTestConnectionClick();
        EXPECT_FALSE(Shown(dialog, "LblConnectedWith"));
        EXPECT_EQ(0u, Text(dialog, "LblBrokerInfo").rfind(c.shown, 0)) << Text(dialog, "LblBrokerInfo");
    }
    EXPECT_THROW(DefaultConnectionTester({"", "guest", "x"}), ostrel::EConfigurationException);
}

TEST(ConnCfgForm, OkKeepsTheURLAndCancelDropsItWhileUserAndPasswordAreNeverKept) {
    struct Case {
        const char* name;
        std::function<void(TConnCfgForm&)> close;
        bool accepted;
    };
    const Case cases[] = {
        {"Ok", ClickOk, true},
        {"Enter", [](TConnCfgForm& d) { QTest::keyClick(Find<QLineEdit>(d, "EditUser"), Qt::Key_Return); }, true},
        {"Cancel", ClickCancel, false},
        {"Escape", [](TConnCfgForm& d) { QTest::keyClick(Find<QLineEdit>(d, "EditURL"), Qt::Key_Escape); }, false},
    };
    TDialogDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = "stomp://127.0.0.1:61613";
        driver.Expect([&](TConnCfgForm& dialog) {
            EXPECT_EQ("stomp://127.0.0.1:61613", Text(dialog, "EditURL"));
            // Whatever the previous opening typed is gone.
            EXPECT_EQ("guest", Text(dialog, "EditUser"));
            EXPECT_TRUE(Find<QLineEdit>(dialog, "EditPass")->text().toStdString() == ostrel::DefaultPassword());
            SetText(dialog, "EditURL", "stomp://otherhost ");
            SetText(dialog, "EditUser", "alice");
            SetText(dialog, "EditPass", "typed");
            c.close(dialog);
        });
        const std::optional<TConnectionSettings> settings = ShowConnectionDialog(url);
        EXPECT_EQ(c.accepted, settings.has_value());
        if (c.accepted) {
            EXPECT_EQ("stomp://otherhost ", url);
            EXPECT_EQ("stomp://otherhost ", settings->BrokerURL);
            EXPECT_EQ("alice", settings->UserName);
            EXPECT_TRUE(settings->Password == "typed");
        } else {
            EXPECT_EQ("stomp://127.0.0.1:61613", url);
        }
    }
    EXPECT_EQ(4, driver.opened);
    EXPECT_EQ(0, driver.unexpected);
}

class WindowDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TMainForm>();
        form->SetErrorBox([this](const QString& text) { boxes.push_back(text.toStdString()); });
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        Find<QCheckBox>(*form, "CheckFake")->setChecked(false);
    }
    void ClickConnect() {
        QTest::mouseClick(Find<QPushButton>(*form, "ButtonConnect"), Qt::LeftButton);
        QCoreApplication::sendPostedEvents();
    }

    std::unique_ptr<TMainForm> form;
    std::vector<std::string> boxes;
};

TEST_F(WindowDialogTest, ConnectWithTheBoxUntickedOpensTheDialogEachTime) {
    TDialogDriver driver;
    // Cancel: no broker, no report.
    driver.Expect([&](TConnCfgForm& dialog) {
        // Over the window, the platform gets the dialog's own caption alone.
        EXPECT_EQ("Connection configuration", TPlatformCaption::Of(dialog));
        EXPECT_EQ("stomp://127.0.0.1:61613", Text(dialog, "EditURL"));
        EXPECT_EQ("guest", Text(dialog, "EditUser"));
        EXPECT_TRUE(Find<QLineEdit>(dialog, "EditPass")->text().toStdString() == ostrel::DefaultPassword());
        EXPECT_EQ(QLineEdit::Password, Find<QLineEdit>(dialog, "EditPass")->echoMode());
        EXPECT_EQ(form.get(), dialog.parentWidget());
        const QPoint offset = dialog.geometry().center() - form->geometry().center();
        EXPECT_LE(offset.manhattanLength(), 2) << "centred over the window";
        ClickCancel(dialog);
    });
    ClickConnect();
    EXPECT_FALSE(form->IsConnected());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ("Last error: -", Text(*form, "StatusLastError"));
    EXPECT_EQ("stomp://127.0.0.1:61613", Text(*form, "EditURL"));

    // Ok: the confirmed URL is the window's from now on, even when its
    // broker cannot be reached.
    driver.Expect([&](TConnCfgForm& dialog) {
        EXPECT_EQ("stomp://127.0.0.1:61613", Text(dialog, "EditURL"));
        SetText(dialog, "EditURL", kDeadURL);
        SetText(dialog, "EditUser", "alice");
        ClickOk(dialog);
    });
    ClickConnect();
    EXPECT_FALSE(form->IsConnected());
    const std::string failure = std::string("Connection failed: ") + kTransportFailure;
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].rfind(failure, 0)) << boxes[0];
    EXPECT_EQ(0u, Text(*form, "StatusLastError").rfind("Last error: " + failure, 0));
    EXPECT_EQ(kDeadURL, form->GetBrokerURL());
    EXPECT_EQ(kDeadURL, Text(*form, "EditURL"));

    // The next connect asks again, from the confirmed URL and the defaults.
    driver.Expect([&](TConnCfgForm& dialog) {
        EXPECT_EQ(kDeadURL, Text(dialog, "EditURL"));
        EXPECT_EQ("guest", Text(dialog, "EditUser"));
        ClickCancel(dialog);
    });
    ClickConnect();
    EXPECT_EQ(3, driver.opened);
    EXPECT_EQ(0, driver.unexpected);
    EXPECT_EQ(1u, boxes.size());
    EXPECT_EQ(kDeadURL, form->GetBrokerURL());
}

// Connecting blocks the window, so a failover list whose members are all
// unreachable gives up after the window's own number of retries, also when
// the URL asks for more or for no limit.
TEST_F(WindowDialogTest, AFailoverURLGivesUpAfterTheWindowsRetries) {
    TDialogDriver driver;
    const char* const members = "failover:(stomp://127.0.0.1:1,stomp://127.0.0.1:2)";
    for (const char* options : {"?initialReconnectDelay=1", "?maxReconnectAttempts=-1&initialReconnectDelay=1",
                                "?maxReconnectAttempts=99&initialReconnectDelay=1&backOffMultiplier=1"}) {
        SCOPED_TRACE(options);
        boxes.clear();
        const std::string url = std::string(members) + options;
        driver.Expect([&](TConnCfgForm& dialog) {
            SetText(dialog, "EditURL", url.c_str());
            ClickOk(dialog);
        });
        ClickConnect();
        EXPECT_FALSE(form->IsConnected());
        ASSERT_EQ(1u, boxes.size());
        // The library goes on to name the last member's failure.
        EXPECT_EQ(0u, boxes[0].rfind(
                          std::string("Connection failed: ") + kTransportFailure + "Reached 5 reconnect attempts", 0))
            << boxes[0];
        EXPECT_EQ(nullptr, QApplication::overrideCursor());
        // The window keeps the URL as typed.
        EXPECT_EQ(url, form->GetBrokerURL());
    }
    // A smaller limit of the URL's own stands.
    boxes.clear();
    driver.Expect([&](TConnCfgForm& dialog) {
        SetText(dialog, "EditURL", (std::string(members) + "?maxReconnectAttempts=1&initialReconnectDelay=1").c_str());
        ClickOk(dialog);
    });
    ClickConnect();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(
        0u, boxes[0].rfind(std::string("Connection failed: ") + kTransportFailure + "Reached 1 reconnect attempts", 0))
        << boxes[0];
    EXPECT_EQ(0, driver.unexpected);
}

TEST_F(WindowDialogTest, ThePasswordInAURLIsNeverShownByTheWindow) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"stomp://guest:s3cret@127.0.0.1:61613", "stomp://guest:***@127.0.0.1:61613"},
        {"failover:(stomp://a:s3cret@127.0.0.1,stomp://[::1]:61614,stomp://b:s3:cret@[::1])?maxReconnectAttempts=2",
         "failover:(stomp://a:***@127.0.0.1,stomp://[::1]:61614,stomp://b:***@[::1])?maxReconnectAttempts=2"},
        {"stomp://guest@127.0.0.1:61613?x=a:b@c", "stomp://guest@127.0.0.1:61613?x=a:b@c"},
        {"stomp://127.0.0.1:61613", "stomp://127.0.0.1:61613"},
    };
    auto broker = std::make_shared<TFakeEventBroker>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        form->SetRealBrokerChooser([&](std::string& url) {
            url = c.url;
            return broker;
        });
        ClickConnect();
        ASSERT_TRUE(form->IsConnected());
        EXPECT_EQ(c.url, form->GetBrokerURL());
        EXPECT_EQ(c.shown, Text(*form, "EditURL"));
        EXPECT_EQ(std::string("Connected to ") + c.shown, Text(*form, "StatusConnection"));
        ClickConnect();
        EXPECT_EQ(c.shown, Text(*form, "EditURL"));
    }
}

}  // namespace
