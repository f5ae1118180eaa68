// grub-repair: the repair tool's window.
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "launcher.h"
#include "qt_translation.h"
#include "screen_fit.h"

int main(int argc, char** argv) {
    const grub_repair::StartOptions options = grub_repair::read_start_options(argc, argv);
    if (options.version) {
        std::puts("grub-repair " GRUB_REPAIR_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(grub_repair::start_help_text(), stdout);
        return 0;
    }
    if (::geteuid() != 0) return grub_repair::relaunch_as_root(argc, argv);

    QApplication application(argc, argv);
    if (!grub_repair::install_qt_translation(application))
        std::fputs("grub-repair: 未找到 Qt 的中文翻译（qtbase_zh_CN.qm），Qt 自带的按钮显示为英文\n", stderr);
    QMainWindow window;
    grub_repair::MessageBoxDialogs dialogs(&window);
    auto* app = new grub_repair::GrubRepairApp(&window, dialogs);
    grub_repair::fit_window_to_screen(&window);
    window.show();
    if (options.quit_after_start) {
        QTimer::singleShot(0, &window, [&window, &application] {
            std::printf("%s\n", window.windowTitle().toStdString().c_str());
            application.exit(window.isVisible() ? 0 : 1);
        });
    }
    int status = application.exec();
    if (app->repair_running()) {
        // The window closes during a repair only once the run has ended
        // (it asks, stops the run and waits for the unmount); the program
        // ended otherwise does not wait for a run cut off where it stands.
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
