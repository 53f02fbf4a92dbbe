#pragma once
// Finding and driving controls by object name, the event log's rows as
// texts, and a driver for the modal connection dialog, for tests on the
// offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/ConnCfgFrm.h"
#include "app/EventLogModel.h"
#include "app/QtHelpers.h"

namespace ostrel::testing {

template <typename W>
W* Find(QWidget& parent, const char* name) {
    W* widget = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(nullptr, widget) << name;
    return widget;
}
inline std::string Text(QWidget& parent, const char* name) {
    QObject* object = parent.findChild<QObject*>(QString::fromLatin1(name));
    // A one-line label's whole text, not the part its width shows.
    if (auto* elided = dynamic_cast<tallivar::TElidedLabel*>(object)) return elided->GetFullText().toStdString();
    if (auto* label = qobject_cast<QLabel*>(object)) return label->text().toStdString();
    if (auto* edit = qobject_cast<QLineEdit*>(object)) return edit->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(object)) return button->text().toStdString();
    ADD_FAILURE() << "no text control " << name;
    return {};
}
inline void SetText(QWidget& dialog, const char* name, const char* text) {
    Find<QLineEdit>(dialog, name)->setText(text);
}
inline bool Shown(QWidget& dialog, const char* name) { return !Find<QWidget>(dialog, name)->isHidden(); }

// Each row of the log as its cells' texts.
inline std::vector<std::vector<std::string>> LogRows(const tallivar::TEventLogModel& model) {
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        std::vector<std::string> texts;
        for (const QString& text : model.RowTexts(row)) texts.push_back(text.toStdString());
        rows.push_back(texts);
    }
    return rows;
}

// Plays one action on each connection dialog that runs modally, in order.
// An action reads or changes the dialog and closes it; a dialog that is still
// open afterwards, or one that nobody expected, is cancelled so that no test
// can hang in the modal loop.
class TDialogDriver {
public:
    using TAction = std::function<void(tallivar::TConnCfgForm&)>;

    TDialogDriver() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start(10);
    }
    void Expect(TAction action) { actions_.push_back(std::move(action)); }
    int opened = 0;
    int unexpected = 0;

private:
    void Poll() {
        auto* dialog = qobject_cast<tallivar::TConnCfgForm*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        ++opened;
        if (actions_.empty()) {
            ++unexpected;
        } else {
            TAction action = std::move(actions_.front());
            actions_.pop_front();
            action(*dialog);
        }
        if (dialog->isVisible()) dialog->reject();
    }

    QTimer timer_;
    std::deque<TAction> actions_;
};

inline void ClickOk(tallivar::TConnCfgForm& dialog) {
    QTest::mouseClick(Find<QPushButton>(dialog, "btnOk"), Qt::LeftButton);
}
inline void ClickCancel(tallivar::TConnCfgForm& dialog) {
    QTest::mouseClick(Find<QPushButton>(dialog, "btnCancel"), Qt::LeftButton);
}

}  // namespace ostrel::testing
