#include "run/repair_run.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "bootloader/efi_entry_name.h"
#include "bootloader/repair_sequence.h"
#include "core/command_runner.h"
#include "core/device_path.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "run/preflight.h"
#include "run/repair_backup.h"
#include "storage/filesystem_probes.h"
#include "storage/luks_mapping_name.h"
#include "storage/luks_unlock.h"
#include "installed_system/distro_detect.h"
#include "installed_system/resolv_conf.h"
#include "installed_system/encrypted_boot.h"

namespace grub_repair {
namespace {

const std::string SEPARATOR(60, '=');

const char* yes_no(bool value) { return value ? "是" : "否"; }

std::string or_absent(const std::optional<std::string>& value, const char* absent) {
    return value ? *value : std::string(absent);
}

// ---- the diagnostic report of an unexpected failure ----------------------

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::string current_exception_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : "未知类型";
}

// Type and description of the exception being handled; `description` gets
// the text the user sees.
std::string describe_one(std::string& description) {
    const std::string type = current_exception_type();
    try {
        throw;
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
        description = "未知异常 (" + type + ")";
    }
    return type + ": " + description;
}

// The causes nested inside the exception being handled, outermost first.
void append_causes(std::string& report) {
    try {
        throw;
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            std::string ignored;
            report += "\n由以下错误引起: " + describe_one(ignored);
            append_causes(report);
        }
    } catch (...) {
    }
}

// The backend call a run is in, named in the report of an unexpected failure.
enum class RunStep {
    RunRepair,  // before any of the others
    Preflight,
    Backup,
    MountTargetSystem,
    DetectDistroType,
    ChrootAndRepairGrub,
    UnmountTargetSystem,
};

std::string_view run_step_name(RunStep step) {
    switch (step) {
        case RunStep::RunRepair: return "run_repair";
        case RunStep::Preflight: return "preflight";
        case RunStep::Backup: return "backup";
        case RunStep::MountTargetSystem: return "mount_target_system";
        case RunStep::DetectDistroType: return "detect_distro_type";
        case RunStep::ChrootAndRepairGrub: return "chroot_and_repair_grub";
        case RunStep::UnmountTargetSystem: return "unmount_target_system";
    }
    return "run_repair";
}

struct FailureReport {
    std::string description;
    std::string report;
};

// Call inside a catch block. The mount point line is added once the run
// knows whether its unmount worked.
FailureReport describe_current_failure(RunStep step) {
    FailureReport out;
    out.report = "诊断报告 (未预期的错误)\n调用链: run_repair -> " + std::string(run_step_name(step));
    out.report += "\n" + describe_one(out.description);
    append_causes(out.report);
    return out;
}

// Refusals of what the user gave, before anything is mounted: every device
// path (the disk in every mode: a hybrid run hands it to grub-install even
// in UEFI mode), the subvolume and the entry name.
std::optional<std::string> refused_input(const RepairInputs& in) {
    if (auto why = refused_devices(in)) return why;
    if (!is_usable_efi_bootloader_id(in.bootloader_id)) return invalid_efi_bootloader_id_text(in.bootloader_id);
    return std::nullopt;
}

// ---- the run's steps ---------------------------------------------------

struct RunState {
    const RepairInputs& inputs;
    RepairRequest request;  // made once from the inputs (device paths follow a renamed mapping)
    RepairReporter& reporter;
    const RepairCalls& calls;
    RepairInterrupt* interrupt;
    RunStep step = RunStep::RunRepair;  // the backend call in progress
    std::string mount_point;            // empty when nothing is mounted
    std::optional<Target> target;       // the mounted target while the run works in it
    int stages_told = 0;                // the number of the last stage told to the reporter
    std::shared_ptr<BackupSet> backup;  // made before the repair's first write
    ManifestOutcome backup_outcome = ManifestOutcome::Unexpected;
    bool bios_skipped = false;          // hybrid with UEFI on, on a disk that cannot take BIOS boot code
    std::vector<std::string> other_systems;  // found by the pre-flight, for GRUB's menu
    std::vector<std::string> notices;        // what the repair left undone, for the closing dialog
    // Mappings that were open before the run and renamed for it: named back
    // once the target is unmounted.
    std::vector<UnlockedContainers::Rename> borrowed_names = {};
};

// ---- progress: each stage told once, in order ----------------------------

void tell_stage(RunState& run, RepairStage stage) {
    const int number = repair_stage_number(stage);
    if (number <= run.stages_told) return;
    run.stages_told = number;
    run.reporter.stage_entered(stage);
}

