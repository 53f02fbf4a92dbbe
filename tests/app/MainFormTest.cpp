// Drives the real main window on the offscreen platform: clicks its buttons,
// lets its event loop deliver WM_EVENTS_PENDING and reads its controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableView>
#include <QTest>

#include <chrono>
#include <functional>
#include <thread>

#include "app/EventLogModel.h"
#include "app/FakeBroker.h"
#include "app/MainFrm.h"
#include "app/QtHelpers.h"
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/FakeStompBroker.h"
#include "tests/support/FormDriver.h"
#include "tests/support/PlatformCaption.h"

using namespace tallivar;

namespace {

const char* const kTitle = "Ostrel STOMP Client for RabbitMQ " OSTREL_VERSION_TEXT " - Tallivar";

// A subscription whose Close fails once.
class FailingCloseSubscription : public IEventSubscription {
public:
    FailingCloseSubscription(std::shared_ptr<IEventSubscription> inner, std::string error)
        : inner_(std::move(inner)), error_(std::move(error)) {}
    void Close() override {
        inner_->Close();
        if (!error_.empty()) throw ostrel::Exception(std::exchange(error_, {}));
    }

private:
    std::shared_ptr<IEventSubscription> inner_;
    std::string error_;
};

// The in-memory broker behind a recorder that can also be told to fail; the
// window gets it through its real-broker seam.
class TestBroker : public IEventBroker {
public:
    void Connect(const std::string& streamName) override {
        busy.push_back(QApplication::overrideCursor() != nullptr);
        streams.push_back(streamName);
        if (!connectError.empty()) throw ostrel::Exception(connectError);
        inner.Connect(streamName);
    }
    void Disconnect() override { inner.Disconnect(); }
    void Publish(const std::string& text) override {
        if (!publishError.empty()) throw ostrel::Exception(publishError);
        inner.Publish(text);
    }
    std::shared_ptr<IEventSubscription> Subscribe(const std::string& startPosition,
                                                  std::shared_ptr<IEventSink> sink) override {
        busy.push_back(QApplication::overrideCursor() != nullptr);
        starts.push_back(startPosition);
        sinks.push_back(sink);
        if (!subscribeError.empty()) throw ostrel::Exception(subscribeError);
        auto subscription = inner.Subscribe(startPosition, sink);
        if (closeError.empty()) return subscription;
        return std::make_shared<FailingCloseSubscription>(subscription, closeError);
    }
    void SetObserver(std::shared_ptr<IBrokerObserver> o) override { observer = std::move(o); }

    TFakeEventBroker inner;
    std::vector<std::string> streams, starts;
    std::vector<std::shared_ptr<IEventSink>> sinks;
    std::shared_ptr<IBrokerObserver> observer;
    std::vector<bool> busy;  // whether the hourglass showed, per Connect and Subscribe
    std::string connectError, subscribeError, closeError, publishError;
};

// Counts the WM_EVENTS_PENDING messages the window receives.
class DrainCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == static_cast<QEvent::Type>(WM_EVENTS_PENDING)) ++drains;
        return false;
    }
    int drains = 0;
};

// Raises a non-conversion error on one amount, as an overflowing read model would.
class ThrowingProjection : public TProjection {
public:
    void Reset() override { balance_.Reset(); }
    void Apply(const TAccountEvent& event) override {
        if (event.Amount == 600) throw ostrel::EIntOverflow("Integer overflow");
        balance_.Apply(event);
    }
    std::string DisplayText() const override { return balance_.DisplayText(); }

private:
    TBalanceProjection balance_;
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TMainForm>();
        form->SetErrorBox([this](const QString& text) { boxes.push_back(text.toStdString()); });
        form->installEventFilter(&counter);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override {
        form.reset();
        QCoreApplication::processEvents();
    }

