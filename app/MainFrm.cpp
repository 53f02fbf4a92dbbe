#include "app/MainFrm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/printf.h>
#include <mutex>

#include "app/ConnCfgFrm.h"
#include "app/ErrorHints.h"
#include "app/EventLogModel.h"
#include "app/FakeBroker.h"
#include "app/QtHelpers.h"
#include <ostrel/core/Checked.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>

namespace tallivar {

namespace {
const char* const kTitleSuffix = " - Tallivar";
const char* const kInMemory = "(in-memory)";
const char* const kDisconnected = "Disconnected";
const char* const kConnectedFake = "Connected (fake broker)";
const char* const kConnectedTo = "Connected to %s";
const char* const kReconnecting = "Connection lost; reconnecting...";
const char* const kReconnectedTo = "Reconnected to %s";
const char* const kConnectionLost = "Connection lost";
const char* const kLastError = "Last error: %s";
const char* const kNoError = "-";
const char* const kConnectCaption = "Connect...";
const char* const kDisconnectCaption = "Disconnect";
const char* const kPauseCaption = "Pause";
const char* const kResumeCaption = "Resume";
const char* const kPositionFormat = "at offset %s of %s";
const char* const kLagFormat = "lag %d";
const char* const kConnectionFailed = "Connection failed: %s";
const char* const kSendFailed = "Send failed: %s";
const char* const kSubscribeFailed = "Subscribe failed (%s): %s";
const char* const kCloseFailed = "Close failed (%s): %s";
const char* const kOffsetSkipped = "Offset %d skipped (%s): %s";
const char* const kOffsetNotApplied = "Offset %d not applied (%s): %s";
const char* const kViewError = "%s: %s";
const char* const kCatchUpFormat = "newest %s, %d events/s";
constexpr int kProgressSteps = 1000;
constexpr int kRateIntervalMs = 1000;
const char* const kUnknownError = "Unknown error";
const char* const kErrorHistoryCaption = "Errors (%d)...";
// A report longer than this is cut where the window keeps it.
constexpr int kReportChars = 4000;

const char* const kDefaultBrokerURL = "stomp://127.0.0.1:61613";
const char* const kDefaultStream = "account-42";
const char* const kViewNames[] = {"Event log", "Balance view", "Fraud alerts", "Analytics"};

const char* const kWindowFont = "Segoe UI";
constexpr int kWindowFontPixels = 13;
constexpr int kValueFontPixels = 19;
constexpr int kClientWidth = 900, kClientHeight = 640;
// How the body's width is shared as the window grows: about 420 pixels of
// the first 900 go to the log. The views' panels share the height evenly.
constexpr int kLogStretch = 9, kViewsStretch = 10;
constexpr int kLogMinRows = 6;
constexpr int kStreamEditWidth = 160;
constexpr int kColumnWidths[] = {80, 120, 100};
constexpr int kStatusConnectionWidth = 320, kStatusErrorWidth = 50;
const char* const kTagProperty = "tag";

// The URL as the window shows it: the password in the user information of
// each broker address (a failover list has several) reads "***". Errs on the
// side of hiding: all between an address's first ":" and its "@" goes.
std::string URLForDisplay(const std::string& url) {
    const char* const kSchemeEnd = "://";
    const char* const kAddressEnd = "?,)";
    std::string shown;
    size_t pos = 0;
    for (size_t scheme; (scheme = url.find(kSchemeEnd, pos)) != std::string::npos;) {
        const size_t start = scheme + 3;
        const size_t end = std::min(url.find_first_of(kAddressEnd, start), url.size());
        const size_t at = url.find('@', start);
        const size_t colon = url.find(':', start);
        if (at < end && colon < at) {
            shown.append(url, pos, colon + 1 - pos);
            shown += "***";
            pos = at;
        } else {
            shown.append(url, pos, start - pos);
            pos = start;
        }
    }
    shown.append(url, pos);
    return shown;
}

// The real-broker choice: the connection dialog over the window. A cancelled
// dialog yields no broker; Ok has written the confirmed URL back.
std::shared_ptr<IEventBroker> ChooseBrokerByDialog(std::string& url, QWidget* owner) {
    const std::optional<TConnectionSettings> settings = ShowConnectionDialog(url, owner);
    if (!settings) return nullptr;
    return std::make_shared<TOstrelEventBroker>(CreateFactory(*settings));
}

}  // namespace

// The window's observer of one connected broker: hands each report to the
// window's thread, where it shows in the status bar. Callable on any thread;
// after Withdraw it posts nothing, and the window withdraws it before it
// drops the broker or goes away. A report of the connection's state that
// arrives once another broker is connected is dropped.
class TBrokerReports final : public IBrokerObserver, public std::enable_shared_from_this<TBrokerReports> {
public:
    explicit TBrokerReports(TMainForm* form) : form_(form) {}