// The mounted target tells the run its stages and what the closing dialog
// must say besides the log.
void listen_to_target(RunState& run) {
    run.target->set_stage_listener([&run](RepairStage stage) { tell_stage(run, stage); });
    run.target->set_notice_listener([&run](const std::string& text) {
        run.reporter.post_line(text, LogLevel::WARNING);
        run.notices.push_back(text);
    });
}

bool enter(RunState& run, RepairInterrupt::Checkpoint checkpoint) {
    return run.interrupt == nullptr || run.interrupt->enter(checkpoint);
}

bool stop_requested(const RunState& run) { return run.interrupt != nullptr && run.interrupt->requested(); }

void post_input_lines(RunState& run) {
    const RepairInputs& in = run.inputs;
    run.reporter.post_line("根分区: " + or_absent(in.root, ""), LogLevel::INFO);
    run.reporter.post_line("/boot 分区: " + or_absent(in.boot, "无"), LogLevel::INFO);
    run.reporter.post_line("EFI 分区: " + or_absent(in.esp, "无"), LogLevel::INFO);
    run.reporter.post_line("目标磁盘: " + or_absent(in.disk, "N/A (UEFI only)"), LogLevel::INFO);
    run.reporter.post_line(std::string("UEFI 模式: ") + yes_no(in.uefi), LogLevel::INFO);
    run.reporter.post_line("Btrfs 子卷: " + or_absent(in.subvolume, "无"), LogLevel::INFO);
}

// Closes what was unlocked for this run, once; not while the target is
// still mounted on it.
void close_unlocked(RunState& run) {
    const std::shared_ptr<UnlockedContainers>& unlocked = run.inputs.unlocked;
    if (!unlocked || unlocked->empty()) return;
    if (!run.mount_point.empty()) {
        run.reporter.post_line("目标系统仍挂载，本次解锁的加密卷保持打开", LogLevel::WARNING);
        return;
    }
    run.reporter.post_line("正在关闭本次解锁的加密卷...", LogLevel::STEP);
    OpResult closed = unlocked->close_all();
    if (closed.ok) {
        run.reporter.post_line("本次解锁的加密卷已全部关闭", LogLevel::SUCCESS);
    } else {
        run.reporter.post_line("关闭加密卷失败: " + closed.error, LogLevel::WARNING);
    }
}

void adopt_crypttab_names(RunState& run);

MountResult mount_step(RunState& run) {
    const MountLayout& devices = run.request.devices;
    tell_stage(run, RepairStage::Mount);
    run.reporter.post_line("正在挂载目标系统分区...", LogLevel::STEP);
    run.step = RunStep::MountTargetSystem;
    MountResult mounted =
        run.calls.mount(devices.root_device, devices.boot_device, devices.esp_device, devices.subvolume);
    if (!mounted.ok) {
        run.reporter.post_line("挂载失败: " + mounted.error, LogLevel::ERROR);
        close_unlocked(run);
        const std::string text = "无法挂载目标系统:\n" + mounted.error;
        if (stop_requested(run)) {
            run.reporter.show_dialog(DialogKind::Error, "修复失败", text);
        } else {
            run.reporter.show_closing_dialog(DialogKind::Error, "修复失败", text);
        }
    } else {
        run.mount_point = mounted.mount_point;
        run.target.emplace(mounted.mount_point, mounted.layout);
        listen_to_target(run);
        // Before the backup looks at the target: the swap is no state of it.
        recover_left_resolv_conf(*run.target);
        adopt_crypttab_names(run);
    }
    return mounted;
}

// A device path below a mapping that was renamed, under the new name.
void follow_rename(std::string& path, const UnlockedContainers::Rename& rename) {
    if (path == rename.from) path = rename.to;
}
void follow_rename(std::optional<std::string>& path, const UnlockedContainers::Rename& rename) {
    if (path) follow_rename(*path, rename);
}

