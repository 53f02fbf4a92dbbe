#pragma once
// The rows of the window's event log: offset, type and amount of every event
// the log view applied. Rows are kept as compact values and turned into text
// only when a view asks for a visible cell, so a million rows cost a few
// megabytes and no time while they are off screen. Window's thread only.
#include <QAbstractTableModel>

#include <cstdint>
#include <vector>

#include "app/Projections.h"

namespace tallivar {

class TEventLogModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum TColumn { ColumnOffset = 0, ColumnType = 1, ColumnAmount = 2, ColumnCount = 3 };

    explicit TEventLogModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Between BeginUpdate and EndUpdate added rows are collected and handed to
    // the views in one insertion, the model's way of suspending repainting.
    // Calls nest; rows are visible to the views only after the outer EndUpdate.
    void BeginUpdate();
    void EndUpdate();
    void AddRow(const TAccountEvent& event);
    void Clear();

    // The whole row as the list shows it: offset, type, amount.
    QStringList RowTexts(int row) const;

private:
    struct TRow {
        int64_t Offset;
        int32_t Amount;
        TAccountEventKind Kind;
    };

    void CommitPending();

    std::vector<TRow> rows_;
    std::vector<TRow> pending_;
    int updateDepth_ = 0;
};

// Suspends the model's updates for a scope, resuming them also on error.
class TEventLogUpdate {
public:
    explicit TEventLogUpdate(TEventLogModel& model) : model_(model) { model_.BeginUpdate(); }
    ~TEventLogUpdate() { model_.EndUpdate(); }
    TEventLogUpdate(const TEventLogUpdate&) = delete;
    TEventLogUpdate& operator=(const TEventLogUpdate&) = delete;

private:
    TEventLogModel& model_;
};

}  // namespace tallivar