    void OnPublishFailed(const std::string& text) override {
        Post([text](TMainForm& form) { form.ShowLastError(fmt::sprintf(kSendFailed, text)); });
    }
    void OnConnectionLost(const std::string& text, bool recovering) override {
        PostState(recovering ? TMainForm::TLinkState::Recovering : TMainForm::TLinkState::Down, text);
    }
    void OnConnectionRecovered() override { PostState(TMainForm::TLinkState::Recovered, {}); }

    void Withdraw() {
        std::lock_guard lock(mutex_);
        form_ = nullptr;
    }

private:
    void PostState(TMainForm::TLinkState state, const std::string& text) {
        Post([self = shared_from_this(), state, text](TMainForm& form) {
            if (form.brokerReports_ == self) form.ShowLinkState(state, text);
        });
    }
    void Post(std::function<void(TMainForm&)> report) {
        std::lock_guard lock(mutex_);
        if (form_ == nullptr) return;
        // Queued to the window: Qt drops it if the window goes first.
        QMetaObject::invokeMethod(
            form_, [form = form_, report = std::move(report)] { form->Guarded([&] { report(*form); }); },
            Qt::QueuedConnection);
    }

    std::mutex mutex_;
    TMainForm* form_;
};

std::string PositionText(int64_t offset) { return offset < 0 ? std::string(kNoError) : ostrel::IntToStr(offset); }

TStreamView::TStreamView(std::string name, std::unique_ptr<TProjection> projection, QLabel* valueLabel,
                         QLabel* positionLabel, QLabel* lagLabel, QPushButton* pauseButton, QPushButton* replayButton)
    : name_(std::move(name)),
      projection_(std::move(projection)),
      valueLabel_(valueLabel),
      positionLabel_(positionLabel),
      lagLabel_(lagLabel),
      pauseButton_(pauseButton),
      replayButton_(replayButton) {}

std::unique_ptr<TStreamView> CreateStreamView(std::string name, std::unique_ptr<TProjection> projection,
                                              QLabel* valueLabel, QLabel* positionLabel, QLabel* lagLabel,
                                              QPushButton* pauseButton, QPushButton* replayButton, int index) {
    auto view = std::make_unique<TStreamView>(std::move(name), std::move(projection), valueLabel, positionLabel,
                                              lagLabel, pauseButton, replayButton);
    if (pauseButton) pauseButton->setProperty(kTagProperty, index);
    if (replayButton) replayButton->setProperty(kTagProperty, index);
    if (TProjection* projection = view->GetProjection()) projection->Reset();
    return view;
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    realBrokerChooser_ = [this](std::string& url) { return ChooseBrokerByDialog(url, this); };
    clock_ = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    errorBox_ = [this](const QString& text) { QMessageBox::critical(this, windowTitle(), text, QMessageBox::Ok); };
    // Sinks may post from any thread; postEvent is safe there, and the handle
    // is withdrawn before the window goes.
    windowHandle_ = std::make_shared<TWindowHandle>(
        [this] { QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(WM_EVENTS_PENDING))); });
    BuildControls();
    FormCreate();
}

TMainForm::~TMainForm() {
    // The window's base part hides the children as it goes, which resizes the
    // log: its scroll bar must not call back into what is gone by then.
    if (listLog_) listLog_->verticalScrollBar()->disconnect(this);
    FormDestroy();
}