// The containers this run opened get the names the target's /etc/crypttab
// gives them before anything runs inside the target: the initramfs tools
// there look a container up in the crypttab by its mapping's name, and
// leave out the unlock of one they cannot find (the system would then not
// open its root at boot).
void adopt_crypttab_names(RunState& run) {
    if (!run.target) return;
    const std::optional<std::string> crypttab = read_target_file(run.target->root(), "/etc/crypttab");
    if (!crypttab) return;
    auto name_in_crypttab = [&crypttab](const std::string& device, const std::string& uuid) {
        return crypttab_mapping_name(*crypttab, live_container_identity(device, uuid), resolve_live_device_path);
    };
    std::vector<UnlockedContainers::Rename> renamed;
    const std::shared_ptr<UnlockedContainers>& unlocked = run.inputs.unlocked;
    if (unlocked && !unlocked->empty()) {
        renamed = unlocked->rename_mappings([&name_in_crypttab](const OpenedContainer& container) {
            return name_in_crypttab(container.device, container.uuid);
        });
    }
    // The containers of the root and /boot that were open before the run
    // (by the user, or by an earlier `unlock`): renamed for the run only.
    for (const std::optional<std::string>& device : {std::optional<std::string>(run.request.devices.root_device),
                                                      run.request.devices.boot_device}) {
        const std::optional<LuksContainer> container = device ? luks_container_of(*device) : std::nullopt;
        if (!container) continue;
        bool ours = false;
        if (unlocked)
            for (const OpenedContainer& opened : unlocked->opened()) ours = ours || opened.device == container->device;
        const std::vector<std::string> below = devices_below(container->device);
        if (ours || below.empty() || !starts_with(below.front(), "/dev/mapper/")) continue;
        const std::string current = below.front().substr(std::string("/dev/mapper/").size());
        const std::optional<std::string> name = name_in_crypttab(container->device, container->uuid);
        if (!name || *name == current) continue;
        OpResult moved = rename_mapping(current, *name);
        if (!moved.ok) {
            run.reporter.post_line(moved.error + "（目标系统的 /etc/crypttab 用此名称，其 initramfs 可能无法解锁）",
                                   LogLevel::WARNING);
            continue;
        }
        renamed.push_back({below.front(), "/dev/mapper/" + *name});
        run.borrowed_names.push_back(renamed.back());
    }
    if (renamed.empty()) return;
    MountLayout layout = run.target->layout();
    for (const UnlockedContainers::Rename& rename : renamed) {
        run.reporter.post_line("加密卷映射已按目标系统的 /etc/crypttab 改名: " + rename.from + " -> " + rename.to,
                               LogLevel::INFO);
        for (MountLayout* devices : {&layout, &run.request.devices}) {
            follow_rename(devices->root_device, rename);
            follow_rename(devices->boot_device, rename);
            follow_rename(devices->esp_device, rename);
        }
        follow_rename(run.request.disk, rename);
    }
    if (layout == run.target->layout()) return;
    run.target.emplace(run.mount_point, layout);
    listen_to_target(run);
}

// Mappings open before the run get their own names back.
void restore_borrowed_names(RunState& run) {
    for (auto it = run.borrowed_names.rbegin(); it != run.borrowed_names.rend(); ++it) {
        const std::string prefix = "/dev/mapper/";
        OpResult back = rename_mapping(it->to.substr(prefix.size()), it->from.substr(prefix.size()));
        run.reporter.post_line(back.ok ? "加密卷映射已改回原名: " + it->from : back.error, back.ok ? LogLevel::INFO : LogLevel::WARNING);
    }
    run.borrowed_names.clear();
}

std::string detect_step(RunState& run) {
    tell_stage(run, RepairStage::Detect);
    run.reporter.post_line("正在检测目标系统发行版...", LogLevel::STEP);
    run.step = RunStep::DetectDistroType;
    std::string distro = run.calls.detect_distro(*run.target);
    run.reporter.post_line("检测到发行版: " + distro, LogLevel::INFO);
    return distro;
}

bool repair_step(RunState& run, const std::string& distro) {
    const RepairInputs& in = run.inputs;
    tell_stage(run, RepairStage::Prepare);
    run.reporter.post_line("正在进入 Chroot 环境并修复 GRUB...", LogLevel::STEP);
    run.reporter.post_line(std::string("混合模式: ") + yes_no(in.hybrid), LogLevel::INFO);
    if (in.hybrid && run.bios_skipped)
        run.reporter.post_line("跳过 BIOS 引导的安装（见修复前检查），只安装 UEFI 引导", LogLevel::WARNING);
    run.reporter.post_line(std::string("EFI Fallback: ") + yes_no(in.fallback), LogLevel::INFO);
    run.reporter.post_line("启动项名称: " + in.bootloader_id, LogLevel::INFO);
    run.step = RunStep::ChrootAndRepairGrub;
    RepairRequest request = run.request;
    if (run.bios_skipped) request.options.hybrid = false;
    request.other_systems = run.other_systems;
    OpResult repaired = run.calls.repair(*run.target, request, distro, [&run] { return stop_requested(run); });
    if (!repaired.ok) {
        if (stop_requested(run)) return false;  // told once, after the unmount
        run.reporter.post_line("GRUB 修复失败: " + repaired.error, LogLevel::ERROR);
        run.reporter.show_dialog(DialogKind::Error, "修复失败", "GRUB 修复失败:\n" + repaired.error);
        return false;
    }
    run.reporter.post_line("GRUB 修复命令执行成功！", LogLevel::SUCCESS);
    return true;
}

