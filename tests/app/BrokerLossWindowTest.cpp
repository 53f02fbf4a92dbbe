// The broker goes away under a connected window that is streaming events:
// the window stays responsive and says so, Disconnect works, and once the
// broker is back a new Connect shows every event of the stream exactly once.
#include <gtest/gtest.h>

#include <QApplication>

#include <atomic>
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
