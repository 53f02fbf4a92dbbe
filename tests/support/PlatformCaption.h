#pragma once
// Reads a window's caption as a desktop platform shows it. Needs Qt's private
// platform window header (Qt6::GuiPrivate).
#include <gtest/gtest.h>

#include <QWidget>
#include <QWindow>
#include <qpa/qplatformwindow.h>

#include <string>

namespace ostrel::testing {

// The caption a desktop platform shows for a shown window: what the window
// hands it, formatted as the platform integrations do (they append the
// application's display name, when one is set, to any other title).
class TPlatformCaption : public QPlatformWindow {
public:
    static std::string Of(const QWidget& widget) {
        const QWindow* window = widget.windowHandle();
        EXPECT_NE(nullptr, window);
        if (!window) return {};
        return formatWindowTitle(window->title(), QString::fromUtf8(" \xe2\x80\x94 ")).toStdString();
    }
};

}  // namespace ostrel::testing
