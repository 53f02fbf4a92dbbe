// The broker goes away under a connected window. It restarts: the window
// says so, reconnects by itself and its views go on where they were. It stays
// away while the window streams events: the window stays responsive and says
// so, Disconnect works, and once the broker is back a new Connect shows every
// event of the stream exactly once.
#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
#include <set>
#include <thread>

#include "tests/support/RealBrokerWindow.h"
#include "tests/support/RestartableRabbitMQ.h"

using namespace tallivar;
using namespace ostrel::testing;

namespace {

class BrokerLossTest : public RealBrokerWindowTest<ostrel::testing::RestartableRabbitMQTest> {
protected:
    void ShowNoError() { form->ShowLastError("-"); }
    // Every view has applied something and none reported an error.
    bool ViewsApplied() {
        for (const char* name : {"LabelBalancePosition", "LabelFraudPosition", "LabelAnalyticsPosition"})
            if (FormText(name).rfind("at offset -", 0) == 0) return false;
        return FormText("StatusLastError") == "Last error: -" && form->GetLogModel().rowCount() > 0;
    }
};

// The balance the log's rows add up to, and whether their offsets run 0, 1, 2, ... without a gap.
std::pair<int64_t, bool> BalanceOf(const std::vector<std::vector<std::string>>& rows) {
    int64_t balance = 0;
    bool contiguous = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        contiguous = contiguous && rows[i][0] == std::to_string(i);
        const int64_t amount = std::stoll(rows[i][2]);
        balance += rows[i][1] == "deposit" ? amount : -amount;
    }
    return {balance, contiguous};
}

}  // namespace

TEST_F(BrokerLossTest, AfterARestartTheViewsResumeOnTheirOwnWithEveryEventOnce) {
    ASSERT_NO_FATAL_FAILURE(ConnectAsNodeUser());
    const std::string url = FormText("EditURL");
    const char* const buttons[] = {"ButtonDeposit200", "ButtonWithdraw80", "ButtonWithdraw600"};
    const std::vector<std::string> rowOf[] = {{"deposit", "200"}, {"withdraw", "80"}, {"withdraw", "600"}};
    std::vector<std::vector<std::string>> expected;
    const auto publish = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const size_t pick = expected.size() % 3;
            Click(buttons[pick]);
            expected.push_back({std::to_string(expected.size()), rowOf[pick][0], rowOf[pick][1]});
        }
    };
    publish(7);
    ASSERT_TRUE(WaitForViewsAt(6)) << ViewsText();
    // (A stream killed within a second of its creation may not come back.)
    QTest::qWait(3000);

    // The node goes down and comes back beside the window, which is left alone
    // meanwhile; every text its connection panel shows is kept.
    std::atomic<bool> restarted{false};
    std::thread restarter([&] {
        KillBroker();
        StartBroker();
        restarted = true;
    });
    std::set<std::string> shown;
    const std::string reconnected = "Reconnected to " + url;
    const bool back = WaitFor(
        [&] {
            shown.insert(FormText("StatusConnection"));
            return restarted.load() && FormText("StatusConnection") == reconnected;
        },
        std::chrono::seconds(180));
    restarter.join();
    ASSERT_TRUE(back) << FormText("StatusConnection") << " | " << ViewsText();
    EXPECT_EQ(1u, shown.count("Connection lost; reconnecting...")) << testing::PrintToString(shown);
    EXPECT_TRUE(form->IsConnected());

    // More events after the restart: every view has each event once, in order.
    publish(8);
    ASSERT_TRUE(WaitForViewsAt(14)) << ViewsText();
    EXPECT_EQ(expected, LogRows());
    const auto [balance, contiguous] = BalanceOf(LogRows());
    EXPECT_TRUE(contiguous);
    EXPECT_EQ("Balance: " + std::to_string(balance), FormText("LabelBalanceValue"));
    EXPECT_EQ("Alerts: 5", FormText("LabelFraudValue"));
    EXPECT_EQ("Events: 15   Volume: 4400", FormText("LabelAnalyticsValue"));
    EXPECT_EQ("Last error: -", FormText("StatusLastError"));
    EXPECT_TRUE(boxes.empty()) << boxes[0];
}

TEST_F(BrokerLossTest, TheWindowSurvivesTheBrokerAndRecoversEveryEventOnce) {
    ASSERT_NO_FATAL_FAILURE(ConnectAsNodeUser());
    Click("ButtonDeposit200");
    ASSERT_TRUE(WaitForViewsAt(0)) << ViewsText();

    // Keep publishing from the window while the broker is killed beside it,
    // until the window reports the loss.
    std::atomic<bool> killed{false};
    // (A stream killed within a second of its creation may not come back:
    // the node has not yet made its creation durable.)
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        KillBroker();
        killed = true;
    });
    const auto reported = [&] { return FormText("StatusLastError") != "Last error: -"; };
    const bool sawLoss = WaitFor(
        [&] {
            if (killed.load() && reported()) return true;
            Click("ButtonWithdraw80");
            QTest::qWait(20);
            return false;
        },
        std::chrono::seconds(90));
    killer.join();
    ASSERT_TRUE(sawLoss) << ViewsText();
    EXPECT_TRUE(boxes.empty()) << "a lost broker is reported in the status bar, not in a box: " << boxes[0];

    // Disconnect works against the dead broker and leaves the window usable.
    Click("ButtonConnect");
    EXPECT_FALSE(form->IsConnected());
    EXPECT_EQ("Disconnected", FormText("StatusConnection"));

    StartBroker();
    // The node answers before it has recovered the stream: until then a
    // subscription is refused and the view says so. The user connects again.
    ASSERT_TRUE(WaitFor(
        [&] {
            boxes.clear();
            ShowNoError();
            Click("ButtonConnect");
            if (form->IsConnected() && WaitFor([&] { return ViewsApplied(); }, std::chrono::seconds(5))) return true;
            if (form->IsConnected()) Click("ButtonConnect");
            QTest::qWait(500);
            return false;
        },
        std::chrono::seconds(90)))
        << ViewsText() << (boxes.empty() ? "" : boxes.back());
    // A marker event at the end: once every view has applied it, each has read
    // the whole stream.
    Click("ButtonWithdraw600");
    ASSERT_TRUE(WaitFor([&] {
        const auto rows = LogRows();
        return !rows.empty() && rows.back()[2] == "600";
    })) << ViewsText();
    const auto rows = LogRows();
    const int64_t last = static_cast<int64_t>(rows.size()) - 1;
    ASSERT_TRUE(WaitForViewsAt(last)) << ViewsText();
    const auto [balance, contiguous] = BalanceOf(rows);
    EXPECT_TRUE(contiguous) << "offsets without gap or repeat";
    EXPECT_EQ("Balance: " + std::to_string(balance), FormText("LabelBalanceValue"));
    EXPECT_EQ("Alerts: 1", FormText("LabelFraudValue"));
    EXPECT_EQ(0u, FormText("LabelAnalyticsValue").find("Events: " + std::to_string(rows.size()) + " "))
        << FormText("LabelAnalyticsValue");
}
