#pragma once
// The demonstration's main window: a producer panel that appends events to
// the account's stream, the event log, and three projection views that each
// read the stream on their own. It owns the event queue, the four stream views
// and the broker; everything here runs on the window's thread, and events
// reach it only through the queue sinks and WM_EVENTS_PENDING.
#include <QMainWindow>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/BrokerAdapter.h"
#include "app/ErrorHistory.h"
#include "app/EventQueue.h"
#include "app/Projections.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;
class QTableView;
class QTimer;

namespace tallivar {

class TBrokerReports;
class TElidedLabel;
class TEventLogModel;
class TMainForm;

// "-" for a negative offset, else the offset in decimal.
std::string PositionText(int64_t offset);

// One independent reader of the stream: its subscription, the offset it has
// applied up to, its projection and its controls. The event log view has no
// projection and no controls; its events become rows of the log.
class TStreamView {
public:
    TStreamView(std::string name, std::unique_ptr<TProjection> projection, QLabel* valueLabel, QLabel* positionLabel,
                QLabel* lagLabel, QPushButton* pauseButton, QPushButton* replayButton);

    const std::string& GetName() const { return name_; }
    TProjection* GetProjection() const { return projection_.get(); }
    // Swaps the read model, for instance for an instrumented one; the window
    // resets views when it connects or replays.
    void SetProjection(std::unique_ptr<TProjection> projection) { projection_ = std::move(projection); }
    int32_t GetSubscriptionId() const { return subscriptionId_; }
    int64_t GetPosition() const { return position_; }
    // Events passed without being applied (an error other than an unreadable
    // text) since the last reset; they count as lag.
    int64_t GetMissed() const { return missed_; }
    bool GetPaused() const { return paused_; }
    QLabel* GetValueLabel() const { return valueLabel_; }
    QLabel* GetPositionLabel() const { return positionLabel_; }
    QLabel* GetLagLabel() const { return lagLabel_; }
    QPushButton* GetPauseButton() const { return pauseButton_; }
    QPushButton* GetReplayButton() const { return replayButton_; }
    // Events applied per second, over the last second or so.
    int64_t GetRate() const { return rate_; }

private:
    friend class TMainForm;

    std::string name_;
    std::unique_ptr<TProjection> projection_;
    std::shared_ptr<IEventSubscription> subscription_;
    int32_t subscriptionId_ = 0;  // items stamped with any other id are stale
    int64_t position_ = -1;       // last offset applied or skipped
    int64_t missed_ = 0;
    bool paused_ = false;
    int64_t rate_ = 0;
    int64_t rateTime_ = 0;  // when rate_ was last measured, and the position then
    int64_t ratePosition_ = -1;
    QLabel* valueLabel_;  // the controls belong to the window
    QLabel* positionLabel_;
    QLabel* lagLabel_;
    QPushButton* pauseButton_;
    QPushButton* replayButton_;
};

// Makes a view that has applied nothing; its buttons carry index as their tag.
std::unique_ptr<TStreamView> CreateStreamView(std::string name, std::unique_ptr<TProjection> projection,
                                              QLabel* valueLabel, QLabel* positionLabel, QLabel* lagLabel,
                                              QPushButton* pauseButton, QPushButton* replayButton, int index);

class TMainForm final : public QMainWindow {
    Q_OBJECT

public:
    // Yields a broker, not yet connected, for a real message broker, or none
    // when the user cancelled; may change the URL. May raise.
    using TRealBrokerChooser = std::function<std::shared_ptr<IEventBroker>(std::string& url)>;
    // Shows an error text to the user in a modal box.
    using TErrorBox = std::function<void(const QString& text)>;
    // Milliseconds from any fixed point: the clock the views' rates are taken by.
    using TClock = std::function<int64_t()>;

    static constexpr int ViewCount = 4;
    enum TViewIndex { EventLogView = 0, BalanceView = 1, FraudView = 2, AnalyticsView = 3 };

    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    void SetRealBrokerChooser(TRealBrokerChooser chooser) { realBrokerChooser_ = std::move(chooser); }
    void SetErrorBox(TErrorBox errorBox) { errorBox_ = std::move(errorBox); }
    void SetClock(TClock clock) { clock_ = std::move(clock); }
    // The newest offset known to be in the stream: what the broker reports
    // from the stream's end, or the newest any view has seen; -1 for none.
    int64_t GetNewestOffset() const { return newest_; }

    void ConnectBroker();
    void DisconnectBroker();
    void PublishEvent(TAccountEventKind kind, int32_t amount);
    void UpdateControls();
    // The status bar's last-error line; a non-empty text also goes into the
    // error history.
    void ShowLastError(const std::string& text);
    // Opens the error history window, or brings it to the front.
    void ShowErrorHistory();

