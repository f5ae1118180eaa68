/*
 * Builds the main window with its controllers, carries log lines to the GUI thread and takes
 * everything down in a fixed order. Lines from the window, the controllers and the backend meet in
 * log_message(), which queues them, so that _append_log() alone touches the log view and the run's
 * kept log. Closing the window passes through the event filter, which asks may_close().
 */
#include "grub_repair_app.h"

#include <QCloseEvent>
#include <QEvent>
#include <QMetaObject>
#include <QPushButton>
#include <QWidget>

#include "dialogs.h"
#include "log_keeping.h"
#include "log_view.h"
#include "safe_fonts.h"

namespace grub_repair {

GrubRepairApp::GrubRepairApp(QWidget* master_window, Dialogs& dialog_seam, WindowCalls calls)
    : QObject(master_window), master(master_window), dialogs(dialog_seam) {
    const WindowLink link{this, dialogs, [this](const std::string& message, const std::string& level) {
                              log_message(message, level);
                          }};
    scan_ = std::make_unique<ScanController>(link, std::move(calls.scan), std::move(calls.subvolume_look),
                                             std::move(calls.other_systems));
    // `unlocked` is shared with the controller, so the destructor can still close those containers
    // after the controller is gone.
    unlock_ = std::make_unique<UnlockController>(link, std::move(calls.unlock), unlocked);
    repair_ = std::make_unique<RepairController>(link, std::move(calls.repair), std::move(calls.log_directory));
    undo_ = std::make_unique<UndoController>(link, std::move(calls.undo));
    verify_ = std::make_unique<VerifyController>(link, std::move(calls.verify), std::move(calls.verify_calls));
    report_ = std::make_unique<ReportController>(link, std::move(calls.report));
    activate_call_ = std::move(calls.activate_volume_groups);
    setup_safe_fonts();
    master->setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    master->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    master->setMinimumSize(WINDOW_WIDTH, WINDOW_MIN_HEIGHT);
    // Probed before create_widgets(), so the result is there while the widgets are built.
    system_info = probe_system_info();
    create_widgets();
    wire_operations();
    master->installEventFilter(this);
    scan_partitions_gui();
    // Last: the probe and scan lines above went to standard output only.
    set_log_callback([this](const std::string& message, LogLevel level) { _backend_log_callback(message, level); });
}

GrubRepairApp::~GrubRepairApp() {
    // Comes first, so that no later backend line calls into a window being taken down.
    set_log_callback(nullptr);
    // Each waits for its worker; a running check is stopped first.
    verify_.reset();
    // Reset by hand, since members would otherwise be destroyed only after this body, and
    // close_all() below must not run while a worker is still busy.
    repair_.reset();
    undo_.reset();
    report_.reset();
    scan_.reset();
    unlock_.reset();
    // Unlocked in the window and not closed by a repair: nothing stays open.
    unlocked->close_all();
}

bool GrubRepairApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == master && event->type() == QEvent::Close && !may_close()) {
        // Returning true keeps the event from the window, and ignoring it tells Qt that the close
        // was refused.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void GrubRepairApp::post_to_gui(std::function<void()> work) {
    // Queued calls to objects of one thread run in the order they were posted.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void GrubRepairApp::log_message(const std::string& message, const std::string& level) {
    // Both texts are captured by value, as the caller's strings may be gone when the queued work
    // runs.
    post_to_gui([this, message, level] { _append_log(message, level); });
}

void GrubRepairApp::_append_log(const std::string& message, const std::string& level) {
    log_text->append_line(message, level);
    if (run_log_) run_log_->write_line(message, log_level_of_style(level));
}

void GrubRepairApp::_backend_log_callback(const std::string& message, LogLevel level) {
    log_message(message, std::string(log_level_name(level)));
}

void GrubRepairApp::set_buttons_enabled(bool enabled) {
    buttons_enabled_ = enabled;
    // The start button also depends on the choices, so it is not simply set to `enabled` like the
    // others.
    update_start_state();
    rescan_button->setEnabled(enabled);
    if (undo_button) undo_button->setEnabled(enabled);
}

}  // namespace grub_repair