// ---- the backup set ---------------------------------------------------------

// Before the repair's first write. False: no backup could be made and the
// repair must not start (the reporter has been told why).
bool backup_step(RunState& run) {
    if (!run.inputs.backup) {
        run.reporter.post_line("已关闭修复前备份，本次修复无法撤销", LogLevel::WARNING);
        return true;
    }
    if (!run.calls.backup) return true;
    run.reporter.post_line("正在备份将被修改的引导文件...", LogLevel::STEP);
    run.step = RunStep::Backup;
    std::string error;
    run.backup = run.calls.backup(*run.target, run.request, &error);
    if (run.backup) return true;
    run.reporter.post_line("备份失败，未做任何修改: " + error, LogLevel::ERROR);
    run.reporter.show_dialog(DialogKind::Error, "修复失败",
                             "无法在目标系统上创建备份，未做任何修改:\n" + error +
                                 "\n如确需不备份而修复，请关闭“修复前备份”（命令行: --no-backup）。");
    return false;
}

// Records what the repair changed, while the target is still mounted.
void finish_backup(RunState& run) {
    if (!run.backup || !run.target) return;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    if (run.backup->finish(run.backup_outcome, &error)) {
        run.reporter.post_line(
            fmt::format("备份清单已更新: {}（比较用时 {:.2f} 秒）", run.backup->dir(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()),
            LogLevel::INFO);
        prune_old_backups(*run.target, *run.backup, run.reporter);
    } else {
        run.reporter.post_line(error, LogLevel::WARNING);
    }
}

std::string closing_note(const RunState& run) {
    return run.backup ? "\n\n" + backup_closing_note(*run.backup, run.request) : "";
}

bool unmount_step(RunState& run) {
    finish_backup(run);
    tell_stage(run, RepairStage::Unmount);
    run.reporter.post_line("正在卸载目标系统分区...", LogLevel::STEP);
    run.step = RunStep::UnmountTargetSystem;
    run.target.reset();  // its root handle would keep the root busy
    OpResult unmounted = run.calls.unmount(run.mount_point);
    restore_borrowed_names(run);
    if (!unmounted.ok) {
        run.reporter.post_line("卸载分区失败: " + unmounted.error, LogLevel::WARNING);
        close_unlocked(run);  // says what stays open
        return false;
    }
    run.mount_point.clear();
    run.reporter.post_line("所有分区已成功卸载", LogLevel::SUCCESS);
    close_unlocked(run);
    return true;
}

void post_closing_banner(RepairReporter& reporter) {
    reporter.post_line(SEPARATOR, LogLevel::STEP);
    reporter.post_line("GRUB 修复过程结束", LogLevel::STEP);
    reporter.post_line(SEPARATOR, LogLevel::STEP);
}

// What the repair left undone, said right below the dialog's first line.
std::string notices_text(const std::vector<std::string>& notices) {
    std::string text;
    for (const std::string& notice : notices) text += "\n\n⚠ " + notice;
    return text;
}

RepairOutcome final_dialog(RepairReporter& reporter, bool repaired, bool unmounted, const std::string& note,
                           const std::vector<std::string>& notices) {
    if (!repaired) {
        reporter.show_closing_dialog(DialogKind::Error, "修复失败",
                                     "GRUB 引导修复过程中发生错误。\n请检查日志并尝试手动修复。" + note);
        return RepairOutcome::RepairFailed;
    }
    if (!unmounted) {
        reporter.show_closing_dialog(DialogKind::Warning, "修复完成，但有警告",
                             "GRUB 引导修复已完成，但部分分区卸载失败。" + notices_text(notices) +
                                 "\n建议重启系统，这会自动清理挂载点。" + note);
        return RepairOutcome::RepairedUnmountFailed;
    }
    reporter.show_closing_dialog(DialogKind::Information, "修复成功",
                         "GRUB 引导修复已完成！" + notices_text(notices) +
                             "\n\n请重启系统以验证修复结果。\n如果仍无法启动，请检查BIOS设置中的启动顺序。" + note);
    return RepairOutcome::Repaired;
}

RepairOutcome report_interrupted(RunState& run) {
    close_unlocked(run);
    RepairReporter& reporter = run.reporter;
    reporter.show_closing_dialog(DialogKind::Error, "修复已中断", "修复过程被中断，GRUB 修复未完成。");
    return RepairOutcome::Interrupted;
}

// Facts are collected as if mounting (read-only mounts may be up); the
// questions wait with nothing mounted.
bool preflight_step(RunState& run) {
    run.step = RunStep::Preflight;
    const PreflightFacts facts = run.calls.preflight(run.inputs);
    if (!enter(run, RepairInterrupt::Checkpoint::Idle)) return false;
    run.bios_skipped = facts.examined && skips_bios_half(run.inputs, facts.disks);
    run.other_systems = facts.other_systems;
    return run_preflight(run.inputs, facts, run.reporter) == PreflightVerdict::Go;
}

RepairOutcome run_steps(RunState& run) {
    post_input_lines(run);
    if (!enter(run, RepairInterrupt::Checkpoint::Mounting)) return report_interrupted(run);
    if (run.calls.preflight) {
        if (!preflight_step(run)) {
            if (stop_requested(run)) return report_interrupted(run);
            close_unlocked(run);
            enter(run, RepairInterrupt::Checkpoint::Done);
            return RepairOutcome::Refused;
        }
        if (!enter(run, RepairInterrupt::Checkpoint::Mounting)) return report_interrupted(run);
    }
    MountResult mounted = mount_step(run);
    if (!mounted.ok) {
        enter(run, RepairInterrupt::Checkpoint::Done);
        return stop_requested(run) ? report_interrupted(run) : RepairOutcome::MountFailed;
    }
    bool repaired = false;
    if (enter(run, RepairInterrupt::Checkpoint::Working) && backup_step(run)) {
        std::string distro = detect_step(run);
        if (!stop_requested(run)) repaired = repair_step(run, distro);
        run.backup_outcome = repaired               ? ManifestOutcome::Repaired
                             : stop_requested(run) ? ManifestOutcome::Interrupted
                                                   : ManifestOutcome::Failed;
    }
    enter(run, RepairInterrupt::Checkpoint::CleaningUp);
    if (stop_requested(run)) run.reporter.post_line("修复被中断，跳过剩余步骤，卸载目标系统", LogLevel::WARNING);
    bool unmounted = unmount_step(run);
    enter(run, RepairInterrupt::Checkpoint::Done);
    if (stop_requested(run)) return report_interrupted(run);
    post_closing_banner(run.reporter);
    return final_dialog(run.reporter, repaired, unmounted, closing_note(run), run.notices);
}

// After an unexpected failure the target is unmounted all the same: the
// user's next step is a reboot, and a target left mounted helps no one.
// A failure of the unmount itself is not tried twice.
void report_unexpected(RunState& run, FailureReport failure) {
    run.reporter.post_line("发生未预期的错误: " + failure.description, LogLevel::ERROR);
    const std::string mount_point = run.mount_point;
    bool unmounted = mount_point.empty();
    if (!unmounted && run.step != RunStep::UnmountTargetSystem) {
        try {
            unmounted = unmount_step(run);
        } catch (...) {
            std::string ignored;
            run.reporter.post_line("卸载分区失败: " + describe_one(ignored), LogLevel::WARNING);
        }
    }
    if (!mount_point.empty()) {
        failure.report += (unmounted ? "\n挂载点 (已卸载): " : "\n挂载点 (仍挂载): ") + mount_point;
    } else {
        try {
            close_unlocked(run);
        } catch (...) {
        }
    }
    run.reporter.post_line(failure.report, LogLevel::DEBUG);
    std::string text = "修复过程中发生错误:\n" + failure.description;
    if (!unmounted) text += "\n目标系统仍挂载在 " + mount_point + "，重启后会自动清除。";
    run.reporter.show_closing_dialog(DialogKind::Error, "错误", text);
}

}  // namespace

