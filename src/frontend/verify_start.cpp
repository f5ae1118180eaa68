// The window's check of a repaired disk in a throw-away virtual machine:
// which disk, the worker thread, the progress lines and the result dialog.
#include <QPushButton>
#include <filesystem>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "window_reporter.h"

namespace grub_repair {

namespace {

// "/dev/nvme0n1p2" -> "/dev/nvme0n1", through sysfs: a partition's
// directory lies below its disk's. No value for a device that is not a
// partition (an LVM volume, a mapping).
std::optional<std::string> parent_disk(const std::string& device) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path canonical = fs::canonical(device, error);
    if (error) return std::nullopt;
    const fs::path node = fs::path("/sys/class/block") / canonical.filename();
    if (!fs::exists(node / "partition", error)) return std::nullopt;
    const fs::path disk_dir = fs::canonical(node, error).parent_path();
    if (error) return std::nullopt;
    return "/dev/" + disk_dir.filename().string();
}

}  // namespace

std::optional<std::string> disk_to_verify(const RepairInputs& inputs) {
    if (inputs.disk) return inputs.disk;
    for (const auto& part : {inputs.esp, inputs.boot, inputs.root})
        if (part)
            if (auto disk = parent_disk(*part)) return disk;
    return std::nullopt;
}

void GrubRepairApp::start_verify(VerifyInputs inputs) {
    if (verify_running_ || repair_running_) return;
    if (verify_worker_.joinable()) verify_worker_.join();
    verify_running_ = true;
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
        post_to_gui([this, kind, text] {
            verify_cancel_button->setVisible(false);
            start_button->setEnabled(true);
            verify_running_ = false;
            dialogs.show_message(kind, "启动验证结果", text);
        });
    });
}

}  // namespace grub_repair
