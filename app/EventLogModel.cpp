#include "app/EventLogModel.h"

#include <climits>

#include "app/QtHelpers.h"
#include <ostrel/core/Checked.h>

namespace tallivar {

namespace {
const char* const kColumnTitles[] = {"Offset", "Type", "Amount"};

// Amounts to the right, as numbers in a column are read; the rest to the left.
QVariant ColumnAlignment(int column) {
    return column == TEventLogModel::ColumnAmount ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                                  : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
}
}  // namespace

TEventLogModel::TEventLogModel(QObject* parent) : QAbstractTableModel(parent) {}

int TEventLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TEventLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TEventLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    if (role == Qt::TextAlignmentRole) return ColumnAlignment(index.column());
    if (role != Qt::DisplayRole) return {};
    const TRow& row = rows_[static_cast<size_t>(index.row())];
    switch (index.column()) {
        case ColumnOffset:
            return QString::number(row.Offset);
        case ColumnType:
            return ToQString(EventKindName(row.Kind));
        case ColumnAmount:
            return QString::number(row.Amount);
        default:
            return {};
    }
}

QVariant TEventLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return {};
    if (role == Qt::DisplayRole) return Latin(kColumnTitles[section]);
    if (role == Qt::TextAlignmentRole) return ColumnAlignment(section);
    return {};
}

void TEventLogModel::BeginUpdate() { ++updateDepth_; }

void TEventLogModel::EndUpdate() {
    if (updateDepth_ > 0 && --updateDepth_ == 0) CommitPending();
}

void TEventLogModel::AddRow(const TAccountEvent& event) {
    // The views count rows in int: refuse a row that they could not address.
    if (rows_.size() + pending_.size() >= static_cast<size_t>(INT_MAX)) ostrel::RaiseRangeError();
    pending_.push_back(TRow{event.Offset, event.Amount, event.Kind});
    if (updateDepth_ == 0) CommitPending();
}

void TEventLogModel::CommitPending() {
    if (pending_.empty()) return;
    const int first = static_cast<int>(rows_.size());
    const int last = first + static_cast<int>(pending_.size()) - 1;
    beginInsertRows(QModelIndex(), first, last);
    rows_.insert(rows_.end(), pending_.begin(), pending_.end());
    endInsertRows();
    pending_.clear();
}

void TEventLogModel::Clear() {
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    pending_.clear();
    endResetModel();
}

QStringList TEventLogModel::RowTexts(int row) const {
    QStringList texts;
    for (int column = 0; column < ColumnCount; ++column) texts << data(index(row, column)).toString();
    return texts;
}

}  // namespace tallivar