    void SubscribeView(TStreamView& view, const std::string& startPosition);
    // Whether a subscription that fails to close is reported.
    enum class TCloseReport { Shown, Quiet };
    void CloseView(TStreamView& view, TCloseReport report = TCloseReport::Shown);
    void ResetView(TStreamView& view);
    void PauseOrResume(TStreamView& view);
    void ReplayView(TStreamView& view);
    TStreamView* FindView(int32_t subscriptionId) const;
    void ApplyQueuedEvent(const TQueuedEvent& item);
    void DrainQueue();
    void RefreshViews(bool connected);
    // The rows the event log shows at once: a view further behind than this
    // shows its progress bar.
    int64_t Screenful() const;

    // A sink that queues for this window under the given subscription id.
    std::shared_ptr<IEventSink> CreateQueueSink(int32_t subscriptionId) const;

    bool IsConnected() const { return broker_ != nullptr; }
    const std::string& GetBrokerURL() const { return brokerURL_; }
    TStreamView& GetView(int index) const;
    TEventLogModel& GetLogModel() const { return *logModel_; }

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class TBrokerReports;
    enum class TLinkState { Up, Recovering, Recovered, Down };

    void FormCreate();
    void FormDestroy();
    void BuildControls();
    QGroupBox* BuildViewGroup(const char* groupName, const char* caption, const char* prefix, const char* valueText);

    void ButtonConnectClick();
    void CheckFakeClick();
    void ButtonDeposit200Click();
    void ButtonWithdraw80Click();
    void ButtonWithdraw600Click();
    void ButtonPauseClick(QObject* sender);
    void ButtonReplayClick(QObject* sender);

    void SetWindowTitle();
    std::shared_ptr<IEventBroker> ChooseRealBroker(std::string& url);
    void ReportConnectFailure(const std::string& message);
    // Subscribes the view, or leaves it paused and returns why not.
    std::optional<std::string> TrySubscribe(TStreamView& view, const std::string& startPosition);
    // Disconnects the broker, ignoring its errors, and forgets it.
    void DropBroker();
    // A message at offset that no view can apply; reported once for the stream.
    void ReportSkipped(int64_t offset, const std::string& reason);
    void ShowLinkState(TLinkState state, const std::string& text);
    // An event a view could not apply: the status line and stderr.
    void ReportApplyFailure(const std::string& text) noexcept;
    // The report for an error that no handler expected: stderr and a box.
    void ReportError(const std::string& text) noexcept;
    // Runs a handler so that no exception reaches the toolkit's event loop.
    void Guarded(const std::function<void()>& handler) noexcept;
    TStreamView& ViewOfButton(QObject* button) const;

    std::shared_ptr<IEventBroker> fakeBroker_;  // made on the first in-memory connect, kept
    std::shared_ptr<IEventBroker> broker_;      // set exactly while connected
    // What the connected broker reports later; withdrawn at disconnect.
    std::shared_ptr<TBrokerReports> brokerReports_;
    // The connected broker's connection as last reported, and why it was lost.
    TLinkState linkState_ = TLinkState::Up;
    std::string linkText_;
    std::string brokerURL_;
    std::shared_ptr<TEventQueue> queue_;
    int32_t nextSubscriptionId_ = 0;
    std::array<std::unique_ptr<TStreamView>, ViewCount> views_;

    std::shared_ptr<TWindowHandle> windowHandle_;
    TRealBrokerChooser realBrokerChooser_;
    TErrorBox errorBox_;
    TClock clock_;
    // The subscription from the stream's end that tells the newest offset.
    std::shared_ptr<IEventSubscription> newestSubscription_;
    int32_t newestSubscriptionId_ = 0;
    int64_t newest_ = -1;
    std::array<QLabel*, ViewCount> catchUpLabels_{};
    std::array<QProgressBar*, ViewCount> progressBars_{};
    QTimer* rateTimer_ = nullptr;
    TEventLogModel* logModel_ = nullptr;
    bool followLog_ = true;  // the log's end is in view: new rows scroll in

    QLineEdit* editURL_ = nullptr;
    QLineEdit* editStream_ = nullptr;
    QCheckBox* checkFake_ = nullptr;
    QPushButton* buttonConnect_ = nullptr;
    std::array<QPushButton*, 3> producerButtons_{};
    QTableView* listLog_ = nullptr;
    QLabel* statusConnection_ = nullptr;
    TElidedLabel* statusError_ = nullptr;
    QPushButton* buttonErrorHistory_ = nullptr;
    TErrorHistory errorHistory_;
    TErrorHistoryDialog* errorHistoryDialog_ = nullptr;  // made when first opened; the window owns it
    std::string streamName_;     // of the connected stream
    int64_t skipReported_ = -1;  // the last offset reported as skipped since connecting
};

}  // namespace tallivar
