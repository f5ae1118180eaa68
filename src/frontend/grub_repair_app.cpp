#include "grub_repair_app.h"

#include <QMetaObject>
#include <QPushButton>
#include <QWidget>

#include "dialogs.h"
#include "log_keeping.h"
#include "log_view.h"
#include "safe_fonts.h"

namespace grub_repair {

GrubRepairApp::GrubRepairApp(QWidget* master_window, Dialogs& dialog_seam)
    : QObject(master_window), master(master_window), dialogs(dialog_seam) {
    setup_safe_fonts();
    master->setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    master->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    master->setMinimumSize(WINDOW_WIDTH, WINDOW_MIN_HEIGHT);
    _detect_system_info();
    create_widgets();
    scan_partitions_gui();
    // Last: the probe and scan lines above went to standard output only.
    set_log_callback([this](const std::string& message, LogLevel level) { _backend_log_callback(message, level); });
}

GrubRepairApp::~GrubRepairApp() {
    set_log_callback(nullptr);
    verify_stop_ = true;
    if (verify_worker_.joinable()) verify_worker_.join();
    if (worker_.joinable()) worker_.join();
    if (report_worker_.joinable()) report_worker_.join();
    if (subvolume_worker_.joinable()) subvolume_worker_.join();
    if (unlock_worker_.joinable()) unlock_worker_.join();
    // Unlocked in the window and not closed by a repair: nothing stays open.
    unlocked->close_all();
}

void GrubRepairApp::_detect_system_info() { system_info = probe_system_info(); }

void GrubRepairApp::post_to_gui(std::function<void()> work) {
    // Queued calls to objects of one thread run in the order they were posted.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void GrubRepairApp::log_message(const std::string& message, const std::string& level) {
    post_to_gui([this, message, level] { _append_log(message, level); });
}

void GrubRepairApp::_append_log(const std::string& message, const std::string& level) {
    log_text->append_line(message, level);
    if (run_log_) run_log_->write_line(message, log_level_of_style(level));
}

void GrubRepairApp::_backend_log_callback(const std::string& message, LogLevel level) {
    log_message(message, std::string(log_level_value(level)));
}

void GrubRepairApp::set_buttons_enabled(bool enabled) {
    start_button->setEnabled(enabled);
    rescan_button->setEnabled(enabled);
    if (undo_button) undo_button->setEnabled(enabled);
}

}  // namespace grub_repair
