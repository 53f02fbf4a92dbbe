#include "app/ConnCfgFrm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/BrokerAdapter.h"
#include "app/ErrorHints.h"
#include "app/QtHelpers.h"
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Settings.h>

namespace tallivar {

namespace {
const char* const kCaption = "Connection configuration";
const char* const kLabelURL = "&Broker URL";
const char* const kLabelUser = "&User";
const char* const kLabelPass = "&Password";
const char* const kConnectedWith = "Connected with";
const char* const kHintURL = "Server";
const char* const kHintUser = "User name";
const char* const kHintPass = "Password";
const char* const kOk = "Ok";
const char* const kCancel = "Cancel";
const char* const kTestConnection = "Test connection";
const char* const kUnknownError = "Unknown error";
const char* const kInterfaceNotSupported = "Interface not supported";

const char* const kDefaultURL = "stomp://127.0.0.1";
const char* const kDefaultUser = "guest";

const char* const kFont = "Tahoma";
constexpr int kFontPixels = 11;
constexpr int kClientWidth = 475, kClientHeight = 198;
constexpr int kMargin = 8, kSpacing = 6;
constexpr int kEditWidth = 369;
constexpr int kButtonWidth = 75, kButtonHeight = 25, kTestButtonWidth = 192;

}  // namespace

std::shared_ptr<ostrel::IConnectionFactory> CreateFactory(const TConnectionSettings& settings) {
    return std::make_shared<ostrel::TKQConnectionFactory>(
        settings.UserName, settings.Password,
        LimitFailoverRetries(WithRecovery(settings.BrokerURL), ConnectRetryLimit));
}

std::string DefaultConnectionTester(const TConnectionSettings& settings) {
    ostrel::IConnectionPtr connection = CreateFactory(settings)->CreateConnection();
    try {
        auto failover = std::dynamic_pointer_cast<ostrel::IFailoverOption>(connection);
        if (!failover) throw ostrel::EIntfCastError(kInterfaceNotSupported);
        failover->SetEnableFailoverProtocol(true);
        connection->Start();
        auto info = std::dynamic_pointer_cast<ostrel::IConnectionInfo>(connection);
        if (!info) throw ostrel::EIntfCastError(kInterfaceNotSupported);
        std::string server = info->GetServer();
        connection->Close();
        return server;
    } catch (...) {
        try {
            connection->Close();
        } catch (...) {
            // The first failure is the one to show.
        }
        throw;
    }
}

TConnCfgForm::TConnCfgForm(QWidget* owner) : QDialog(owner), tester_(DefaultConnectionTester) {
    BuildControls();
    editURL_->setText(Latin(kDefaultURL));
    editUser_->setText(Latin(kDefaultUser));
    editPass_->setText(ToQString(ostrel::DefaultPassword()));
}

void TConnCfgForm::BuildControls() {
    setObjectName(QStringLiteral("ConnCfgForm"));
    setWindowTitle(Latin(kCaption));
    setFont(PixelFont(kFont, kFontPixels));

    auto* labelURL = Make<QLabel>("LabelURL", Latin(kLabelURL));
    auto* labelUser = Make<QLabel>("LabelUser", Latin(kLabelUser));
    auto* labelPass = Make<QLabel>("LabelPass", Latin(kLabelPass));
    editURL_ = Make<QLineEdit>("EditURL");
    editUser_ = Make<QLineEdit>("EditUser");
    editPass_ = Make<QLineEdit>("EditPass");
    editURL_->setPlaceholderText(Latin(kHintURL));
    editUser_->setPlaceholderText(Latin(kHintUser));
    editPass_->setPlaceholderText(Latin(kHintPass));
    // Masked, and Qt then refuses to copy or drag the text out as well.
    editPass_->setEchoMode(QLineEdit::Password);
    for (QLineEdit* edit : {editURL_, editUser_, editPass_}) edit->setFixedWidth(kEditWidth);
    labelURL->setBuddy(editURL_);
    labelUser->setBuddy(editUser_);
    labelPass->setBuddy(editPass_);

    lblConnectedWith_ = Make<QLabel>("LblConnectedWith", Latin(kConnectedWith));
    lblConnectedWith_->setFont(BoldFont(font()));
    // Keeps its place while hidden, so an error appears where server texts do.
    QSizePolicy keepPlace = lblConnectedWith_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    lblConnectedWith_->setSizePolicy(keepPlace);
    lblBrokerInfo_ = Make<QLabel>("LblBrokerInfo");
    // Server and error texts come from outside: shown as they are, never as markup.
    lblBrokerInfo_->setTextFormat(Qt::PlainText);
    lblBrokerInfo_->setWordWrap(true);
    lblBrokerInfo_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblBrokerInfo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Takes the room that is left and clips a long text instead of pushing the buttons.
    lblBrokerInfo_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    lblConnectedWith_->hide();
    lblBrokerInfo_->hide();

    auto* btnTestConnection = Make<QPushButton>("btnTestConnection", Latin(kTestConnection));
    auto* btnOk = Make<QPushButton>("btnOk", Latin(kOk));
    auto* btnCancel = Make<QPushButton>("btnCancel", Latin(kCancel));
    btnTestConnection->setFixedSize(kTestButtonWidth, kButtonHeight);
    btnOk->setFixedSize(kButtonWidth, kButtonHeight);
    btnCancel->setFixedSize(kButtonWidth, kButtonHeight);
    // Enter presses Ok unless a button has the focus; Escape rejects (QDialog).
    btnOk->setDefault(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    outer->setSpacing(kSpacing);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(kSpacing);
    grid->setVerticalSpacing(kSpacing);
    grid->addWidget(labelURL, 0, 0);
    grid->addWidget(editURL_, 0, 1);
    grid->addWidget(labelUser, 1, 0);
    grid->addWidget(editUser_, 1, 1);
    grid->addWidget(labelPass, 2, 0);
    grid->addWidget(editPass_, 2, 1);
    grid->addWidget(lblConnectedWith_, 3, 1);
    grid->addWidget(lblBrokerInfo_, 4, 1);
    grid->setRowStretch(4, 1);
    grid->setColumnStretch(0, 1);
    outer->addLayout(grid, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kSpacing);
    buttons->addWidget(btnTestConnection);
    buttons->addStretch(1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    outer->addLayout(buttons);

    setTabOrder(editURL_, editUser_);
    setTabOrder(editUser_, editPass_);
    setTabOrder(editPass_, btnTestConnection);
    setTabOrder(btnTestConnection, btnOk);
    setTabOrder(btnOk, btnCancel);

    setFixedSize(kClientWidth, kClientHeight);
    setSizeGripEnabled(false);

    connect(btnTestConnection, &QPushButton::clicked, this, [this] { btnTestConnectionClick(); });
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TConnCfgForm::SetConnectionTester(TConnectionTester tester) {
    tester_ = tester ? std::move(tester) : TConnectionTester(DefaultConnectionTester);
}

void TConnCfgForm::SetBrokerURL(const std::string& url) { editURL_->setText(ToQString(url)); }

TConnectionSettings TConnCfgForm::GetSettings() const {
    return {ToStdString(editURL_->text()), ToStdString(editUser_->text()), ToStdString(editPass_->text())};
}

void TConnCfgForm::btnTestConnectionClick() {
    lblConnectedWith_->hide();
    lblBrokerInfo_->hide();
    try {
        std::string server;
        {
            // The hourglass while the test connects: it blocks the window's thread.
            TWaitCursor wait;
            server = tester_(GetSettings());
        }
        brokerInfo_ = std::move(server);
        ShowTestResult();
    } catch (const std::exception& e) {
        ShowTestError(e.what());
    } catch (...) {
        ShowTestError(kUnknownError);
    }
}

void TConnCfgForm::ShowTestResult() {
    lblConnectedWith_->show();
    lblBrokerInfo_->setText(ToQString(brokerInfo_));
    lblBrokerInfo_->show();
}

void TConnCfgForm::ShowTestError(const std::string& text) {
    // The library's text, and under it what it means in the user's words.
    lblBrokerInfo_->setText(ToQString(WithUserHint(text, text, GetSettings().BrokerURL)));
    lblBrokerInfo_->show();
}

std::optional<TConnectionSettings> ShowConnectionDialog(std::string& url, QWidget* owner) {
    // Made for this call and gone when it returns, also on an error.
    TConnCfgForm dialog(owner);
    dialog.SetBrokerURL(url);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    TConnectionSettings settings = dialog.GetSettings();
    url = settings.BrokerURL;
    return settings;
}

}  // namespace tallivar
