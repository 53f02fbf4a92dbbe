#include "app/QtHelpers.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>

namespace tallivar {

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
