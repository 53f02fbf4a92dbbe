// The demonstration against a private RabbitMQ node: the connection dialog,
// and the window publishing to and reading from a real stream.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <atomic>
#include <thread>

#include <ostrel/core/Settings.h>
#include "tests/support/RealBrokerWindow.h"
#include "tests/support/RabbitMQ.h"
#include "tests/support/StreamTraffic.h"

using namespace tallivar;
using namespace ostrel::testing;

namespace {

const char* const kServer = "RabbitMQ/3.10.8";

using WindowTest = RealBrokerWindowTest<ostrel::testing::RabbitMQTest>;

class DialogTest : public ostrel::testing::RabbitMQTest {};

}  // namespace

TEST_F(DialogTest, TestConnectionShowsTheServerOrTheErrorAndKeepsNothingOpen) {
    TConnCfgForm dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ("guest", Text(dialog, "EditUser"));
    EXPECT_EQ(ostrel::DefaultPassword(), Find<QLineEdit>(dialog, "EditPass")->text().toStdString());

    SetText(dialog, "EditURL", Url().c_str());
    QTest::mouseClick(Find<QPushButton>(dialog, "btnTestConnection"), Qt::LeftButton);
    EXPECT_EQ(kServer, Text(dialog, "LblBrokerInfo"));
    EXPECT_TRUE(Shown(dialog, "LblConnectedWith"));
    EXPECT_EQ(kServer, dialog.GetBrokerInfo());

    SetText(dialog, "EditPass", "wrong");
    QTest::mouseClick(Find<QPushButton>(dialog, "btnTestConnection"), Qt::LeftButton);
    EXPECT_FALSE(Shown(dialog, "LblConnectedWith"));
    EXPECT_NE(kServer, Text(dialog, "LblBrokerInfo"));
    EXPECT_FALSE(Text(dialog, "LblBrokerInfo").empty());
    EXPECT_EQ(std::string::npos, Text(dialog, "LblBrokerInfo").find("wrong")) << "the password is never shown";
}

TEST_F(DialogTest, AFailedTestSaysUnderTheLibrarysTextWhatToTry) {
    struct Case {
        std::string url;
        const char* password;
        const char* hint;
    };
    const Case cases[] = {
        {Url(), "wrong", "The broker refused the user name or password."},
        {"stomp://127.0.0.1:abc", nullptr, "The port must be a number."},
        {"garbage", nullptr, "The URL must begin with stomp:// or stomp+ssl://, for example stomp://127.0.0.1:61613."},
        {"stomp://127.0.0.1:1", nullptr,
         "No broker answers at that address: check the host and the port, and that the broker runs."},
    };
    for (const Case& c : cases) {
        TConnCfgForm dialog;
        dialog.show();
        SetText(dialog, "EditURL", c.url.c_str());
        if (c.password) SetText(dialog, "EditPass", c.password);
        QTest::mouseClick(Find<QPushButton>(dialog, "btnTestConnection"), Qt::LeftButton);
        const std::string shown = Text(dialog, "LblBrokerInfo");
        const size_t lineBreak = shown.rfind('\n');
        ASSERT_NE(std::string::npos, lineBreak) << shown;
        EXPECT_FALSE(shown.substr(0, lineBreak).empty()) << "the library's text stays above";
        EXPECT_EQ(c.hint, shown.substr(lineBreak + 1)) << shown;
    }
}

