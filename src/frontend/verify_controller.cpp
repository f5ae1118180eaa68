/*
 * Boots a disk in a virtual machine on a worker thread and brings the verdict back to the GUI
 * thread. start() hands the runner stop_ as its stop flag and turns each sighting into a log line.
 * The outcome becomes one more line and a posted step that clears running_, emits finished() and
 * only then opens the dialog.
 */
#include "verify_controller.h"

#include <utility>

#include "dialogs.h"

namespace grub_repair {

VerifyController::VerifyController(WindowLink link, VerifyRunner runner, VerifyCalls calls)
    : link_(std::move(link)), runner_(std::move(runner)), calls_(std::move(calls)) {}

VerifyController::~VerifyController() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
}

void VerifyController::start(const VerifyInputs& inputs) {
    if (running_) return;
    // The posted step clears running_ without joining, so a finished worker is still joinable
    // here; assigning over a joinable std::thread would terminate the program.
    if (worker_.joinable()) worker_.join();
    running_ = true;
    stop_ = false;
    emit started();
    link_.log("在虚拟机中验证启动: " + inputs.disk + "（磁盘只读，写入进临时覆盖层，无网络）", "step");
    worker_ = std::thread([this, inputs] {
        VerifyOutcome outcome = runner_(
            inputs, calls_,
            [this](const StageSighting& sighting, double seconds) {
                link_.log(verify_progress_line(sighting, seconds), sighting.error ? "warning" : "info");
            },
            &stop_);
        const DialogKind kind = outcome.status == VerifyStatus::GoalReached ? DialogKind::Information
                                : outcome.status == VerifyStatus::Interrupted ? DialogKind::Warning
                                                                              : DialogKind::Error;
        const std::string text = verify_outcome_text(outcome);
        link_.log(text, outcome.status == VerifyStatus::GoalReached ? "success" : "warning");
        link_.post([this, kind, text] {
            running_ = false;
            emit finished();
            link_.dialogs.show_message(kind, "启动验证结果", text);
        });
    });
}

}  // namespace grub_repair