void TMainForm::BuildControls() {
    setFont(PixelFont(kWindowFont, kWindowFontPixels));

    auto* central = new QWidget;
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(4, 4, 4, 4);
    outer->setSpacing(4);

    auto* groupConnection = Make<QGroupBox>("GroupConnection", QStringLiteral("Connection"));
    // The connection and producer panels keep the height their controls
    // need; the rest of the height goes to the log and the views.
    groupConnection->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* connectionGrid = new QGridLayout(groupConnection);
    auto* labelURL = Make<QLabel>("LabelURL", QStringLiteral("Broker URL"));
    editURL_ = Make<QLineEdit>("EditURL");
    editURL_->setFocusPolicy(Qt::ClickFocus);
    SetReadOnlyLook(editURL_, true);
    auto* labelStream = Make<QLabel>("LabelStream", QStringLiteral("Stream"));
    editStream_ = Make<QLineEdit>("EditStream", Latin(kDefaultStream));
    editStream_->setFixedWidth(kStreamEditWidth);
    checkFake_ = Make<QCheckBox>("CheckFake", QStringLiteral("Use fake in-memory broker"));
    checkFake_->setChecked(true);
    buttonConnect_ = Make<QPushButton>("ButtonConnect", Latin(kConnectCaption));
    buttonConnect_->setDefault(true);
    connectionGrid->addWidget(labelURL, 0, 0);
    connectionGrid->addWidget(editURL_, 0, 1);
    connectionGrid->addWidget(labelStream, 0, 2);
    connectionGrid->addWidget(editStream_, 0, 3);
    connectionGrid->addWidget(buttonConnect_, 0, 4, Qt::AlignRight | Qt::AlignTop);
    connectionGrid->addWidget(checkFake_, 1, 1, 1, 3);
    connectionGrid->setColumnStretch(1, 1);
    outer->addWidget(groupConnection);

    auto* groupProducer = Make<QGroupBox>("GroupProducer", QStringLiteral("Producer"));
    groupProducer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* producerRow = new QHBoxLayout(groupProducer);
    const char* const producerNames[] = {"ButtonDeposit200", "ButtonWithdraw80", "ButtonWithdraw600"};
    const char* const producerCaptions[] = {"Deposit 200", "Withdraw 80", "Withdraw 600"};
    for (size_t i = 0; i < producerButtons_.size(); ++i) {
        producerButtons_[i] = Make<QPushButton>(producerNames[i], Latin(producerCaptions[i]));
        producerRow->addWidget(producerButtons_[i]);
    }
    producerRow->addStretch(1);
    outer->addWidget(groupProducer);

    auto* body = new QHBoxLayout;
    body->setSpacing(4);
    auto* groupLog = Make<QGroupBox>("GroupLog", QStringLiteral("Event log"));
    auto* logLayout = new QVBoxLayout(groupLog);
    logModel_ = new TEventLogModel(this);
    listLog_ = Make<QTableView>("ListLog");
    listLog_->setModel(logModel_);
    listLog_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    listLog_->setSelectionBehavior(QAbstractItemView::SelectRows);
    listLog_->setSelectionMode(QAbstractItemView::SingleSelection);
    listLog_->setShowGrid(false);
    listLog_->setWordWrap(false);
    listLog_->setCornerButtonEnabled(false);
    // Fixed row heights keep the view's cost independent of the row count.
    listLog_->verticalHeader()->hide();
    listLog_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    listLog_->verticalHeader()->setDefaultSectionSize(listLog_->fontMetrics().height() + 4);
    listLog_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    listLog_->horizontalHeader()->setHighlightSections(false);
    // The last column takes what the others leave, so no blank strip remains.
    listLog_->horizontalHeader()->setStretchLastSection(true);
    for (int column = 0; column < TEventLogModel::ColumnCount; ++column)
        listLog_->setColumnWidth(column, kColumnWidths[column]);
    // The log follows new rows only while the user is at its end, so that a
    // row scrolled to stays in view while events flow. The list lays out new
    // rows later than they are added; the range it then grows to is followed.
    QScrollBar* logScroll = listLog_->verticalScrollBar();
    connect(logScroll, &QScrollBar::valueChanged, this,
            [this, logScroll](int value) { followLog_ = value >= logScroll->maximum(); });
    connect(logScroll, &QScrollBar::rangeChanged, this, [this, logScroll](int, int maximum) {
        if (followLog_) logScroll->setValue(maximum);
    });
    // Never narrower than its columns, nor shorter than a few rows.
    listLog_->setMinimumSize(kColumnWidths[0] + kColumnWidths[1] + kColumnWidths[2] +
                                 listLog_->verticalScrollBar()->sizeHint().width() + 2 * listLog_->frameWidth(),
                             listLog_->horizontalHeader()->sizeHint().height() +
                                 kLogMinRows * listLog_->verticalHeader()->defaultSectionSize());
    logLayout->addWidget(listLog_);
    body->addWidget(groupLog, kLogStretch);

    auto* panelViews = Make<QWidget>("PanelViews");
    auto* viewsLayout = new QVBoxLayout(panelViews);
    viewsLayout->setContentsMargins(0, 0, 0, 0);
    viewsLayout->setSpacing(4);
    viewsLayout->addWidget(BuildViewGroup("GroupBalance", kViewNames[BalanceView], "Balance", "Balance: 0"), 1);
    viewsLayout->addWidget(BuildViewGroup("GroupFraud", kViewNames[FraudView], "Fraud", "Alerts: 0"), 1);
    viewsLayout->addWidget(
        BuildViewGroup("GroupAnalytics", kViewNames[AnalyticsView], "Analytics", "Events: 0   Volume: 0"), 1);
    body->addWidget(panelViews, kViewsStretch);
    outer->addLayout(body, 1);
    setCentralWidget(central);

    auto* bar = Make<QStatusBar>("StatusBar");
    statusConnection_ = Make<QLabel>("StatusConnection");
    statusConnection_->setFixedWidth(kStatusConnectionWidth);
    statusError_ = Make<TElidedLabel>("StatusLastError");
    statusError_->setMinimumWidth(kStatusErrorWidth);
    for (QLabel* panel : {statusConnection_, static_cast<QLabel*>(statusError_)}) panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The last panel takes the rest of the bar, as a status bar's last panel does.
    bar->addWidget(statusConnection_);
    bar->addWidget(statusError_, 1);
    buttonErrorHistory_ = Make<QPushButton>("ButtonErrorHistory", QFormat(kErrorHistoryCaption, 0));
    buttonErrorHistory_->setFocusPolicy(Qt::NoFocus);
    bar->addPermanentWidget(buttonErrorHistory_);
    connect(buttonErrorHistory_, &QPushButton::clicked, this, [this] { Guarded([this] { ShowErrorHistory(); }); });
    setStatusBar(bar);

    resize(kClientWidth, kClientHeight);
    // The layouts give the window its minimum size: below it nothing would fit.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));

    connect(buttonConnect_, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonConnectClick(); }); });
    connect(checkFake_, &QCheckBox::toggled, this, [this] { Guarded([this] { CheckFakeClick(); }); });
    connect(producerButtons_[0], &QPushButton::clicked, this, [this] { Guarded([this] { ButtonDeposit200Click(); }); });
    connect(producerButtons_[1], &QPushButton::clicked, this, [this] { Guarded([this] { ButtonWithdraw80Click(); }); });
    connect(producerButtons_[2], &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonWithdraw600Click(); }); });
}

