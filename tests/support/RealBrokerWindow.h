#pragma once
// The demonstration's window connected to a private RabbitMQ node, as the
// program runs it: message listeners reach the window's thread through the
// Qt hand-over, and events reach the views through the queue sinks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/BrokerAdapter.h"
#include "app/ConnCfgFrm.h"
#include "app/EventLogModel.h"
#include "app/MainFrm.h"
#include "app/QtHandOver.h"
#include "tests/support/FormDriver.h"

namespace ostrel::testing {

template <class Node>
class RealBrokerWindowTest : public Node {
protected:
    void SetUp() override {
        Node::SetUp();
        if (this->HasFatalFailure() || this->IsSkipped()) return;
        handOver = std::make_unique<tallivar::TQtHandOver>();
        form = std::make_unique<tallivar::TMainForm>();
        form->SetErrorBox([this](const QString& text) { boxes.push_back(text.toStdString()); });
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        Find<QCheckBox>(*form, "CheckFake")->setChecked(false);
        stream = Node::UniqueName("tallivar");
        SetText(*form, "EditStream", stream.c_str());
    }
    void TearDown() override {
        form.reset();
        handOver.reset();
        QCoreApplication::processEvents();
        Node::TearDown();
    }

    // Connect makes a broker for this node without the dialog.
    void UseBrokerOf(const std::string& user, const std::string& password, std::string url = {}) {
        if (url.empty()) url = this->Url();
        form->SetRealBrokerChooser([user, password, url](std::string& brokerURL) {
            brokerURL = url;
            return std::make_shared<tallivar::TOstrelEventBroker>(tallivar::CreateFactory({url, user, password}));
        });
    }
    // Connects as the node's own user, without the dialog.
    void ConnectAsNodeUser() {
        UseBrokerOf(this->User(), this->Password());
        Click("ButtonConnect");
        ASSERT_TRUE(form->IsConnected()) << (boxes.empty() ? "" : boxes[0]);
    }
    void Click(const char* name) {
        auto* button = Find<QAbstractButton>(*form, name);
        ASSERT_TRUE(button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    std::string FormText(const char* name) { return Text(*form, name); }

    // Runs the event loop until done() holds; false after the limit.
    static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QTest::qWait(5);
        }
        return true;
    }
    // Until every view has applied the stream up to offset last.
    bool WaitForViewsAt(int64_t last) {
        const std::string position = "at offset " + std::to_string(last) + " of " + std::to_string(last);
        return WaitFor([&] {
            return form->GetLogModel().rowCount() == last + 1 && FormText("LabelBalancePosition") == position &&
                   FormText("LabelFraudPosition") == position && FormText("LabelAnalyticsPosition") == position;
        });
    }
    std::string ViewsText() {
        return FormText("LabelBalanceValue") + " | " + FormText("LabelFraudValue") + " | " +
               FormText("LabelAnalyticsValue") + " | " + FormText("LabelBalancePosition") + " | " +
               FormText("StatusLastError");
    }
    std::vector<std::vector<std::string>> LogRows() { return testing::LogRows(form->GetLogModel()); }

    std::unique_ptr<tallivar::TQtHandOver> handOver;
    std::unique_ptr<tallivar::TMainForm> form;
    std::vector<std::string> boxes;
    std::string stream;
};

}  // namespace ostrel::testing
