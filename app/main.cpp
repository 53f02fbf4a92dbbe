#include <QApplication>

#include "app/MainFrm.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    tallivar::TMainForm form;
    form.show();
    return QApplication::exec();
}