QGroupBox* TMainForm::BuildViewGroup(const char* groupName, const char* caption, const char* prefix,
                                     const char* valueText) {
    const std::string p(prefix);
    auto* group = Make<QGroupBox>(groupName, Latin(caption));
    auto* layout = new QVBoxLayout(group);
    auto* value = Make<QLabel>(("Label" + p + "Value").c_str(), Latin(valueText));
    value->setFont(BoldFont(font(), kValueFontPixels));
    auto* position = Make<QLabel>(("Label" + p + "Position").c_str(), QStringLiteral("at offset - of -"));
    auto* lag = Make<QLabel>(("Label" + p + "Lag").c_str(), QStringLiteral("lag 0"));
    auto* catchUp = Make<QLabel>(("Label" + p + "CatchUp").c_str(), QFormat(kCatchUpFormat, std::string(kNoError), 0));
    auto* progress = Make<QProgressBar>(("Progress" + p).c_str());
    progress->setRange(0, kProgressSteps);
    progress->setTextVisible(true);
    // Shown only while the view is far behind; its room is kept, so that the
    // panel does not jump.
    QSizePolicy keepRoom = progress->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    progress->setSizePolicy(keepRoom);
    progress->hide();
    auto* pause = Make<QPushButton>(("Button" + p + "Pause").c_str(), Latin(kPauseCaption));
    auto* replay = Make<QPushButton>(("Button" + p + "Replay").c_str(), QStringLiteral("Replay"));
    layout->addWidget(value);
    layout->addWidget(position);
    // The catch-up's figures share the lag's line, its bar the buttons' line.
    auto* lagLine = new QHBoxLayout;
    lagLine->addWidget(lag);
    lagLine->addStretch(1);
    lagLine->addWidget(catchUp);
    layout->addLayout(lagLine);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(pause);
    buttons->addWidget(replay);
    buttons->addWidget(progress, 1);
    layout->addLayout(buttons);
    layout->addStretch(1);  // a taller panel keeps its controls together at the top
    // One handler for the three Pause buttons and one for the three Replay
    // buttons; each finds its view by the button's tag.
    connect(pause, &QPushButton::clicked, this, [this, pause] { Guarded([this, pause] { ButtonPauseClick(pause); }); });
    connect(replay, &QPushButton::clicked, this,
            [this, replay] { Guarded([this, replay] { ButtonReplayClick(replay); }); });
    return group;
}