TEST_F(WindowTest, ThroughTheDialogPublishedEventsFillTheLogAndEveryView) {
    TDialogDriver driver;
    driver.Expect([&](TConnCfgForm& dialog) {
        EXPECT_EQ("stomp://127.0.0.1:61613", Text(dialog, "EditURL"));
        EXPECT_EQ("guest", Text(dialog, "EditUser"));
        SetText(dialog, "EditURL", Url().c_str());
        ClickOk(dialog);
    });
    Click("ButtonConnect");
    ASSERT_TRUE(form->IsConnected()) << (boxes.empty() ? "" : boxes[0]);
    EXPECT_EQ("Connected to " + Url(), FormText("StatusConnection"));
    EXPECT_EQ(Url(), FormText("EditURL"));

    Click("ButtonDeposit200");
    Click("ButtonWithdraw80");
    Click("ButtonWithdraw600");
    ASSERT_TRUE(WaitForViewsAt(2)) << ViewsText();
    EXPECT_EQ("Balance: -480", FormText("LabelBalanceValue"));
    EXPECT_EQ("Alerts: 1", FormText("LabelFraudValue"));
    EXPECT_EQ("Events: 3   Volume: 880", FormText("LabelAnalyticsValue"));
    const std::vector<std::vector<std::string>> rows = {
        {"0", "deposit", "200"}, {"1", "withdraw", "80"}, {"2", "withdraw", "600"}};
    EXPECT_EQ(rows, LogRows());
    EXPECT_EQ("Last error: -", FormText("StatusLastError"));

    // Disconnect, then Cancel: the window keeps the URL it had and stays
    // disconnected; Ok again reconnects and replays the stream from its start.
    Click("ButtonConnect");
    EXPECT_FALSE(form->IsConnected());
    driver.Expect([&](TConnCfgForm& dialog) {
        EXPECT_EQ(Url(), Text(dialog, "EditURL"));
        SetText(dialog, "EditURL", "stomp://127.0.0.1:1");
        ClickCancel(dialog);
    });
    Click("ButtonConnect");
    EXPECT_FALSE(form->IsConnected());
    EXPECT_EQ(Url(), FormText("EditURL"));
    driver.Expect([&](TConnCfgForm& dialog) { ClickOk(dialog); });
    Click("ButtonConnect");
    ASSERT_TRUE(form->IsConnected());
    ASSERT_TRUE(WaitForViewsAt(2)) << ViewsText();
    EXPECT_EQ(rows, LogRows());
    EXPECT_EQ("Balance: -480", FormText("LabelBalanceValue"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(3, driver.opened);
}

TEST_F(WindowTest, PauseResumeAndReplayEndWhereAViewThatNeverPausedIs) {
    ASSERT_NO_FATAL_FAILURE(ConnectAsNodeUser());
    Click("ButtonDeposit200");
    Click("ButtonWithdraw600");
    ASSERT_TRUE(WaitForViewsAt(1)) << ViewsText();

    Click("ButtonBalancePause");
    Click("ButtonFraudPause");
    Click("ButtonWithdraw600");
    Click("ButtonDeposit200");
    Click("ButtonWithdraw80");
    ASSERT_TRUE(WaitFor([&] { return FormText("LabelAnalyticsPosition") == "at offset 4 of 4"; })) << ViewsText();
    EXPECT_EQ("Balance: -400", FormText("LabelBalanceValue"));
    EXPECT_EQ("at offset 1 of 4", FormText("LabelBalancePosition"));
    EXPECT_EQ("lag 3", FormText("LabelBalanceLag"));
    EXPECT_TRUE(Find<QLabel>(*form, "LabelBalanceLag")->font().bold());

    Click("ButtonBalancePause");  // resumes from offset 2
    Click("ButtonFraudReplay");   // replays from the first offset, un-pausing
    Click("ButtonAnalyticsReplay");
    ASSERT_TRUE(WaitForViewsAt(4)) << ViewsText();
    EXPECT_EQ("Balance: -880", FormText("LabelBalanceValue"));
    EXPECT_EQ("Alerts: 2", FormText("LabelFraudValue"));
    EXPECT_EQ("Events: 5   Volume: 1680", FormText("LabelAnalyticsValue"));
    for (const char* lag : {"LabelBalanceLag", "LabelFraudLag", "LabelAnalyticsLag"})
        EXPECT_EQ("lag 0", FormText(lag)) << lag;
    EXPECT_EQ(5u, LogRows().size());
    EXPECT_EQ("Last error: -", FormText("StatusLastError"));
}

TEST_F(WindowTest, ABurstOfClicksArrivesInTheLogInClickOrder) {
    ASSERT_NO_FATAL_FAILURE(ConnectAsNodeUser());
    // Clicks as fast as the window takes them: none waits for its receipt.
    const char* const buttons[] = {"ButtonDeposit200", "ButtonWithdraw80", "ButtonWithdraw600"};
    const std::vector<std::string> rowOf[] = {{"deposit", "200"}, {"withdraw", "80"}, {"withdraw", "600"}};
    constexpr int kClicks = 300;
    std::vector<std::vector<std::string>> expected;
    for (int i = 0; i < kClicks; ++i) {
        const size_t pick = static_cast<size_t>((i * 7 + i / 5) % 3);
        Click(buttons[pick]);
        expected.push_back({std::to_string(i), rowOf[pick][0], rowOf[pick][1]});
    }
    ASSERT_TRUE(WaitForViewsAt(kClicks - 1)) << ViewsText();
    EXPECT_EQ(expected, LogRows());
    EXPECT_EQ("Last error: -", FormText("StatusLastError"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowTest, WrongCredentialsOrNoBrokerFailTheConnect) {
    struct Case {
        const char* name;
        std::string password;
        std::string url;
        const char* hint;
    };
    for (const Case& c : {Case{"wrong password", "wrong", "", "The broker refused the user name or password."},
                          Case{"nobody listening", Password(), "stomp://127.0.0.1:1",
                               "No broker answers at that address: check the host and the port, and that the "
                               "broker runs."}}) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        UseBrokerOf(User(), c.password, c.url);
        Click("ButtonConnect");
        EXPECT_FALSE(form->IsConnected());
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(0u, boxes[0].rfind("Connection failed: ", 0)) << boxes[0];
        // The status line holds the library's text, the box also the user's line under it.
        const size_t lineBreak = boxes[0].rfind('\n');
        ASSERT_NE(std::string::npos, lineBreak) << boxes[0];
        EXPECT_EQ(c.hint, boxes[0].substr(lineBreak + 1));
        EXPECT_EQ("Last error: " + boxes[0].substr(0, lineBreak), FormText("StatusLastError"));
        EXPECT_EQ("Disconnected", FormText("StatusConnection"));
        EXPECT_EQ("Connect...", FormText("ButtonConnect"));
    }
}

TEST_F(WindowTest, ClosingTheWindowWhileEventsArriveEndsCleanly) {
    ASSERT_NO_FATAL_FAILURE(ConnectAsNodeUser());
    Click("ButtonDeposit200");
    ASSERT_TRUE(WaitForViewsAt(0)) << ViewsText();

    // Another client keeps appending to the stream until the window is gone.
    std::atomic<bool> stop{false}, finished{false};
    std::atomic<int> published{0};
    std::thread publisher([&] {
        {
            TOstrelEventBroker other(CreateFactory({Url(), User(), Password()}));
            other.Connect(stream);
            while (!stop.load() && published.load() < 20000) {
                other.Publish("type=deposit;amount=1");
                ++published;
            }
        }
        finished = true;
    });
    EXPECT_TRUE(WaitFor([&] { return form->GetLogModel().rowCount() > 50; })) << published.load();
    form.reset();
    stop = true;
    // Its confirmations reach it through this thread, as in any GUI program.
    EXPECT_TRUE(WaitFor([&] { return finished.load(); }));
    publisher.join();
    QCoreApplication::processEvents();
    EXPECT_GT(published.load(), 0);
}

TEST_F(WindowTest, ADisconnectDuringACatchUpClosesEverySubscriptionWithoutAnError) {
    std::vector<std::string> events;
    for (int i = 0; i < 30000; ++i) events.push_back(i % 2 ? "type=withdraw;amount=80" : "type=deposit;amount=200");
    ostrel::TKQConnectionFactory factory(User(), Password(), Url());
    PublishToStream(factory, stream, events);
    UseBrokerOf(User(), Password());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Click("ButtonConnect");
        ASSERT_TRUE(form->IsConnected()) << (boxes.empty() ? "" : boxes[0]);
        // Disconnect while the views are still reading.
        const int64_t stopAt = 500 + round * 700;
        ASSERT_TRUE(WaitFor([&] { return form->GetView(TMainForm::AnalyticsView).GetPosition() >= stopAt; }));
        EXPECT_LT(form->GetView(TMainForm::EventLogView).GetPosition(), 29999) << "the catch-up had ended";
        // The broker tells the stream's newest offset long before the views reach it.
        if (round == 0) {
            ASSERT_TRUE(WaitFor([&] { return form->GetNewestOffset() == 29999; })) << form->GetNewestOffset();
            EXPECT_EQ(0u, FormText("LabelAnalyticsCatchUp").rfind("newest 29999, ", 0)) << FormText("LabelAnalyticsCatchUp");
        }
        Click("ButtonConnect");
        EXPECT_FALSE(form->IsConnected());
        EXPECT_EQ("Last error: -", FormText("StatusLastError"));
        EXPECT_EQ("Errors (0)...", FormText("ButtonErrorHistory"));
        EXPECT_TRUE(boxes.empty()) << boxes[0];
    }
}

TEST_F(WindowTest, AStreamTheBrokerRefusesFailsTheConnectWithTheBrokersReason) {
    // A classic queue of that name: the broker refuses a stream subscription to it.
    {
        ostrel::TKQConnectionFactory factory(User(), Password(), Url());
        const ostrel::IMQContextPtr context = factory.CreateContext();
        context->CreateProducer()->Send(context->CreateQueue(stream), std::string("type=deposit;amount=1"));
        context->Close();
    }
    UseBrokerOf(User(), Password());
    Click("ButtonConnect");
    EXPECT_FALSE(form->IsConnected());
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].rfind("Connection failed: ", 0)) << boxes[0];
    EXPECT_NE(std::string::npos, boxes[0].find("PRECONDITION_FAILED")) << boxes[0];
    EXPECT_NE(std::string::npos, boxes[0].find("\nThe broker cannot keep that stream")) << boxes[0];
    // No recovery follows: the window stays disconnected and says why.
    QTest::qWait(1500);
    EXPECT_EQ("Disconnected", FormText("StatusConnection"));
    EXPECT_EQ("Connect...", FormText("ButtonConnect"));
    EXPECT_NE(std::string::npos, FormText("StatusLastError").find("PRECONDITION_FAILED"));
    EXPECT_EQ(1u, boxes.size());
}
