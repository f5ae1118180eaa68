// grub-repair: the repair tool's window.
#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstdlib>

#include "dialogs.h"
#include "grub_repair_app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    grub_repair::MessageBoxDialogs dialogs(&window);
    auto* app = new grub_repair::GrubRepairApp(&window, dialogs);
    window.show();
    int status = application.exec();
    if (app->repair_running()) {
        // Closing the window ends the program at once; the running repair is
        // cut off where it stands.
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
