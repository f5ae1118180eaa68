// The main window: system information, the choice of target and options,
// the start and rescan buttons and the log. Everything here belongs to the
// GUI thread; the repair worker reaches the window only by posting work to
// the GUI thread's event queue (log_message and WindowReporter).
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/log.h"
#include "storage/luks_unlock.h"
#include "storage/partition_scan.h"
#include "run/repair_run.h"
#include "run/run_log_file.h"
#include "run/undo_run.h"
#include "run/verify_run.h"
#include "report_dialog.h"
#include "system_info.h"
#include "installed_system/btrfs_root_choice.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace grub_repair {

class Dialogs;
class DiskMap;
class LogView;
class ProgressPanel;
class WheelScroller;

inline constexpr const char* WINDOW_TITLE = "Linux GRUB 引导修复工具 v2.0";
inline constexpr int WINDOW_WIDTH = 643;
inline constexpr int WINDOW_HEIGHT = 750;
inline constexpr int WINDOW_MIN_HEIGHT = 600;
inline constexpr const char* DEFAULT_SUBVOLUME_ENTRY = "(默认 - 不指定)";

// Lists a Btrfs root's subvolumes and picks the one holding the system
// (device, its mount point when mounted). Runs on a worker thread.
using SubvolumeLookSource =
    std::function<BtrfsRootLook(const std::string& device, const std::optional<std::string>& mount_point)>;
inline constexpr const char* VERIFY_BUTTON_TEXT = "🖥 在虚拟机中验证启动";

// The inputs of one run as the window's lists show them, with the records
// behind the texts.
struct WindowChoices {
    std::optional<PartitionInfo> root;
    std::optional<PartitionInfo> boot;
    std::optional<PartitionInfo> efi;
    std::optional<DiskInfo> disk;
    RepairInputs inputs;
};

class GrubRepairApp : public QObject {
    Q_OBJECT
public:
    // Builds the whole window on `master`, probes the system, scans, and
    // finally installs the backend's log callback. `dialogs` must outlive
    // the window.
    GrubRepairApp(QWidget* master, Dialogs& dialogs);
    ~GrubRepairApp() override;

    // Any thread: posts one line to the log view, in posting order.
    void log_message(const std::string& message, const std::string& level = "info");
    // Any thread: posts work to run on the GUI thread, in posting order.
    void post_to_gui(std::function<void()> work);

    // GUI-thread handlers.
    void scan_partitions_gui();
    void on_root_partition_selected();
    void _refresh_btrfs_subvolumes();
    void on_uefi_mode_changed();
    void start_repair_thread();
    // The "↩ 撤销上次修复" button: the chosen devices go to one undo run on
    // the worker, which asks before it writes.
    void start_undo_thread();
    // The "📋 生成诊断报告" button: opens the report dialog and collects the
    // report on a worker thread.
    void show_report_dialog();
    // After a successful repair: boots the disk in a throw-away virtual
    // machine on a worker thread, a log line per stage reached, the result
    // in a dialog. The cancel button stops it.
    void start_verify(VerifyInputs inputs);
    void cancel_verify() { verify_stop_ = true; }
    bool verify_running() const { return verify_running_.load(); }
    // The calls the check makes; tests put in their own.
    VerifyCalls verify_calls = VerifyCalls::real();
    std::function<VerifyOutcome(const VerifyInputs&, const VerifyCalls&, const VerifyProgress&,
                                const std::atomic<bool>*)>
        verify_runner = run_verify;

    // The run's inputs taken afresh from the lists, check boxes and entry.
    WindowChoices collect_choices() const;
    // Whether a repair worker is still running.
    bool repair_running() const { return repair_running_.load(); }
    // Whether the subvolume listing of the chosen root is still under way.
    bool subvolumes_listing() const { return subvolume_listing_; }

    QWidget* master;
    Dialogs& dialogs;

    std::optional<std::string> mount_point;
    std::optional<PartitionInfo> selected_root_partition_info;
    std::optional<PartitionInfo> selected_boot_partition_info;
    std::optional<PartitionInfo> selected_efi_partition_info;
    std::optional<DiskInfo> selected_target_disk_info;
    bool is_uefi_mode = false;
    std::optional<std::string> btrfs_subvolume;
    std::map<std::string, DiskInfo> all_disks_data;
    std::map<std::string, PartitionInfo> all_partitions_data;
    std::map<std::string, PartitionInfo> all_efi_partitions_data;
    SystemInfo system_info;
    // The backend calls a run makes; tests put in their own.
    RepairCalls repair_calls = RepairCalls::real();
    // Lists a Btrfs root's subvolumes; tests put in their own.
    SubvolumeLookSource subvolume_look = [](const std::string& device, const std::optional<std::string>& mount_point) {
        return look_at_btrfs_root(device, mount_point);
    };
    // Opens a LUKS container; tests put in their own.
    std::function<UnlockResult(UnlockedContainers& unlocked, const std::string& device, const std::string& passphrase)>
        unlock_call = [](UnlockedContainers& unlocked, const std::string& device, const std::string& passphrase) {
            return unlocked.unlock(device, passphrase);
        };
    // What the window unlocked: the next repair closes it at its end, and
    // so does the window's end.
    std::shared_ptr<UnlockedContainers> unlocked = std::make_shared<UnlockedContainers>();
    // A locked container chosen: asks for its passphrase (again after a
    // wrong one), unlocks it off the GUI thread, rescans and chooses the
    // system volume that came out of it. Cancel opens nothing.
    void unlock_container(const PartitionInfo& container);
    bool unlock_running() const { return unlock_running_; }
    // The undo run; tests put in their own.
    std::function<UndoOutcome(const UndoInputs&, RepairReporter&)> undo_call = run_undo;
    // Produces the report's text; tests put in their own.
    ReportSource report_source = default_report_source();
    ReportDialog* report_dialog = nullptr;  // while one is open

