#include <QApplication>

#include "app/MainFrm.h"
#include "app/QtHandOver.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // Message listeners run on this thread, between the window's events.
    tallivar::TQtHandOver handOver;
    tallivar::TMainForm form;
    form.show();
    return QApplication::exec();
}
