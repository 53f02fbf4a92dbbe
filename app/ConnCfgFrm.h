#pragma once
// The modal "Connection configuration" dialog: broker URL, user name and
// password for a connection to a real message broker, with a button that
// tests them and shows which broker answered. It starts from its defaults
// every time it opens, except the URL, which the caller passes in. Runs on the
// GUI thread only.
#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <ostrel/messaging/KQMQInterfaces.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tallivar {

// What the dialog confirms: the three texts exactly as typed, not trimmed.
// Holds a password: never print or log it.
struct TConnectionSettings {
    std::string BrokerURL;
    std::string UserName;
    std::string Password;
};

// Connects with the settings, closes the connection again and returns the
// server text the broker sent. Raises on failure with the text to show the
// user; an empty URL raises "BrokerURL not set.", the connection factory's
// own check.
using TConnectionTester = std::function<std::string(const TConnectionSettings&)>;

// Retries after the first attempt that the window allows a failover URL, so
// that connecting, which blocks the window, always ends.
inline constexpr int32_t ConnectRetryLimit = 5;

// A connection factory for the settings, taken as typed, except that its
// connections recover by themselves after a loss unless the URL names the
// recovery option (WithRecovery), and a failover URL gives up after
// ConnectRetryLimit retries unless it sets fewer.
std::shared_ptr<ostrel::IConnectionFactory> CreateFactory(const TConnectionSettings& settings);

// Makes a connection from the settings' factory, starts it (which connects and
// waits for the broker's answer; a failover URL is followed), reads the
// broker's server text and closes the connection again, also on failure.
std::string DefaultConnectionTester(const TConnectionSettings& settings);

class TConnCfgForm final : public QDialog {
    Q_OBJECT

public:
    // Centred over owner when there is one, else on the screen.
    explicit TConnCfgForm(QWidget* owner = nullptr);

    // Replaces the test; an empty function restores DefaultConnectionTester.
    void SetConnectionTester(TConnectionTester tester);
    void SetBrokerURL(const std::string& url);
    // The three edits' texts as typed: the source of the connection factory.
    TConnectionSettings GetSettings() const;
    // The server text of the last successful test.
    const std::string& GetBrokerInfo() const { return brokerInfo_; }

    // Tests the settings as typed. Shows the server text under "Connected
    // with", or the error text alone; never raises and never opens a box.
    void btnTestConnectionClick();
    void ShowTestResult();
    void ShowTestError(const std::string& text);

private:
    void BuildControls();

    std::string brokerInfo_;
    TConnectionTester tester_;

    QLineEdit* editURL_ = nullptr;
    QLineEdit* editUser_ = nullptr;
    QLineEdit* editPass_ = nullptr;
    QLabel* lblConnectedWith_ = nullptr;
    QLabel* lblBrokerInfo_ = nullptr;
};

// Shows the dialog modally with url in its URL edit. Ok: url becomes the
// confirmed URL and the result holds the settings (not tested). Cancel or
// closing the dialog: none, and url stays as it was.
std::optional<TConnectionSettings> ShowConnectionDialog(std::string& url, QWidget* owner = nullptr);

}  // namespace tallivar