    template <typename W>
    W* Find(const char* name) {
        return ostrel::testing::Find<W>(*form, name);
    }
    std::string Text(const char* name) { return ostrel::testing::Text(*form, name); }
    bool Enabled(const char* name) { return Find<QWidget>(name)->isEnabled(); }
    void Click(const char* name) {
        auto* button = Find<QAbstractButton>(name);
        ASSERT_TRUE(button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Lets the event loop deliver what is posted, as it would between clicks.
    void Pump() { QCoreApplication::sendPostedEvents(); }
    void ClickAndPump(const char* name) {
        Click(name);
        Pump();
    }
    void UseTestBroker() {
        Find<QCheckBox>("CheckFake")->setChecked(false);
        form->SetRealBrokerChooser([this](std::string&) { return broker; });
    }
    void ConnectAndPublishThree() {
        ClickAndPump("ButtonConnect");
        ClickAndPump("ButtonDeposit200");
        ClickAndPump("ButtonWithdraw80");
        ClickAndPump("ButtonWithdraw600");
    }
    std::vector<std::vector<std::string>> LogRows() { return ostrel::testing::LogRows(form->GetLogModel()); }
    void ExpectViews(const char* balance, const char* alerts, const char* analytics, const char* position) {
        EXPECT_EQ(balance, Text("LabelBalanceValue"));
        EXPECT_EQ(alerts, Text("LabelFraudValue"));
        EXPECT_EQ(analytics, Text("LabelAnalyticsValue"));
        for (const char* name : {"LabelBalancePosition", "LabelFraudPosition", "LabelAnalyticsPosition"})
            EXPECT_EQ(position, Text(name)) << name;
    }
    void ExpectLagNormal(const char* name) {
        auto* label = Find<QLabel>(name);
        EXPECT_EQ("lag 0", label->text().toStdString()) << name;
        EXPECT_FALSE(label->font().bold()) << name;
        EXPECT_NE(QColor(Qt::red), label->palette().color(QPalette::WindowText)) << name;
    }

    std::unique_ptr<TMainForm> form;
    std::shared_ptr<TestBroker> broker = std::make_shared<TestBroker>();
    std::vector<std::string> boxes;
    DrainCounter counter;
};

using Rows = std::vector<std::vector<std::string>>;
const Rows kThreeRows = {{"0", "deposit", "200"}, {"1", "withdraw", "80"}, {"2", "withdraw", "600"}};

TEST_F(MainFormTest, StartState) {
    EXPECT_EQ(kTitle, form->windowTitle().toStdString());
    EXPECT_EQ(kTitle, ostrel::testing::TPlatformCaption::Of(*form));
    EXPECT_EQ("(in-memory)", Text("EditURL"));
    EXPECT_EQ("account-42", Text("EditStream"));
    EXPECT_TRUE(Find<QCheckBox>("CheckFake")->isChecked());
    EXPECT_EQ("Connect...", Text("ButtonConnect"));
    EXPECT_EQ("Disconnected", Text("StatusConnection"));
    EXPECT_EQ("Last error: -", Text("StatusLastError"));
    for (const char* name :
         {"ButtonDeposit200", "ButtonWithdraw80", "ButtonWithdraw600", "ButtonBalancePause", "ButtonBalanceReplay",
          "ButtonFraudPause", "ButtonFraudReplay", "ButtonAnalyticsPause", "ButtonAnalyticsReplay"})
        EXPECT_FALSE(Enabled(name)) << name;
    EXPECT_TRUE(Enabled("ButtonConnect"));
    ExpectViews("Balance: 0", "Alerts: 0", "Events: 0   Volume: 0", "at offset - of -");
    for (const char* name : {"LabelBalanceLag", "LabelFraudLag", "LabelAnalyticsLag"}) ExpectLagNormal(name);
    EXPECT_TRUE(LogRows().empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, LayoutCaptionsAndSizes) {
    struct Caption {
        const char* name;
        const char* text;
    };
    const Caption captions[] = {
        {"LabelURL", "Broker URL"},
        {"LabelStream", "Stream"},
        {"ButtonDeposit200", "Deposit 200"},
        {"ButtonWithdraw80", "Withdraw 80"},
        {"ButtonWithdraw600", "Withdraw 600"},
        {"ButtonBalancePause", "Pause"},
        {"ButtonBalanceReplay", "Replay"},
        {"ButtonFraudPause", "Pause"},
        {"ButtonFraudReplay", "Replay"},
        {"ButtonAnalyticsPause", "Pause"},
        {"ButtonAnalyticsReplay", "Replay"},
        {"LabelBalanceLag", "lag 0"},
        {"LabelFraudLag", "lag 0"},
        {"LabelAnalyticsLag", "lag 0"},
    };
    for (const auto& c : captions) EXPECT_EQ(c.text, Text(c.name)) << c.name;
    EXPECT_EQ("Use fake in-memory broker", Find<QCheckBox>("CheckFake")->text().toStdString());
    struct Group {
        const char* name;
        const char* title;
    };
    const Group groups[] = {{"GroupConnection", "Connection"}, {"GroupProducer", "Producer"},
                            {"GroupLog", "Event log"},         {"GroupBalance", "Balance view"},
                            {"GroupFraud", "Fraud alerts"},    {"GroupAnalytics", "Analytics"}};
    for (const auto& g : groups) EXPECT_EQ(g.title, Find<QGroupBox>(g.name)->title().toStdString()) << g.name;

    EXPECT_EQ(QSize(900, 640), form->size());
    EXPECT_NEAR(420, Find<QWidget>("GroupLog")->width(), 10);
    for (const char* name : {"GroupBalance", "GroupFraud", "GroupAnalytics"})
        EXPECT_GE(Find<QWidget>(name)->height(), 140) << name;
    EXPECT_EQ(160, Find<QWidget>("EditStream")->width());
    EXPECT_EQ(320, Find<QWidget>("StatusConnection")->width());
    EXPECT_GE(Find<QWidget>("StatusLastError")->width(), 50);
    EXPECT_NE(nullptr, Find<QStatusBar>("StatusBar"));
    EXPECT_NE(nullptr, Find<QWidget>("PanelViews"));

    EXPECT_EQ("Segoe UI", form->font().family().toStdString());
    EXPECT_EQ(13, form->font().pixelSize());
    for (const char* name : {"LabelBalanceValue", "LabelFraudValue", "LabelAnalyticsValue"}) {
        EXPECT_EQ(19, Find<QLabel>(name)->font().pixelSize()) << name;
        EXPECT_TRUE(Find<QLabel>(name)->font().bold()) << name;
    }

    auto* editURL = Find<QLineEdit>("EditURL");
    EXPECT_TRUE(editURL->isReadOnly());
    EXPECT_FALSE(editURL->focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(Find<QPushButton>("ButtonConnect")->isDefault());

    auto* list = Find<QTableView>("ListLog");
    const char* const titles[] = {"Offset", "Type", "Amount"};
    const int widths[] = {80, 120, 100};
    for (int column = 0; column < 3; ++column) {
        EXPECT_EQ(titles[column], list->model()->headerData(column, Qt::Horizontal).toString().toStdString());
        if (column < 2) {
            EXPECT_EQ(widths[column], list->columnWidth(column));
        }
    }
    // The last column reaches the list's right edge: no blank strip.
    EXPECT_GE(list->columnWidth(2), 100);
    EXPECT_EQ(list->viewport()->width(), list->columnWidth(0) + list->columnWidth(1) + list->columnWidth(2));
    EXPECT_TRUE(list->model()->headerData(2, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>() &
                Qt::AlignRight);
    EXPECT_EQ(QAbstractItemView::SelectRows, list->selectionBehavior());
    EXPECT_EQ(QAbstractItemView::NoEditTriggers, list->editTriggers());

    // The buttons of view i carry i as their tag.
    const char* const prefixes[] = {"Balance", "Fraud", "Analytics"};
    for (int i = 1; i <= 3; ++i)
        for (const char* kind : {"Pause", "Replay"}) {
            const std::string name = std::string("Button") + prefixes[i - 1] + kind;
            EXPECT_EQ(i, Find<QPushButton>(name.c_str())->property("tag").toInt()) << name;
        }
}

// Every named control of the window lies inside its named parent, overlaps
// no other one and has at least the size its contents need.
void ExpectNothingOverlaps(QWidget& form) {
    QList<QWidget*> named;
    for (QWidget* w : form.findChildren<QWidget*>())
        if (w->isVisibleTo(&form) && !w->objectName().isEmpty() && !w->objectName().startsWith("qt_") &&
            w->window() == &form)
            named.push_back(w);
    const auto rectOf = [&form](QWidget* w) { return QRect(w->mapTo(&form, QPoint(0, 0)), w->size()); };
    for (QWidget* w : named) {
        EXPECT_TRUE(form.rect().contains(rectOf(w))) << w->objectName().toStdString();
        if (!dynamic_cast<TElidedLabel*>(w) && (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->objectName().toStdString();
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << w->objectName().toStdString();
        }
        for (QWidget* other : named)
            if (other != w && !w->isAncestorOf(other) && !other->isAncestorOf(w))
                EXPECT_FALSE(rectOf(w).intersects(rectOf(other)))
                    << w->objectName().toStdString() << " and " << other->objectName().toStdString();
    }
}

TEST_F(MainFormTest, TheWindowResizesAndGivesTheRoomToTheLogAndTheViews) {
    ExpectNothingOverlaps(*form);
    const QSize logAt900 = Find<QWidget>("ListLog")->size();
    const int connectionHeight = Find<QWidget>("GroupConnection")->height();
    const int producerHeight = Find<QWidget>("GroupProducer")->height();
    const int viewAt900 = Find<QWidget>("GroupBalance")->height();
    // Shrunk far below: the window stops at its minimum, where all still fits.
    form->resize(500, 400);
    QCoreApplication::processEvents();
    EXPECT_GT(form->width(), 500);
    EXPECT_GT(form->height(), 400);
    EXPECT_EQ(form->minimumSizeHint().expandedTo(form->minimumSize()), form->size());
    EXPECT_LT(form->width(), 900);
    ExpectNothingOverlaps(*form);
    // Enlarged: the log grows both ways, the views' panels grow in height.
    form->resize(1600, 1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(QSize(1600, 1000), form->size());
    ExpectNothingOverlaps(*form);
    EXPECT_GT(Find<QWidget>("ListLog")->width(), logAt900.width() + 250);
    EXPECT_GT(Find<QWidget>("ListLog")->height(), logAt900.height() + 250);
    for (const char* name : {"GroupBalance", "GroupFraud", "GroupAnalytics"})
        EXPECT_GT(Find<QWidget>(name)->height(), viewAt900 + 80) << name;
    EXPECT_GT(Find<QWidget>("PanelViews")->width(), 700);
    EXPECT_EQ(connectionHeight, Find<QWidget>("GroupConnection")->height());
    EXPECT_EQ(producerHeight, Find<QWidget>("GroupProducer")->height());
}

TEST_F(MainFormTest, AHugeErrorStaysOneLineCutWithAnEllipsis) {
    auto* panel = Find<QLabel>("StatusLastError");
    auto* bar = Find<QStatusBar>("StatusBar");
    auto* views = Find<QWidget>("PanelViews");
    const int barHeight = bar->height(), viewsHeight = views->height();
    // A foreign body of megabytes, with line breaks, quoted in the report.
    std::string body;
    for (int i = 0; i < 60000; ++i) body += "line " + std::to_string(i) + "\r\n";
    form->ShowLastError("Offset 7 skipped (account-42): Unknown event type in \"" + body + "\"");
    QCoreApplication::processEvents();
    const QString shown = panel->text();
    EXPECT_TRUE(shown.startsWith("Last error: Offset 7 skipped"))
        << shown.left(80).toStdString();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_FALSE(shown.contains('\n'));
    EXPECT_LE(panel->fontMetrics().horizontalAdvance(shown), panel->contentsRect().width());
    EXPECT_EQ(barHeight, bar->height());
    EXPECT_EQ(viewsHeight, views->height());
    // The tooltip holds the report, wrapped, cut only where it is huge.
    const QString tip = panel->toolTip();
    EXPECT_TRUE(tip.contains("Last error: Offset 7 skipped (account-42): Unknown event type in &quot;line 0  line 1  "));
    EXPECT_LT(tip.size(), 5000);
    // Wider, the panel shows more of it.
    form->resize(1400, form->height());
    QCoreApplication::processEvents();
    EXPECT_GT(panel->text().size(), shown.size());
    form->ShowLastError({});
    EXPECT_EQ("Last error: -", panel->text().toStdString());
}

TEST_F(MainFormTest, TheErrorHistoryKeepsTheLastHundredWithTheirTime) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    // A message no view can read is reported once, for the stream.
    broker->inner.Publish("garbage");
    Pump();
    EXPECT_EQ("Last error: Offset 0 skipped (account-42): Unknown event type in \"garbage\"", Text("StatusLastError"));
    EXPECT_EQ("Errors (1)...", Text("ButtonErrorHistory"));
    // Every failed click is one entry: the user can count them.
    broker->publishError = "Connection lost; reconnecting";
    const QDateTime before = QDateTime::currentDateTime();
    for (int i = 0; i < 104; ++i) ClickAndPump("ButtonWithdraw80");
    EXPECT_EQ("Errors (105)...", Text("ButtonErrorHistory"));
    ClickAndPump("ButtonErrorHistory");
    auto* dialog = form->findChild<QDialog*>("ErrorHistory");
    ASSERT_NE(nullptr, dialog);
    EXPECT_TRUE(dialog->isVisible());
    auto* list = dialog->findChild<QListWidget*>("ListErrors");
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(100, list->count());
    EXPECT_EQ("The last 100 of 105 errors, newest last", ostrel::testing::Text(*dialog, "LabelErrorSummary"));
    for (int row = 0; row < list->count(); ++row) {
        const QString line = list->item(row)->text();
        const QDateTime time = QDateTime::fromString(line.left(23), "yyyy-MM-dd HH:mm:ss.zzz");
        EXPECT_TRUE(time.isValid()) << line.toStdString();
        EXPECT_GE(time, before.addMSecs(-1)) << line.toStdString();
        EXPECT_EQ("  Send failed: Connection lost; reconnecting", line.mid(23).toStdString());
    }
    // While open it follows new reports.
    broker->publishError = "Receipt timed out";
    ClickAndPump("ButtonDeposit200");
    EXPECT_EQ(100, list->count());
    EXPECT_TRUE(list->item(99)->text().endsWith("Send failed: Receipt timed out"));
    EXPECT_EQ("The last 100 of 106 errors, newest last", ostrel::testing::Text(*dialog, "LabelErrorSummary"));
    // A connect starts the status line afresh, not the history; the stream
    // read again from the start reports its unreadable message again, once.
    ClickAndPump("ButtonConnect");
    ClickAndPump("ButtonConnect");
    EXPECT_EQ("Last error: Offset 0 skipped (account-42): Unknown event type in \"garbage\"", Text("StatusLastError"));
    EXPECT_EQ("Errors (107)...", Text("ButtonErrorHistory"));
    dialog->close();
}

TEST_F(MainFormTest, FakeBoxChoosesWhatTheUrlEditShows) {
    auto* check = Find<QCheckBox>("CheckFake");
    const QPoint onIndicator(4, check->height() / 2);
    QTest::mouseClick(check, Qt::LeftButton, {}, onIndicator);
    EXPECT_FALSE(check->isChecked());
    EXPECT_EQ("stomp://127.0.0.1:61613", Text("EditURL"));
    QTest::mouseClick(check, Qt::LeftButton, {}, onIndicator);
    EXPECT_EQ("(in-memory)", Text("EditURL"));
}

TEST_F(MainFormTest, ConnectAndPublishFillLogAndViews) {
    ConnectAndPublishThree();
    EXPECT_EQ(kThreeRows, LogRows());
    ExpectViews("Balance: -480", "Alerts: 1", "Events: 3   Volume: 880", "at offset 2 of 2");
    for (const char* name : {"LabelBalanceLag", "LabelFraudLag", "LabelAnalyticsLag"}) ExpectLagNormal(name);
    EXPECT_EQ("Disconnect", Text("ButtonConnect"));
    EXPECT_EQ("Connected (fake broker)", Text("StatusConnection"));
    EXPECT_EQ("Last error: -", Text("StatusLastError"));
    EXPECT_FALSE(Enabled("CheckFake"));
    EXPECT_TRUE(Find<QLineEdit>("EditStream")->isReadOnly());
    for (const char* name : {"ButtonDeposit200", "ButtonBalancePause", "ButtonAnalyticsReplay"})
        EXPECT_TRUE(Enabled(name)) << name;
}

TEST_F(MainFormTest, ReconnectReplaysTheKeptStreamInOneDrain) {
    ConnectAndPublishThree();
    ClickAndPump("ButtonConnect");
    EXPECT_EQ("Disconnected", Text("StatusConnection"));
    EXPECT_FALSE(Enabled("ButtonDeposit200"));
    EXPECT_FALSE(Enabled("ButtonBalancePause"));
    EXPECT_FALSE(Find<QLineEdit>("EditStream")->isReadOnly());
    // The views keep showing what they had.
    ExpectViews("Balance: -480", "Alerts: 1", "Events: 3   Volume: 880", "at offset 2 of 2");

    counter.drains = 0;
    Click("ButtonConnect");
    // All four catch-ups were queued during the connect: one message, one drain.
    Pump();
    EXPECT_EQ(1, counter.drains);
    EXPECT_EQ(kThreeRows, LogRows());
    ExpectViews("Balance: -480", "Alerts: 1", "Events: 3   Volume: 880", "at offset 2 of 2");
}

TEST_F(MainFormTest, PauseFallsBehindInRedAndResumeCatchesUp) {
    UseTestBroker();
    ConnectAndPublishThree();
    Click("ButtonBalancePause");
    EXPECT_EQ("Resume", Text("ButtonBalancePause"));
    ClickAndPump("ButtonDeposit200");
    ClickAndPump("ButtonDeposit200");

    EXPECT_EQ("Balance: -480", Text("LabelBalanceValue"));
    EXPECT_EQ("at offset 2 of 4", Text("LabelBalancePosition"));
    auto* lag = Find<QLabel>("LabelBalanceLag");
    EXPECT_EQ("lag 2", lag->text().toStdString());
    EXPECT_TRUE(lag->font().bold());
    EXPECT_EQ(QColor(Qt::red), lag->palette().color(QPalette::WindowText));
    ExpectLagNormal("LabelFraudLag");

    ClickAndPump("ButtonBalancePause");
    EXPECT_EQ("offset=3", broker->starts.back());
    EXPECT_EQ("Pause", Text("ButtonBalancePause"));
    EXPECT_EQ("Balance: -80", Text("LabelBalanceValue"));
    EXPECT_EQ("at offset 4 of 4", Text("LabelBalancePosition"));
    ExpectLagNormal("LabelBalanceLag");
}

TEST_F(MainFormTest, ResumeOfAViewThatAppliedNothingStartsFromFirst) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    Click("ButtonFraudPause");
    ClickAndPump("ButtonWithdraw600");
    EXPECT_EQ("lag 1", Text("LabelFraudLag"));
    ClickAndPump("ButtonFraudPause");
    EXPECT_EQ("first", broker->starts.back());
    EXPECT_EQ("Alerts: 1", Text("LabelFraudValue"));
}

TEST_F(MainFormTest, ReplayRebuildsWithoutDoubling) {
    ClickAndPump("ButtonConnect");
    ClickAndPump("ButtonWithdraw600");
    ClickAndPump("ButtonWithdraw600");
    ClickAndPump("ButtonFraudReplay");
    EXPECT_EQ("Alerts: 2", Text("LabelFraudValue"));

    // A replay while the old subscription's item is still queued.
    Click("ButtonWithdraw600");
    ClickAndPump("ButtonFraudReplay");
    EXPECT_EQ("Alerts: 3", Text("LabelFraudValue"));
    EXPECT_EQ("at offset 2 of 2", Text("LabelFraudPosition"));

    // Replay un-pauses a paused view.
    Click("ButtonFraudPause");
    ClickAndPump("ButtonFraudReplay");
    EXPECT_EQ("Pause", Text("ButtonFraudPause"));
    EXPECT_FALSE(form->GetView(TMainForm::FraudView).GetPaused());
    EXPECT_EQ("Alerts: 3", Text("LabelFraudValue"));
}

TEST_F(MainFormTest, ItemsOfAClosedSubscriptionAreDropped) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    Click("ButtonDeposit200");    // queued, not yet drained
    Click("ButtonBalancePause");  // closes the subscription that queued it
    Pump();
    EXPECT_EQ("Balance: 0", Text("LabelBalanceValue"));
    EXPECT_EQ("at offset - of 0", Text("LabelBalancePosition"));
    EXPECT_EQ("lag 1", Text("LabelBalanceLag"));

    // Even an offset new to the view is dropped when its subscription is gone.
    const auto oldBalanceSink = broker->sinks[1];
    oldBalanceSink->OnEvent(7, "type=deposit;amount=999");
    Pump();
    EXPECT_EQ("Balance: 0", Text("LabelBalanceValue"));
    EXPECT_EQ(-1, form->GetView(TMainForm::BalanceView).GetPosition());

    ClickAndPump("ButtonBalancePause");
    EXPECT_EQ("Balance: 200", Text("LabelBalanceValue"));
}

TEST_F(MainFormTest, UnreadableTextIsSkippedAndReported) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    broker->inner.Publish("garbage");
    Pump();
    EXPECT_EQ("Last error: Offset 0 skipped (account-42): Unknown event type in \"garbage\"", Text("StatusLastError"));
    EXPECT_TRUE(LogRows().empty());
    ExpectViews("Balance: 0", "Alerts: 0", "Events: 0   Volume: 0", "at offset 0 of 0");
    ExpectLagNormal("LabelBalanceLag");

    broker->inner.Publish("type=withdraw;amount=x");
    broker->inner.Publish("type=deposit;amount=5");
    Pump();
    EXPECT_EQ("Last error: Offset 1 skipped (account-42): ''x'' is not a valid integer value", Text("StatusLastError"));
    EXPECT_EQ(Rows({{"2", "deposit", "5"}}), LogRows());
    ExpectViews("Balance: 5", "Alerts: 0", "Events: 1   Volume: 5", "at offset 2 of 2");
}

TEST_F(MainFormTest, EmptyDrainRefreshesNothing) {
    ClickAndPump("ButtonConnect");
    Find<QLabel>("LabelBalanceValue")->setText("untouched");
    const int drainsBefore = counter.drains;
    QCoreApplication::postEvent(form.get(), new QEvent(static_cast<QEvent::Type>(WM_EVENTS_PENDING)));
    Pump();
    EXPECT_EQ(drainsBefore + 1, counter.drains);
    EXPECT_EQ("untouched", Text("LabelBalanceValue"));
    ClickAndPump("ButtonDeposit200");
    EXPECT_EQ("Balance: 200", Text("LabelBalanceValue"));
}

TEST_F(MainFormTest, RealBrokerGetsTheTrimmedStreamNameAndTheConfirmedUrl) {
    Find<QCheckBox>("CheckFake")->setChecked(false);
    std::string offered;
    form->SetRealBrokerChooser([&](std::string& url) {
        offered = url;
        url = "stomp://otherhost";
        return broker;
    });
    Find<QLineEdit>("EditStream")->setText("  account-42  ");
    ClickAndPump("ButtonConnect");
    EXPECT_EQ("stomp://127.0.0.1:61613", offered);
    EXPECT_EQ(std::vector<std::string>{"account-42"}, broker->streams);
    // Each view from the first event; then one from the stream's end, for its newest offset.
    EXPECT_EQ(std::vector<std::string>({"first", "first", "first", "first", "last"}), broker->starts);
    EXPECT_EQ("Connected to stomp://otherhost", Text("StatusConnection"));
    EXPECT_EQ("stomp://otherhost", Text("EditURL"));
}

TEST_F(MainFormTest, TheHourglassCoversTheWholeConnect) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    ASSERT_TRUE(form->IsConnected());
    // The broker's connect, each view's subscription and the one from the
    // stream's end, which with a real broker wait for it too.
    EXPECT_EQ(std::vector<bool>(6, true), broker->busy);
    EXPECT_EQ(nullptr, QApplication::overrideCursor());
}

TEST_F(MainFormTest, AStreamNameThatIsNoQueueNameIsRefused) {
    int chosen = 0;
    form->SetRealBrokerChooser([&](std::string&) {
        ++chosen;
        return broker;
    });
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        boxes.clear();
        Find<QCheckBox>("CheckFake")->setChecked(inMemory);
        Find<QLineEdit>("EditStream")->setText(" account-42?x-queue-type=classic ");
        ClickAndPump("ButtonConnect");
        EXPECT_FALSE(form->IsConnected());
        const std::string error =
            "Connection failed: Stream name \"account-42?x-queue-type=classic\" is not allowed: use 1 to 233 bytes "
            "without \"/\", \"?\", \"&\", \"%\" or control characters";
        EXPECT_EQ(std::vector<std::string>{error}, boxes);
        EXPECT_EQ("Last error: " + error, Text("StatusLastError"));
    }
    // Refused before the dialog or any broker is asked.
    EXPECT_EQ(0, chosen);
    EXPECT_TRUE(broker->streams.empty());
}

TEST_F(MainFormTest, FailedOrCancelledConnectStaysDisconnected) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;  // nullptr: cancelled, no report at all
    };
    const Case cases[] = {
        {"chooser raises",
         [this] {
             form->SetRealBrokerChooser(
                 [](std::string&) -> std::shared_ptr<IEventBroker> { throw ostrel::Exception("no broker"); });
         },
         "Connection failed: no broker"},
        {"connect raises",
         [this] {
             broker->connectError = "refused";
             form->SetRealBrokerChooser([this](std::string&) { return broker; });
         },
         "Connection failed: refused"},
        {"cancelled",
         [this] { form->SetRealBrokerChooser([](std::string&) { return std::shared_ptr<IEventBroker>(); }); }, nullptr},
    };
    Find<QCheckBox>("CheckFake")->setChecked(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        form->ShowLastError({});
        c.arrange();
        ClickAndPump("ButtonConnect");
        EXPECT_FALSE(form->IsConnected());
        EXPECT_EQ("Connect...", Text("ButtonConnect"));
        EXPECT_EQ("Disconnected", Text("StatusConnection"));
        EXPECT_FALSE(Enabled("ButtonDeposit200"));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        if (c.error) {
            EXPECT_EQ(std::vector<std::string>{c.error}, boxes);
            EXPECT_EQ(std::string("Last error: ") + c.error, Text("StatusLastError"));
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ("Last error: -", Text("StatusLastError"));
        }
    }
    // A successful connect clears the last error line.
    form->ShowLastError("old");
    broker->connectError.clear();
    form->SetRealBrokerChooser([this](std::string&) { return broker; });
    ClickAndPump("ButtonConnect");
    EXPECT_TRUE(form->IsConnected());
    EXPECT_EQ("Last error: -", Text("StatusLastError"));
}

