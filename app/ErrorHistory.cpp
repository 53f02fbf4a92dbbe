#include "app/ErrorHistory.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/QtHelpers.h"

namespace tallivar {

namespace {
const char* const kCaption = "Error history";
const char* const kSummary = "The last %d of %d errors, newest last";
const char* const kTimeFormat = "yyyy-MM-dd HH:mm:ss.zzz";
// A line of the list; the whole text is in the item's tooltip.
constexpr int kLineChars = 400;
constexpr int kWidth = 640, kHeight = 360;
}  // namespace

void TErrorHistory::Add(const QString& text) {
    records_.push_back({QDateTime::currentDateTime(), text});
    while (records_.size() > Capacity) records_.pop_front();
    ++total_;
}

QString TErrorHistory::LineOf(const TErrorRecord& record) {
    return record.Time.toString(Latin(kTimeFormat)) + QStringLiteral("  ") + record.Text;
}

TErrorHistoryDialog::TErrorHistoryDialog(const TErrorHistory& history, QWidget* owner)
    : QDialog(owner), history_(history) {
    setObjectName(QStringLiteral("ErrorHistory"));
    setWindowTitle(Latin(kCaption));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Make<QLabel>("LabelErrorSummary"));
    list_ = Make<QListWidget>("ListErrors");
    // Each report whole, wrapped to the window's width.
    list_->setWordWrap(true);
    list_->setResizeMode(QListView::Adjust);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setAlternatingRowColors(true);
    layout->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(kWidth, kHeight);
    Refresh();
}

void TErrorHistoryDialog::Refresh() {
    list_->clear();
    for (const TErrorRecord& record : history_.Records()) {
        auto* item = new QListWidgetItem(OneLine(TErrorHistory::LineOf(record), kLineChars), list_);
        item->setToolTip(TErrorHistory::LineOf(record));
    }
    list_->scrollToBottom();
    findChild<QLabel*>(QStringLiteral("LabelErrorSummary"))
        ->setText(QFormat(kSummary, static_cast<int64_t>(history_.Records().size()), history_.TotalCount()));
}

}  // namespace tallivar