    // Widgets other parts of the window and the tests use.
    QScrollArea* canvas = nullptr;
    QWidget* main_frame = nullptr;
    QLabel* system_info_label = nullptr;
    QComboBox* root_partition_combo = nullptr;
    QFrame* btrfs_frame = nullptr;
    QComboBox* btrfs_subvolume_combo = nullptr;
    QPushButton* btrfs_refresh_button = nullptr;
    QComboBox* boot_partition_combo = nullptr;
    QComboBox* efi_partition_combo = nullptr;
    QComboBox* target_disk_combo = nullptr;
    QCheckBox* uefi_check = nullptr;
    QLabel* live_uefi_hint = nullptr;
    QCheckBox* hybrid_check = nullptr;
    QCheckBox* fallback_check = nullptr;
    QCheckBox* firmware_entry_check = nullptr;
    QLineEdit* bootloader_id_entry = nullptr;
    QCheckBox* force_install_check = nullptr;
    QCheckBox* backup_check = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* rescan_button = nullptr;
    QPushButton* report_button = nullptr;
    QPushButton* undo_button = nullptr;
    QPushButton* verify_cancel_button = nullptr;  // shown while a check runs
    LogView* log_text = nullptr;

    // ---- disk map, progress, kept log ------------------------------------
    DiskMap* disk_map = nullptr;
    ProgressPanel* progress_panel = nullptr;
    QPushButton* copy_log_button = nullptr;
    QPushButton* save_log_button = nullptr;
    // Where each repair's log is kept; tests point it at a directory of their own.
    std::string run_log_directory_path = run_log_directory();
    // The kept log of the running or last repair; empty when none was written.
    std::string run_log_path;
    // A block of the map chosen: an ESP becomes the ESP, anything else the root.
    void choose_from_map(const QString& device);
    // The map's outlines and tags follow the lists' choices.
    void refresh_disk_map();
    // "复制日志": the log view's text to the clipboard.
    void copy_log();
    // "保存日志…": the log view's text to `path`; false (with a dialog) on failure.
    bool save_log_to(const QString& path);
    void ask_and_save_log();
    // ---- end of disk map, progress, kept log -----------------------------

private:
    void _detect_system_info();
    void create_widgets();
    QWidget* create_page();
    QGroupBox* create_system_info_group();
    QGroupBox* create_partition_group();
    QFrame* create_btrfs_row();
    QGroupBox* create_disk_group();
    QGroupBox* create_options_group();
    QFrame* create_button_row();
    QGroupBox* create_log_group();
    QGroupBox* create_disk_map_group();
    // The map follows the lists, and a click on it chooses in them.
    void wire_disk_map();
    // Tab order, mnemonics, the default button.
    void set_up_keyboard();
    QWidget* create_log_buttons();
    // The kept log of a run: every line of the view goes into it from the
    // run's start until the run has ended.
    void close_run_log();

    void _append_log(const std::string& message, const std::string& level);
    void _backend_log_callback(const std::string& message, LogLevel level);

    void fill_lists(const ScanResult& result);
    void show_subvolumes(const std::string& device, const BtrfsRootLook& look);
    void select_disk_for(const PartitionInfo& root);
    void _run_repair_process(RepairInputs inputs, RepairCalls calls, std::string log_path);
    void _run_undo_process(UndoInputs inputs);
    void set_buttons_enabled(bool enabled);

    QVBoxLayout* frame_layout_ = nullptr;
    WheelScroller* wheel_scroller_ = nullptr;
    std::atomic<bool> repair_running_{false};
    std::atomic<bool> verify_running_{false};
    std::atomic<bool> verify_stop_{false};
    std::thread verify_worker_;
    std::thread worker_;
    std::thread report_worker_;
    std::shared_ptr<RunLogFile> run_log_;
    // The subvolume listing of the chosen Btrfs root runs here; a request
    // while it runs is kept and served when it ends.
    std::thread subvolume_worker_;
    bool subvolume_listing_ = false;
    std::thread unlock_worker_;
    bool unlock_running_ = false;
    void unlock_finished(const std::string& device, const UnlockResult& result);
    bool subvolume_again_ = false;
};

}  // namespace grub_repair