void TMainForm::FormCreate() {
    SetWindowTitle();
    queue_ = std::make_shared<TEventQueue>();
    brokerURL_ = kDefaultBrokerURL;
    views_[EventLogView] =
        CreateStreamView(kViewNames[EventLogView], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, EventLogView);
    const char* const prefixes[] = {nullptr, "Balance", "Fraud", "Analytics"};
    std::unique_ptr<TProjection> projections[] = {nullptr, std::make_unique<TBalanceProjection>(),
                                                  std::make_unique<TFraudAlertProjection>(),
                                                  std::make_unique<TAnalyticsProjection>()};
    for (int i = BalanceView; i < ViewCount; ++i) {
        const QString p = Latin(prefixes[i]);
        views_[i] = CreateStreamView(
            kViewNames[i], std::move(projections[i]), findChild<QLabel*>("Label" + p + "Value"),
            findChild<QLabel*>("Label" + p + "Position"), findChild<QLabel*>("Label" + p + "Lag"),
            findChild<QPushButton*>("Button" + p + "Pause"), findChild<QPushButton*>("Button" + p + "Replay"), i);
        catchUpLabels_[static_cast<size_t>(i)] = findChild<QLabel*>("Label" + p + "CatchUp");
        progressBars_[static_cast<size_t>(i)] = findChild<QProgressBar*>("Progress" + p);
    }
    // The rates fall to 0 when events stop: measured also without a drain.
    rateTimer_ = new QTimer(this);
    connect(rateTimer_, &QTimer::timeout, this, [this] { Guarded([this] { RefreshViews(IsConnected()); }); });
    rateTimer_->start(kRateIntervalMs);
    UpdateControls();
}

void TMainForm::FormDestroy() {
    // From here on a late delivery from another thread posts nothing.
    windowHandle_->Invalidate();
    Guarded([this] { DisconnectBroker(); });
    fakeBroker_.reset();
    for (auto& view : views_) view.reset();
    queue_.reset();
}

void TMainForm::SetWindowTitle() {
    // The caption alone: an application display name would be appended by the
    // platform to every other window's caption, the dialogs' included.
    setWindowTitle(ToQString(ClientLibraryText() + kTitleSuffix));
}

std::shared_ptr<IEventBroker> TMainForm::ChooseRealBroker(std::string& url) { return realBrokerChooser_(url); }

void TMainForm::ButtonConnectClick() {
    if (IsConnected())
        DisconnectBroker();
    else
        ConnectBroker();
}

void TMainForm::CheckFakeClick() { UpdateControls(); }

void TMainForm::ButtonDeposit200Click() { PublishEvent(TAccountEventKind::Deposit, 200); }
void TMainForm::ButtonWithdraw80Click() { PublishEvent(TAccountEventKind::Withdraw, 80); }
void TMainForm::ButtonWithdraw600Click() { PublishEvent(TAccountEventKind::Withdraw, 600); }

TStreamView& TMainForm::ViewOfButton(QObject* button) const { return GetView(button->property(kTagProperty).toInt()); }

void TMainForm::ButtonPauseClick(QObject* sender) { PauseOrResume(ViewOfButton(sender)); }
void TMainForm::ButtonReplayClick(QObject* sender) { ReplayView(ViewOfButton(sender)); }

TStreamView& TMainForm::GetView(int index) const {
    ostrel::Assert(index >= 0 && index < ViewCount);
    return *views_[static_cast<size_t>(index)];
}

void TMainForm::ConnectBroker() {
    const std::string streamName = ostrel::Trim(ToStdString(editStream_->text()));
    // Refused before anything opens, in both modes: the name is a queue name.
    try {
        CheckStreamName(streamName);
    } catch (const std::exception& e) {
        ReportConnectFailure(e.what());
        return;
    }
    std::shared_ptr<IEventBroker> broker;
    if (checkFake_->isChecked()) {
        if (!fakeBroker_) fakeBroker_ = std::make_shared<TFakeEventBroker>();
        broker = fakeBroker_;
    } else {
        try {
            broker = ChooseRealBroker(brokerURL_);
        } catch (const std::exception& e) {
            UpdateControls();  // the dialog may have confirmed a new URL
            ReportConnectFailure(e.what());
            return;
        }
        if (!broker) return;
        // Shows the URL just confirmed, also when the connect fails.
        UpdateControls();
    }
    // The hourglass until the views are subscribed: with a real broker each
    // subscription waits for the broker too.
    TWaitCursor wait;
    auto reports = std::make_shared<TBrokerReports>(this);
    broker->SetObserver(reports);
    try {
        broker->Connect(streamName);
    } catch (const std::exception& e) {
        broker->SetObserver(nullptr);
        reports->Withdraw();
        wait.Restore();
        ReportConnectFailure(e.what());
        return;
    }
    broker_ = broker;
    brokerReports_ = std::move(reports);
    streamName_ = streamName;
    skipReported_ = -1;
    newest_ = -1;
    linkState_ = TLinkState::Up;
    linkText_.clear();
    ShowLastError({});
    logModel_->Clear();
    for (auto& view : views_) {
        ResetView(*view);
        // A subscription the broker refuses (a name it reserves, a queue of
        // another type) fails the connect with the broker's reason: every
        // other view would be refused alike.
        if (std::optional<std::string> error = TrySubscribe(*view, FirstStartText)) {
            for (auto& opened : views_) CloseView(*opened, TCloseReport::Quiet);
            DropBroker();
            wait.Restore();
            ReportConnectFailure(*error);
            UpdateControls();
            return;
        }
    }
    // From the stream's end: the newest offset, ahead of the views' catch-up.
    // Without it the views' own newest offset stands in.
    nextSubscriptionId_ = ostrel::CheckedAdd(nextSubscriptionId_, int32_t{1});
    newestSubscriptionId_ = nextSubscriptionId_;
    try {
        newestSubscription_ = broker_->Subscribe(LastStartText, CreateQueueSink(newestSubscriptionId_));
    } catch (const std::exception&) {
        newestSubscriptionId_ = 0;
    }
    UpdateControls();
}