// ---- RepairInterrupt -----------------------------------------------------

RepairInterrupt::Checkpoint RepairInterrupt::request(int sig) {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    if (checkpoint_ == Checkpoint::Working) signal_running_commands(sig);
    return checkpoint_;
}

bool RepairInterrupt::repeat(int sig) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!requested_ || checkpoint_ != Checkpoint::Working) return false;
    signal_running_commands(sig);
    return true;
}

bool RepairInterrupt::requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

RepairInterrupt::Checkpoint RepairInterrupt::checkpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checkpoint_;
}

bool RepairInterrupt::enter(Checkpoint checkpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkpoint_ = checkpoint;
    return !requested_;
}

// ---- the run -------------------------------------------------------------

RepairCalls RepairCalls::real() {
    RepairCalls calls;
    calls.mount = [](const std::string& root, const std::optional<std::string>& boot,
                     const std::optional<std::string>& esp, const std::optional<std::string>& subvolume) {
        return mount_target_system(root, boot, esp, subvolume);
    };
    calls.detect_distro = [](const Target& target) { return detect_distro_type(target); };
    calls.repair = [](Target& target, const RepairRequest& request, const std::string& distro,
                      const StopRequested& stop_requested) {
        return chroot_and_repair_grub(target, request, distro, stop_requested);
    };
    calls.unmount = [](const std::string& mount_point) { return unmount_target_system(mount_point); };
    calls.preflight = [](const RepairInputs& inputs) { return collect_preflight_facts(inputs); };
    calls.backup = make_repair_backup;
    calls.other_systems = [](const RepairInputs& inputs) { return collect_other_systems(inputs); };
    return calls;
}

