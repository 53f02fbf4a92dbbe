#pragma once
// The window's error history: the last reports with the time each was made,
// newest last, and the window that lists them. Window's thread only.
#include <QDateTime>
#include <QDialog>
#include <QString>

#include <deque>

class QListWidget;

namespace tallivar {

struct TErrorRecord {
    QDateTime Time;
    QString Text;
};

// Keeps the last Capacity reports; older ones are dropped.
class TErrorHistory {
public:
    static constexpr size_t Capacity = 100;

    void Add(const QString& text);
    const std::deque<TErrorRecord>& Records() const { return records_; }
    // Every report ever added, also those dropped since.
    int64_t TotalCount() const { return total_; }
    // The record as the history window lists it: time, two blanks, text.
    static QString LineOf(const TErrorRecord& record);

private:
    std::deque<TErrorRecord> records_;
    int64_t total_ = 0;
};

// A window, not modal, that lists the history and follows it while open.
class TErrorHistoryDialog final : public QDialog {
    Q_OBJECT

public:
    TErrorHistoryDialog(const TErrorHistory& history, QWidget* owner);
    void Refresh();

private:
    const TErrorHistory& history_;
    QListWidget* list_;
};

}  // namespace tallivar