void TMainForm::ReportConnectFailure(const std::string& message) {
    const std::string text = fmt::sprintf(kConnectionFailed, message);
    ShowLastError(text);
    // Under the library's text, what it means in the user's words.
    errorBox_(ToQString(WithUserHint(text, message, checkFake_->isChecked() ? std::string() : brokerURL_)));
}

void TMainForm::ShowLinkState(TLinkState state, const std::string& text) {
    linkState_ = state;
    linkText_ = text;
    UpdateControls();
}

void TMainForm::DisconnectBroker() {
    if (!IsConnected()) return;
    // Closing the broker ends every subscription with it: a subscription that
    // fails to close on its own (its connection already gone, say) is no
    // error of the user's.
    for (auto& view : views_) CloseView(*view, TCloseReport::Quiet);
    newestSubscriptionId_ = 0;
    if (auto newest = std::move(newestSubscription_)) {
        try {
            newest->Close();
        } catch (const std::exception&) {
            // Ends with the broker's connection all the same.
        }
    }
    DropBroker();
    UpdateControls();
}

void TMainForm::DropBroker() {
    try {
        broker_->Disconnect();
    } catch (const std::exception&) {
        // A broker that fails to disconnect is dropped all the same.
    }
    // After Disconnect: sends that fail while it closes are still reported.
    broker_->SetObserver(nullptr);
    brokerReports_->Withdraw();
    brokerReports_.reset();
    broker_.reset();
}

void TMainForm::PublishEvent(TAccountEventKind kind, int32_t amount) {
    if (!IsConnected()) return;
    try {
        broker_->Publish(FormatEvent(kind, amount));
    } catch (const std::exception& e) {
        ShowLastError(fmt::sprintf(kSendFailed, e.what()));
    }
}

void TMainForm::ShowLastError(const std::string& text) {
    // One line in the panel, cut to its width; the tooltip and the history
    // hold the report (a huge one cut at kReportChars).
    const QString report = OneLine(ToQString(text), kReportChars).trimmed();
    statusError_->SetFullText(Latin(kLastError).replace(QStringLiteral("%s"), text.empty() ? Latin(kNoError) : report));
    if (text.empty()) return;
    errorHistory_.Add(report);
    buttonErrorHistory_->setText(QFormat(kErrorHistoryCaption, errorHistory_.TotalCount()));
    if (errorHistoryDialog_) errorHistoryDialog_->Refresh();
}

void TMainForm::ShowErrorHistory() {
    if (!errorHistoryDialog_) {
        errorHistoryDialog_ = new TErrorHistoryDialog(errorHistory_, this);
    }
    errorHistoryDialog_->Refresh();
    errorHistoryDialog_->show();
    errorHistoryDialog_->raise();
    errorHistoryDialog_->activateWindow();
}

void TMainForm::ReportSkipped(int64_t offset, const std::string& reason) {
    // Every view passes the same message: it is reported once, for the stream.
    if (offset <= skipReported_) return;
    skipReported_ = offset;
    ShowLastError(fmt::sprintf(kOffsetSkipped, offset, streamName_, reason));
}

