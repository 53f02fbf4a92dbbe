#pragma once
// The small Qt helpers the window, the dialog and the event log share: text
// between std::string (UTF-8, as the library and the core use it) and
// QString, controls made with their object names, fonts, the wait cursor and
// the looks the window gives its controls. GUI thread only.
#include <QFont>
#include <QLabel>
#include <QString>

#include <string>
#include <utility>

#include <fmt/printf.h>

class QLineEdit;

namespace tallivar {

inline QString ToQString(const std::string& text) { return QString::fromStdString(text); }
inline std::string ToStdString(const QString& text) { return text.toStdString(); }
// One of the program's own fixed texts (ASCII), such as a caption.
inline QString Latin(const char* text) { return QString::fromLatin1(text); }

// fmt::sprintf's text as a QString.
template <typename... A>
QString QFormat(const char* format, const A&... args) {
    return ToQString(fmt::sprintf(format, args...));
}

// A control with the object name that the tests and the window find it by;
// its layout or parent takes it over.
template <typename W, typename... A>
W* Make(const char* name, A&&... args) {
    W* widget = new W(std::forward<A>(args)...);
    widget->setObjectName(Latin(name));
    return widget;
}

// The family at a size in pixels, so the layout's fixed sizes fit on any screen.
QFont PixelFont(const char* family, int pixels);
// font in bold, at a size in pixels when pixels is positive.
QFont BoldFont(QFont font, int pixels = 0);

// Red and bold while alert, else the inherited colour and style. Touches the
// label only on a change: the window refreshes after every drain.
void SetAlertLook(QLabel* label, bool alert);
// Read-only and grey like a button's face, or editable with the normal colour.
void SetReadOnlyLook(QLineEdit* edit, bool readOnly);

// A report as one line of at most maxChars characters: line breaks and other
// control characters become blanks, and a longer text ends in an ellipsis.
QString OneLine(const QString& text, int maxChars);

// A label that always stays one line: its text is cut to its width with an
// ellipsis, and the whole text shows in its tooltip. It takes the width its
// layout gives it and never asks for more.
class TElidedLabel final : public QLabel {
public:
    TElidedLabel();
    void SetFullText(const QString& text);
    const QString& GetFullText() const { return fullText_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Elide();
    QString fullText_;
};

// The hourglass for the length of a call that blocks the window's thread, or
// until Restore.
class TWaitCursor {
public:
    TWaitCursor();
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
    void Restore();

private:
    bool active_ = true;
};

}  // namespace tallivar