std::optional<std::string> refused_devices(const DeviceChoices& in) {
    if (!validate_device_path(in.root)) return "无效的根分区路径: " + in.root.value_or("");
    if (in.boot && !validate_device_path(in.boot)) return "无效的/boot分区路径: " + *in.boot;
    if (in.esp && !validate_device_path(in.esp)) return "无效的EFI分区路径: " + *in.esp;
    if (in.disk && !validate_device_path(in.disk)) return "无效的目标磁盘路径: " + *in.disk;
    if (in.subvolume && !is_usable_subvolume_name(*in.subvolume)) return unusable_subvolume_name_text(*in.subvolume);
    return std::nullopt;
}

RepairRequest repair_request(const RepairInputs& in) {
    return {.devices = {.root_device = in.root.value_or(""),
                        .subvolume = in.subvolume,
                        .boot_device = in.boot,
                        .esp_device = in.uefi ? in.esp : std::nullopt},
            .disk = in.disk,
            .separate_boot = in.boot.has_value(),
            .options = in};
}

bool check_repair_inputs(const RepairInputs& inputs, RepairReporter& reporter) {
    if (!inputs.root) {
        reporter.show_dialog(DialogKind::Error, "错误", "请选择目标系统的根分区！");
        return false;
    }
    if (!inputs.disk && !inputs.uefi) {
        reporter.show_dialog(DialogKind::Error, "错误", "BIOS 模式下必须选择 GRUB 安装的目标磁盘！");
        return false;
    }
    if (auto refusal = refused_input(inputs)) {
        reporter.show_dialog(DialogKind::Error, "错误", *refusal);
        return false;
    }
    if (inputs.uefi && !inputs.esp) {
        return reporter.ask_yes_no("警告",
                                   "您选择了 UEFI 模式，但未选择 EFI 系统分区 (ESP)。\n这可能导致修复失败。是否继续？");
    }
    return true;
}

void post_opening_banner(RepairReporter& reporter) {
    reporter.post_line(SEPARATOR, LogLevel::STEP);
    reporter.post_line("GRUB 引导修复过程开始", LogLevel::STEP);
    reporter.post_line(SEPARATOR, LogLevel::STEP);
}

RepairOutcome run_repair(const RepairInputs& inputs, RepairReporter& reporter, RepairInterrupt* interrupt) {
    static const RepairCalls real_calls = RepairCalls::real();
    return run_repair(inputs, reporter, real_calls, interrupt);
}

RepairOutcome run_repair(const RepairInputs& inputs, RepairReporter& reporter, const RepairCalls& calls,
                         RepairInterrupt* interrupt) {
    RunState run{inputs, repair_request(inputs), reporter, calls, interrupt,
                 RunStep::RunRepair, "", std::nullopt, 0, nullptr};
    std::optional<FailureReport> failure;
    try {
        return run_steps(run);
    } catch (...) {
        failure = describe_current_failure(run.step);
    }
    enter(run, RepairInterrupt::Checkpoint::CleaningUp);
    report_unexpected(run, std::move(*failure));
    enter(run, RepairInterrupt::Checkpoint::Done);
    return RepairOutcome::Unexpected;
}

}  // namespace grub_repair