void TMainForm::UpdateControls() {
    const bool connected = IsConnected();
    buttonConnect_->setText(Latin(connected ? kDisconnectCaption : kConnectCaption));
    checkFake_->setEnabled(!connected);
    SetReadOnlyLook(editStream_, connected);
    editURL_->setText(checkFake_->isChecked() ? Latin(kInMemory) : ToQString(URLForDisplay(brokerURL_)));
    if (!connected)
        statusConnection_->setText(Latin(kDisconnected));
    else if (checkFake_->isChecked())
        statusConnection_->setText(Latin(kConnectedFake));
    else if (linkState_ == TLinkState::Recovering)
        statusConnection_->setText(Latin(kReconnecting));
    else if (linkState_ == TLinkState::Down)
        statusConnection_->setText(Latin(kConnectionLost));
    else
        statusConnection_->setText(
            QFormat(linkState_ == TLinkState::Recovered ? kReconnectedTo : kConnectedTo, URLForDisplay(brokerURL_)));
    // Why the connection went, while it is gone.
    const bool lost = connected && (linkState_ == TLinkState::Recovering || linkState_ == TLinkState::Down);
    statusConnection_->setToolTip(lost ? ToQString(WithUserHint(linkText_, linkText_, brokerURL_)) : QString());
    if (statusError_->GetFullText().isEmpty()) ShowLastError({});
    for (QPushButton* button : producerButtons_) button->setEnabled(connected);
    RefreshViews(connected);
}

std::shared_ptr<IEventSink> TMainForm::CreateQueueSink(int32_t subscriptionId) const {
    return std::make_shared<TQueueSink>(queue_, windowHandle_, subscriptionId);
}

void TMainForm::SubscribeView(TStreamView& view, const std::string& startPosition) {
    if (std::optional<std::string> error = TrySubscribe(view, startPosition))
        ShowLastError(fmt::sprintf(kSubscribeFailed, view.name_, *error));
}

std::optional<std::string> TMainForm::TrySubscribe(TStreamView& view, const std::string& startPosition) {
    nextSubscriptionId_ = ostrel::CheckedAdd(nextSubscriptionId_, int32_t{1});
    view.subscriptionId_ = nextSubscriptionId_;
    view.paused_ = false;
    try {
        if (!broker_) throw ostrel::Exception("Not connected");
        view.subscription_ = broker_->Subscribe(startPosition, CreateQueueSink(view.subscriptionId_));
    } catch (const std::exception& e) {
        // Left paused, so that Resume tries again.
        view.subscriptionId_ = 0;
        view.subscription_.reset();
        view.paused_ = true;
        return std::string(e.what());
    }
    return std::nullopt;
}

void TMainForm::CloseView(TStreamView& view, TCloseReport report) {
    // Every item of the old subscription still queued is stale from here on.
    view.subscriptionId_ = 0;
    if (view.subscription_) {
        try {
            view.subscription_->Close();
        } catch (const std::exception& e) {
            if (report == TCloseReport::Shown) ShowLastError(fmt::sprintf(kCloseFailed, view.name_, e.what()));
        }
    }
    view.subscription_.reset();
}

void TMainForm::ResetView(TStreamView& view) {
    if (view.projection_) view.projection_->Reset();
    view.position_ = -1;
    view.missed_ = 0;
    view.paused_ = false;
}

void TMainForm::PauseOrResume(TStreamView& view) {
    if (view.paused_) {
        // Continue after the last event applied; the projection keeps its value.
        SubscribeView(view, view.position_ < 0 ? std::string(FirstStartText)
                                               : OffsetStartText(ostrel::CheckedAdd(view.position_, int64_t{1})));
    } else {
        CloseView(view);
        view.paused_ = true;
    }
    UpdateControls();
}

void TMainForm::ReplayView(TStreamView& view) {
    CloseView(view);
    ResetView(view);
    SubscribeView(view, FirstStartText);
    UpdateControls();
}

TStreamView* TMainForm::FindView(int32_t subscriptionId) const {
    if (subscriptionId == 0) return nullptr;
    for (const auto& view : views_)
        if (view->subscriptionId_ == subscriptionId) return view.get();
    return nullptr;
}

void TMainForm::ApplyQueuedEvent(const TQueuedEvent& item) {
    if (item.SubscriptionId != 0 && item.SubscriptionId == newestSubscriptionId_) {
        newest_ = std::max(newest_, item.Offset);
        return;
    }
    TStreamView* view = FindView(item.SubscriptionId);
    if (!view) return;  // from a subscription closed or replaced since
    if (!item.ErrorText.empty() && item.Offset < 0) {
        ShowLastError(fmt::sprintf(kViewError, view->name_, item.ErrorText));
        return;
    }
    if (item.Offset <= view->position_) return;  // already seen
    if (!item.ErrorText.empty()) {
        // A message that holds no event: passed like an unreadable text.
        ReportSkipped(item.Offset, item.ErrorText);
        view->position_ = item.Offset;
        return;
    }
    try {
        const TAccountEvent event = ParseEvent(item.Text, item.Offset);
        if (view->projection_)
            view->projection_->Apply(event);
        else
            logModel_->AddRow(event);
    } catch (const ostrel::EConvertError& e) {
        // Skipped, not retried: the position moves past it so the lag clears.
        ReportSkipped(item.Offset, e.what());
    } catch (const std::exception& e) {
        // The view goes on with the events after it but counts this one as
        // missed, so its lag never reads 0 while its value lacks an event.
        ReportApplyFailure(fmt::sprintf(kOffsetNotApplied, item.Offset, view->name_, e.what()));
        ++view->missed_;
    }
    view->position_ = item.Offset;
}