TEST_F(MainFormTest, BrokerFailuresAreReportedPerView) {
    UseTestBroker();
    // A subscription the broker refuses while connecting fails the connect
    // with its reason: no view is left half open.
    broker->subscribeError = "ACCESS_REFUSED - queue name 'amq.x' contains reserved prefix 'amq.*'";
    ClickAndPump("ButtonConnect");
    EXPECT_FALSE(form->IsConnected());
    EXPECT_FALSE(broker->inner.IsConnected());
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].rfind("Connection failed: " + broker->subscribeError + "\n", 0)) << boxes[0];
    EXPECT_EQ("Last error: Connection failed: " + broker->subscribeError, Text("StatusLastError"));
    EXPECT_EQ("Disconnected", Text("StatusConnection"));
    EXPECT_EQ(1u, broker->starts.size()) << "the other views are not tried";
    boxes.clear();
    broker->subscribeError.clear();
    ClickAndPump("ButtonConnect");
    ASSERT_TRUE(form->IsConnected());
    // Later, a refused Resume leaves that view paused, to try again.
    for (const char* name : {"ButtonBalancePause", "ButtonFraudPause", "ButtonAnalyticsPause"}) ClickAndPump(name);
    broker->subscribeError = "denied";
    ClickAndPump("ButtonAnalyticsPause");
    EXPECT_EQ("Last error: Subscribe failed (Analytics): denied", Text("StatusLastError"));
    for (const char* name : {"ButtonBalancePause", "ButtonFraudPause", "ButtonAnalyticsPause"})
        EXPECT_EQ("Resume", Text(name)) << name;

    broker->subscribeError.clear();
    broker->closeError = "stuck";
    ClickAndPump("ButtonBalancePause");
    EXPECT_EQ("first", broker->starts.back());
    EXPECT_EQ("Pause", Text("ButtonBalancePause"));
    ClickAndPump("ButtonBalancePause");
    EXPECT_EQ("Last error: Close failed (Balance view): stuck", Text("StatusLastError"));
    EXPECT_EQ("Resume", Text("ButtonBalancePause"));

    broker->publishError = "Not connected";
    ClickAndPump("ButtonDeposit200");
    EXPECT_EQ("Last error: Send failed: Not connected", Text("StatusLastError"));

    ClickAndPump("ButtonFraudPause");
    const auto fraudSink = broker->sinks.back();
    fraudSink->OnError("bad frame");
    Pump();
    EXPECT_EQ("Last error: Fraud alerts: bad frame", Text("StatusLastError"));
    EXPECT_EQ(-1, form->GetView(TMainForm::FraudView).GetPosition());
    // A message at a known offset that holds no event is passed, once.
    fraudSink->OnSkipped(4, "Interface not supported");
    Pump();
    EXPECT_EQ("Last error: Offset 4 skipped (account-42): Interface not supported", Text("StatusLastError"));
    EXPECT_EQ(4, form->GetView(TMainForm::FraudView).GetPosition());
    form->ShowLastError({});
    fraudSink->OnSkipped(4, "again");
    Pump();
    EXPECT_EQ("Last error: -", Text("StatusLastError"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, ADisconnectReportsNoSubscriptionThatFailsToClose) {
    UseTestBroker();
    broker->closeError = "Not connected! Command: UNSUBSCRIBE";
    ClickAndPump("ButtonConnect");
    ClickAndPump("ButtonConnect");
    EXPECT_FALSE(form->IsConnected());
    EXPECT_FALSE(broker->inner.IsConnected());
    EXPECT_EQ("Last error: -", Text("StatusLastError"));
    EXPECT_EQ("Errors (0)...", Text("ButtonErrorHistory"));
    // A Pause the user asked for still says when its close fails.
    broker->closeError = "stuck";
    ClickAndPump("ButtonConnect");
    ClickAndPump("ButtonFraudPause");
    EXPECT_EQ("Last error: Close failed (Fraud alerts): stuck", Text("StatusLastError"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, AnErrorWhileApplyingCostsNoOtherItemOfTheBatch) {
    form->GetView(TMainForm::BalanceView).SetProjection(std::make_unique<ThrowingProjection>());
    ClickAndPump("ButtonConnect");
    // Four events in one drain; the balance view fails on both withdrawals of 600.
    for (const char* name : {"ButtonDeposit200", "ButtonWithdraw600", "ButtonWithdraw80", "ButtonWithdraw600"})
        Click(name);
    const int drainsBefore = counter.drains;
    testing::internal::CaptureStderr();
    Pump();
    EXPECT_EQ(
        "tallivar: Offset 1 not applied (Balance view): Integer overflow\n"
        "tallivar: Offset 3 not applied (Balance view): Integer overflow\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(drainsBefore + 1, counter.drains);
    EXPECT_EQ("Last error: Offset 3 not applied (Balance view): Integer overflow", Text("StatusLastError"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(4u, LogRows().size());
    // The other views applied everything; the failing one went on past its
    // failures, and its lag counts them.
    ExpectViews("Balance: 120", "Alerts: 2", "Events: 4   Volume: 1480", "at offset 3 of 3");
    auto* lag = Find<QLabel>("LabelBalanceLag");
    EXPECT_EQ("lag 2", lag->text().toStdString());
    EXPECT_TRUE(lag->font().bold());
    ExpectLagNormal("LabelFraudLag");
    ExpectLagNormal("LabelAnalyticsLag");

    // Pause and Resume keep the count: the missed events are still missing.
    ClickAndPump("ButtonBalancePause");
    ClickAndPump("ButtonBalancePause");
    EXPECT_EQ("lag 2", Text("LabelBalanceLag"));
    // A replay with a sound read model applies all of them.
    form->GetView(TMainForm::BalanceView).SetProjection(std::make_unique<TBalanceProjection>());
    ClickAndPump("ButtonBalanceReplay");
    EXPECT_EQ("Balance: -1080", Text("LabelBalanceValue"));
    ExpectLagNormal("LabelBalanceLag");
}

TEST_F(MainFormTest, DeliveriesFromOtherThreadsReachTheWindow) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    // The four views' sinks and the one from the stream's end.
    const auto sinks = broker->sinks;
    ASSERT_EQ(5u, sinks.size());
    constexpr int kEvents = 2000;
    std::vector<std::thread> threads;
    for (const auto& sink : sinks)
        threads.emplace_back([sink] {
            for (int64_t offset = 0; offset < kEvents; ++offset) sink->OnEvent(offset, "type=deposit;amount=1");
        });
    for (auto& t : threads) t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (form->GetView(TMainForm::AnalyticsView).GetPosition() < kEvents - 1 &&
           std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(static_cast<size_t>(kEvents), LogRows().size());
    ExpectViews("Balance: 2000", "Alerts: 0", "Events: 2000   Volume: 2000", "at offset 1999 of 1999");
}

TEST_F(MainFormTest, ACatchUpShowsTheNewestOffsetTheRateAndAProgressBarWhileFarBehind) {
    int64_t now = 10000;
    form->SetClock([&now] { return now; });
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    ASSERT_EQ(5u, broker->sinks.size());
    ASSERT_EQ("last", broker->starts.back());
    const auto feed = [](const std::shared_ptr<IEventSink>& sink, int64_t from, int64_t to) {
        for (int64_t offset = from; offset <= to; ++offset) sink->OnEvent(offset, "type=deposit;amount=1");
    };
    for (int view = 0; view < 4; ++view) feed(broker->sinks[static_cast<size_t>(view)], 0, 299);
    feed(broker->sinks[4], 5000, 5000);  // the stream's end
    Pump();
    EXPECT_EQ(5000, form->GetNewestOffset());
    const char* const prefixes[] = {"Balance", "Fraud", "Analytics"};
    const auto progress = [&](const char* prefix) { return Find<QProgressBar>(("Progress" + std::string(prefix)).c_str()); };
    const auto catchUp = [&](const char* prefix) { return Text(("Label" + std::string(prefix) + "CatchUp").c_str()); };
    for (const char* prefix : prefixes) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ("newest 5000, 0 events/s", catchUp(prefix));
        EXPECT_TRUE(progress(prefix)->isVisible());
        EXPECT_EQ(300 * 1000 / 5001, progress(prefix)->value());
        // The labels of the view stay as they are: against the log's position.
        EXPECT_EQ("at offset 299 of 299", Text(("Label" + std::string(prefix) + "Position").c_str()));
    }
    now += 1000;
    form->RefreshViews(true);
    EXPECT_EQ("newest 5000, 300 events/s", catchUp("Balance"));
    // Caught up to within a screenful: no bar.
    feed(broker->sinks[1], 300, 5000);
    Pump();
    EXPECT_FALSE(progress("Balance")->isVisible());
    EXPECT_TRUE(progress("Fraud")->isVisible());
    now += 1000;
    form->RefreshViews(true);
    EXPECT_EQ("newest 5000, 4701 events/s", catchUp("Balance"));
    EXPECT_EQ("newest 5000, 0 events/s", catchUp("Fraud"));
    // A paused view is not catching up; nor is anything once disconnected.
    ClickAndPump("ButtonFraudPause");
    EXPECT_FALSE(progress("Fraud")->isVisible());
    EXPECT_TRUE(progress("Analytics")->isVisible());
    ClickAndPump("ButtonConnect");
    for (const char* prefix : prefixes) EXPECT_FALSE(progress(prefix)->isVisible()) << prefix;
}

TEST_F(MainFormTest, TheInMemoryStreamTellsItsNewestOffsetFromItsEnd) {
    ClickAndPump("ButtonConnect");
    EXPECT_EQ("newest -, 0 events/s", Text("LabelAnalyticsCatchUp"));
    ClickAndPump("ButtonDeposit200");
    ClickAndPump("ButtonBalancePause");
    ClickAndPump("ButtonWithdraw80");
    ClickAndPump("ButtonWithdraw80");
    EXPECT_EQ(2, form->GetNewestOffset());
    for (const char* name : {"LabelBalanceCatchUp", "LabelFraudCatchUp", "LabelAnalyticsCatchUp"})
        EXPECT_EQ("newest 2, 0 events/s", Text(name)) << name;
    // Reconnecting reads the kept stream from its end again.
    ClickAndPump("ButtonConnect");
    ClickAndPump("ButtonConnect");
    EXPECT_EQ(2, form->GetNewestOffset());
}

TEST_F(MainFormTest, AFailedConfirmationReachesTheStatusBarFromAnyThreadWhileConnected) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    ClickAndPump("ButtonDeposit200");
    const std::shared_ptr<IBrokerObserver> observer = broker->observer;
    ASSERT_TRUE(observer);
    std::thread([observer] { observer->OnPublishFailed("Receipt timed out"); }).join();
    EXPECT_EQ("Last error: -", Text("StatusLastError")) << "only the window's thread touches the window";
    Pump();
    EXPECT_EQ("Last error: Send failed: Receipt timed out", Text("StatusLastError"));
    EXPECT_TRUE(boxes.empty());

    // Once disconnected the broker has no observer, and the old one posts nothing.
    form->ShowLastError({});
    ClickAndPump("ButtonConnect");
    EXPECT_FALSE(broker->observer);
    observer->OnPublishFailed("late");
    Pump();
    EXPECT_EQ("Last error: -", Text("StatusLastError"));
}

TEST_F(MainFormTest, ALostConnectionAndItsRecoveryShowInTheStatusBar) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    const std::string connected = Text("StatusConnection");
    EXPECT_EQ("Connected to stomp://127.0.0.1:61613", connected);
    const std::shared_ptr<IBrokerObserver> observer = broker->observer;
    ASSERT_TRUE(observer);
    auto* panel = Find<QLabel>("StatusConnection");

    std::thread([observer] { observer->OnConnectionLost("Connection reset by peer", true); }).join();
    Pump();
    EXPECT_EQ("Connection lost; reconnecting...", Text("StatusConnection"));
    EXPECT_EQ("Connection reset by peer\nThe broker closed the connection: it may have been stopped or restarted.",
              panel->toolTip().toStdString());
    // What the window does meanwhile keeps the state shown; errors keep their line.
    ClickAndPump("ButtonDeposit200");
    EXPECT_EQ("Connection lost; reconnecting...", Text("StatusConnection"));
    EXPECT_EQ("Last error: -", Text("StatusLastError"));

    std::thread([observer] { observer->OnConnectionRecovered(); }).join();
    Pump();
    EXPECT_EQ("Reconnected to stomp://127.0.0.1:61613", Text("StatusConnection"));
    EXPECT_TRUE(panel->toolTip().isEmpty());
    observer->OnConnectionLost("Recovery gave up", false);
    Pump();
    EXPECT_EQ("Connection lost", Text("StatusConnection"));
    EXPECT_EQ("Recovery gave up", panel->toolTip().toStdString());
    EXPECT_TRUE(boxes.empty());

    // A report of the old broker still queued when the window connects anew is dropped.
    observer->OnConnectionLost("stale", true);
    Click("ButtonConnect");
    Click("ButtonConnect");
    ASSERT_TRUE(form->IsConnected());
    Pump();
    EXPECT_EQ(connected, Text("StatusConnection"));
    EXPECT_NE(observer, broker->observer);
}

// The window with the RabbitMQ stream broker against the scripted fake STOMP
// broker, which confirms nothing until the test says so.
class AsyncPublishWindowTest : public MainFormTest {
protected:
    void SetUp() override {
        stomp.Start();
        stomp.OnFrame([](ostrel::testing::TFakeConnection&, const ostrel::testing::TFakeFrame& frame) {
            return frame.Command == "SEND";
        });
        MainFormTest::SetUp();
        Find<QCheckBox>("CheckFake")->setChecked(false);
        form->SetRealBrokerChooser([this](std::string&) {
            return std::make_shared<TOstrelEventBroker>(
                std::make_shared<ostrel::TKQConnectionFactory>("guest", "guest", stomp.GetUrl()));
        });
    }
    void TearDown() override {
        MainFormTest::TearDown();
        stomp.Stop();
    }
    // Until the status bar's error line starts with text.
    bool WaitForStatus(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Text("StatusLastError").rfind(text, 0) != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    ostrel::testing::TFakeStompBroker stomp;
};

TEST_F(AsyncPublishWindowTest, ClicksReturnBeforeTheReceiptAndAFailedConfirmationShowsInTheStatusBar) {
    ClickAndPump("ButtonConnect");
    ASSERT_TRUE(form->IsConnected()) << (boxes.empty() ? "" : boxes[0]);
    Click("ButtonDeposit200");
    Click("ButtonWithdraw80");
    // Both are written and await their receipts; neither click waited for one.
    ASSERT_TRUE(stomp.WaitForFrame("SEND", 2));
    EXPECT_EQ("Last error: -", Text("StatusLastError"));
    const auto sends = stomp.FramesOf("SEND");
    for (const auto& send : sends) EXPECT_FALSE(send.Header("receipt").empty());
    EXPECT_EQ("type=deposit;amount=200", sends[0].Body);

    stomp.Connection(static_cast<size_t>(sends[0].Connection))
        ->Send(ostrel::testing::TFakeFrame("RECEIPT", {{"receipt-id", sends[0].Header("receipt")}}));
    stomp.Connection(static_cast<size_t>(sends[1].Connection))
        ->Send(ostrel::testing::TFakeFrame(
            "ERROR", {{"receipt-id", sends[1].Header("receipt")}, {"message", "access refused"}}));
    // The library's error text: the broker's message and the receipt it names.
    ASSERT_TRUE(WaitForStatus("Last error: Send failed: access refused")) << Text("StatusLastError");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(form->IsConnected());
    // The ERROR ended the producer's connection: the next click says so at once.
    form->ShowLastError({});
    ClickAndPump("ButtonWithdraw600");
    EXPECT_EQ(0u, Text("StatusLastError").rfind("Last error: Send failed: ", 0)) << Text("StatusLastError");
    ClickAndPump("ButtonConnect");
    EXPECT_FALSE(form->IsConnected());
}

TEST_F(MainFormTest, EnterPressesOnlyTheFocusedButton) {
    auto* stream = Find<QLineEdit>("EditStream");
    stream->setFocus();
    QTest::keyClick(stream, Qt::Key_Return);
    EXPECT_FALSE(form->IsConnected());
    auto* connectButton = Find<QPushButton>("ButtonConnect");
    connectButton->setFocus();
    QTest::keyClick(connectButton, Qt::Key_Return);
    ASSERT_TRUE(form->IsConnected());
    auto* deposit = Find<QPushButton>("ButtonDeposit200");
    deposit->setFocus();
    QTest::keyClick(deposit, Qt::Key_Return);
    Pump();
    EXPECT_EQ(Rows({{"0", "deposit", "200"}}), LogRows());
    // A selected row of the log: Enter neither disconnects nor publishes.
    auto* list = Find<QTableView>("ListLog");
    list->setFocus();
    list->selectRow(0);
    for (QWidget* target : {static_cast<QWidget*>(list), static_cast<QWidget*>(stream)}) {
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
        Pump();
    }
    EXPECT_TRUE(form->IsConnected());
    EXPECT_EQ(Rows({{"0", "deposit", "200"}}), LogRows());
}

TEST_F(MainFormTest, TheLogFollowsNewEventsOnlyWhileTheUserIsAtItsEnd) {
    ClickAndPump("ButtonConnect");
    auto* list = Find<QTableView>("ListLog");
    QScrollBar* scroll = list->verticalScrollBar();
    const auto lastRowShown = [list] {
        QCoreApplication::processEvents();  // the list lays out new rows later
        return list->rowAt(list->viewport()->height() - 1);
    };
    for (int i = 0; i < 100; ++i) ClickAndPump("ButtonDeposit200");
    EXPECT_EQ(99, lastRowShown());
    ASSERT_GT(scroll->maximum(), 10);
    // Scrolled up to read: new events leave the rows in view where they are.
    scroll->setValue(10);
    for (int i = 0; i < 5; ++i) ClickAndPump("ButtonWithdraw80");
    const int firstShown = list->rowAt(0);
    EXPECT_LT(lastRowShown(), 99);
    EXPECT_EQ(firstShown, list->rowAt(0));
    EXPECT_EQ(10, scroll->value());
    // Back at the end: the log follows again, batch after batch.
    scroll->setValue(scroll->maximum());
    ClickAndPump("ButtonWithdraw80");
    EXPECT_EQ(105, lastRowShown());
    for (int i = 0; i < 30; ++i) ClickAndPump("ButtonWithdraw80");
    EXPECT_EQ(135, lastRowShown());
}

TEST_F(MainFormTest, SinksThatOutliveTheWindowAreHarmless) {
    UseTestBroker();
    ClickAndPump("ButtonConnect");
    const auto sinks = broker->sinks;
    form.reset();
    for (const auto& sink : sinks) sink->OnEvent(0, "type=deposit;amount=1");
    QCoreApplication::processEvents();
    EXPECT_FALSE(broker->inner.IsConnected());
}

}  // namespace
