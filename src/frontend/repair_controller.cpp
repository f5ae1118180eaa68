#include "repair_controller.h"

#include <utility>

#include "dialogs.h"
#include "run/repair_summary.h"
#include "storage/luks_unlock.h"
#include "storage/disk_of.h"
#include "window_reporter.h"

namespace grub_repair {

std::optional<std::string> disk_to_verify(const RepairInputs& inputs) {
    if (inputs.disk) return inputs.disk;
    for (const auto& part : {inputs.esp, inputs.boot, inputs.root})
        if (part)
            if (auto disk = disk_of(*part)) return disk;
    return std::nullopt;
}

RepairController::RepairController(WindowLink link, RepairCalls calls, std::string log_directory)
    : link_(std::move(link)), calls_(std::move(calls)), log_directory_(std::move(log_directory)) {}

RepairController::~RepairController() {
    if (worker_.joinable()) worker_.join();
}

bool RepairController::start(const RepairInputs& inputs) {
    GuiThreadReporter checks(link_);
    if (!check_repair_inputs(inputs, checks)) return false;
    // What will be written where, before anything is.
    const OtherSystems others = calls_.other_systems ? calls_.other_systems(inputs) : OtherSystems{};
    if (!link_.dialogs.confirm(REPAIR_SUMMARY_TITLE, repair_summary_with_others(inputs, others), "开始修复(&S)", "取消"))
        return false;

    // The kept log starts with the cleared view: lines posted before the
    // start belong to neither.
    std::shared_ptr<RunLogFile> kept_log = RunLogFile::create(log_directory_);
    log_path_ = kept_log->is_open() ? kept_log->path() : std::string();
    // Through the queue, so lines posted before the start cannot land after it.
    link_.post([this, kept_log] { emit started(kept_log->is_open() ? kept_log : nullptr); });
    PostingReporter reporter(link_, log_path_);
    post_opening_banner(reporter);
    // The log view begins with its banner; a log that cannot be kept is
    // said right below it.
    if (!kept_log->is_open()) link_.log("无法保存日志文件: " + kept_log->error(), "warning");

    if (worker_.joinable()) worker_.join();  // the previous run has posted its end
    auto interrupt = std::make_shared<RepairInterrupt>();
    std::atomic_store(&interrupt_, interrupt);
    running_ = true;
    worker_ = std::thread([this, inputs, log_path = log_path_, interrupt] { run(inputs, log_path, interrupt); });
    return true;
}

bool RepairController::stop() {
    std::shared_ptr<RepairInterrupt> interrupt = std::atomic_load(&interrupt_);
    if (!running() || !interrupt || interrupt->requested()) return false;
    // 0: only marks the run; the command under way is not signalled.
    interrupt->request(0);
    link_.log("正在停止修复：当前命令完成后停止，并卸载目标系统", "warning");
    return true;
}

bool RepairController::stop_requested() const {
    std::shared_ptr<RepairInterrupt> interrupt = std::atomic_load(&interrupt_);
    return interrupt && interrupt->requested();
}

void RepairController::run(RepairInputs inputs, std::string log_path, std::shared_ptr<RepairInterrupt> interrupt) {
    PostingReporter reporter(link_, log_path);
    reporter.on_stage = [this](RepairStage stage) { emit stage_entered(stage); };
    if (auto disk = disk_to_verify(inputs)) {
        VerifyInputs verify;
        verify.disk = *disk;
        verify.uefi = inputs.uefi;
        reporter.offer_verify(verify, [this](const VerifyInputs& chosen) { emit verify_chosen(chosen); });
    }
    const bool had_unlocked = inputs.unlocked && !inputs.unlocked->empty();
    const RepairOutcome outcome = run_repair(inputs, reporter, calls_, interrupt.get());
    const bool done = outcome == RepairOutcome::Repaired || outcome == RepairOutcome::RepairedUnmountFailed;
    const bool closed = had_unlocked && inputs.unlocked->empty();
    link_.post([this, done, closed] { emit finished(done, closed); });
    link_.post([this] { emit ended(); });
    running_ = false;
}

}  // namespace grub_repair
