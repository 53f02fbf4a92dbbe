#include "app/QtHelpers.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>

#include <algorithm>

namespace tallivar {

QString OneLine(const QString& text, int maxChars) {
    const QChar kEllipsis(0x2026);
    QString line = text.left(maxChars);
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    if (text.size() > maxChars) line += kEllipsis;
    return line;
}

TElidedLabel::TElidedLabel() {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
}

void TElidedLabel::SetFullText(const QString& text) {
    fullText_ = text;
    // Rich text, so that the tooltip wraps a long report instead of running
    // off the screen.
    setToolTip(QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>"));
    Elide();
}

QSize TElidedLabel::minimumSizeHint() const { return {fontMetrics().averageCharWidth() * 4, QLabel::sizeHint().height()}; }
QSize TElidedLabel::sizeHint() const { return minimumSizeHint(); }

void TElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Elide();
}

void TElidedLabel::Elide() {
    setText(fontMetrics().elidedText(fullText_, Qt::ElideRight, std::max(contentsRect().width(), 0)));
}

QFont PixelFont(const char* family, int pixels) {
    QFont font(Latin(family));
    font.setPixelSize(pixels);
    return font;
}

QFont BoldFont(QFont font, int pixels) {
    if (pixels > 0) font.setPixelSize(pixels);
    font.setBold(true);
    return font;
}

void SetAlertLook(QLabel* label, bool alert) {
    if (label->font().bold() != alert) {
        QFont font = label->font();
        font.setBold(alert);
        label->setFont(font);
    }
    if (label->testAttribute(Qt::WA_SetPalette) == alert) return;
    if (alert) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Qt::red);
        label->setPalette(palette);
    } else {
        label->setPalette(QPalette());
    }
}

void SetReadOnlyLook(QLineEdit* edit, bool readOnly) {
    if (edit->isReadOnly() == readOnly && edit->testAttribute(Qt::WA_SetPalette) == readOnly) return;
    edit->setReadOnly(readOnly);
    if (readOnly) {
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Button));
        edit->setPalette(palette);
    } else {
        edit->setPalette(QPalette());
    }
}

TWaitCursor::TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

TWaitCursor::~TWaitCursor() { Restore(); }

void TWaitCursor::Restore() {
    if (active_) QApplication::restoreOverrideCursor();
    active_ = false;
}

}  // namespace tallivar