void TMainForm::ReportApplyFailure(const std::string& text) noexcept {
    std::fprintf(stderr, "tallivar: %s\n", text.c_str());
    std::fflush(stderr);
    try {
        ShowLastError(text);
    } catch (...) {
        // The report has reached stderr.
    }
}

void TMainForm::DrainQueue() {
    std::vector<TQueuedEvent> batch = queue_->TakeAll();
    if (batch.empty()) return;
    {
        TEventLogUpdate update(*logModel_);
        for (const TQueuedEvent& item : batch) ApplyQueuedEvent(item);
    }
    batch.clear();
    UpdateControls();
}

int64_t TMainForm::Screenful() const {
    const int rowHeight = std::max(listLog_->verticalHeader()->defaultSectionSize(), 1);
    return std::max(listLog_->viewport()->height() / rowHeight, 1);
}

void TMainForm::RefreshViews(bool connected) {
    const int64_t head = views_[EventLogView]->position_;
    const int64_t now = clock_();
    for (auto& each : views_) {
        TStreamView& view = *each;
        newest_ = std::max(newest_, view.position_);
        // Events applied over the last interval; a reset starts afresh.
        if (view.position_ < view.ratePosition_ || view.rateTime_ == 0 || now < view.rateTime_) {
            view.rateTime_ = now;
            view.ratePosition_ = view.position_;
        } else if (now - view.rateTime_ >= kRateIntervalMs) {
            view.rate_ = (view.position_ - view.ratePosition_) * 1000 / (now - view.rateTime_);
            view.rateTime_ = now;
            view.ratePosition_ = view.position_;
        }
    }
    const int64_t screenful = Screenful();
    for (int i = BalanceView; i < ViewCount; ++i) {
        TStreamView& view = *views_[static_cast<size_t>(i)];
        if (view.projection_ && view.valueLabel_) view.valueLabel_->setText(ToQString(view.projection_->DisplayText()));
        if (view.positionLabel_)
            view.positionLabel_->setText(QFormat(kPositionFormat, PositionText(view.position_), PositionText(head)));
        const int64_t lag =
            ostrel::CheckedAdd(std::max<int64_t>(ostrel::CheckedSub(head, view.position_), 0), view.missed_);
        if (view.lagLabel_) {
            view.lagLabel_->setText(QFormat(kLagFormat, lag));
            SetAlertLook(view.lagLabel_, lag > 0);  // red and bold while behind
        }
        if (view.pauseButton_) {
            view.pauseButton_->setEnabled(connected);
            view.pauseButton_->setText(Latin(view.paused_ ? kResumeCaption : kPauseCaption));
        }
        if (view.replayButton_) view.replayButton_->setEnabled(connected);
        if (QLabel* catchUp = catchUpLabels_[static_cast<size_t>(i)])
            catchUp->setText(QFormat(kCatchUpFormat, PositionText(newest_), view.rate_));
        if (QProgressBar* progress = progressBars_[static_cast<size_t>(i)]) {
            // While more than a screenful behind the newest offset.
            const int64_t behind = newest_ - view.position_;
            const bool far = connected && !view.paused_ && behind > screenful;
            if (far) {
                const double done = static_cast<double>(view.position_ + 1) / static_cast<double>(newest_ + 1);
                progress->setValue(static_cast<int>(done * kProgressSteps));
            }
            progress->setVisible(far);
        }
    }
}

bool TMainForm::event(QEvent* event) {
    if (event->type() == static_cast<QEvent::Type>(WM_EVENTS_PENDING)) {
        Guarded([this] { DrainQueue(); });
        return true;
    }
    return QMainWindow::event(event);
}

void TMainForm::keyPressEvent(QKeyEvent* event) {
    // Enter that no control took presses the focused button and nothing
    // else: on the log or an edit it must not connect or disconnect.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        if (focused && focused->isEnabled()) focused->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void TMainForm::Guarded(const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (const std::exception& e) {
        ReportError(e.what());
    } catch (...) {
        ReportError(kUnknownError);
    }
}

void TMainForm::ReportError(const std::string& text) noexcept {
    std::fprintf(stderr, "tallivar: %s\n", text.c_str());
    std::fflush(stderr);
    try {
        errorBox_(ToQString(text));
    } catch (...) {
        // The report has reached stderr; a failing box must not take the program down.
    }
}

}  // namespace tallivar
