// The window's check of a repaired disk in a throw-away virtual machine:
// which disk, the worker thread, the progress lines and the result dialog.
#include <QPushButton>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "storage/disk_of.h"
#include "window_reporter.h"

namespace grub_repair {

// A disk named in the inputs wins. Otherwise ESP, boot and root are tried in that order, and the
// first for which disk_of gives a disk decides: with no ESP and no disk found for boot, root's
// disk is returned.
std::optional<std::string> disk_to_verify(const RepairInputs& inputs) {
    if (inputs.disk) return inputs.disk;
    for (const auto& part : {inputs.esp, inputs.boot, inputs.root})
        if (part)
            if (auto disk = disk_of(*part)) return disk;
    return std::nullopt;
}

void GrubRepairApp::start_verify(VerifyInputs inputs) {
    if (verify_running_ || repair_running_) return;
    // The worker posts the step that clears verify_running_ as its last act, so little is left to
    // wait for; without the join, the assignment below would hit a joinable std::thread and
    // terminate the program.
    if (verify_worker_.joinable()) verify_worker_.join();
    verify_running_ = true;
    // Reset before the thread starts, or the runner would see a stop left over from the previous
    // check.
    verify_stop_ = false;
    start_button->setEnabled(false);
    verify_cancel_button->setVisible(true);
    log_message("在虚拟机中验证启动: " + inputs.disk + "（磁盘只读，写入进临时覆盖层，无网络）", "step");
    verify_worker_ = std::thread([this, inputs] {
        VerifyOutcome outcome = verify_runner(
            inputs, verify_calls,
            [this](const StageSighting& sighting, double seconds) {
                log_message(verify_progress_line(sighting, seconds), sighting.error ? "warning" : "info");
            },
            &verify_stop_);
        const DialogKind kind = outcome.status == VerifyStatus::GoalReached ? DialogKind::Information
                                : outcome.status == VerifyStatus::Interrupted ? DialogKind::Warning
                                                                              : DialogKind::Error;
        const std::string text = verify_outcome_text(outcome);
        log_message(text, outcome.status == VerifyStatus::GoalReached ? "success" : "warning");
        // Widgets belong to the GUI thread, so the worker passes kind and text by value. Buttons
        // and flag are restored before the dialog, so they do not wait for it to close.
        post_to_gui([this, kind, text] {
            verify_cancel_button->setVisible(false);
            start_button->setEnabled(true);
            verify_running_ = false;
            dialogs.show_message(kind, "启动验证结果", text);
        });
    });
}

}  // namespace grub_repair
