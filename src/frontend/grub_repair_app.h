// The main window: system information, the choice of target and options,
// the buttons and the log. Everything here belongs to the GUI thread. Each
// operation (scan, unlock, repair, undo, verify, report) has a controller
// of its own that owns its worker thread and the backend calls it makes;
// the window builds them with `WindowCalls`, wires their signals to the
// widgets and hands them the inputs the lists and check boxes show.
#pragma once

#include <QObject>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "repair_controller.h"
#include "report_controller.h"
#include "report_dialog.h"
#include "root_list_state.h"
#include "scan_controller.h"
#include "system_info.h"
#include "undo_controller.h"
#include "unlock_controller.h"
#include "verify_controller.h"
#include "window_calls.h"
#include "window_link.h"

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
    // the window; the operations make `calls`.
    GrubRepairApp(QWidget* master, Dialogs& dialogs, WindowCalls calls = WindowCalls());
    ~GrubRepairApp() override;

    // Any thread: posts one line to the log view, in posting order.
    void log_message(const std::string& message, const std::string& level = "info");
    // Any thread: posts work to run on the GUI thread, in posting order.
    void post_to_gui(std::function<void()> work);

    // GUI-thread handlers of the widgets.
    void scan_partitions_gui();
    void on_root_partition_selected();
    // A locked container chosen as /boot is unlocked as in the root list.
    void on_boot_partition_selected();
    void _refresh_btrfs_subvolumes();
    void on_uefi_mode_changed();
    // The start button: the choices go to the repair controller.
    void start_repair_thread();
    // "⏹ 停止修复": the running repair stops at its next stage boundary
    // and unmounts the target; the command under way finishes first.
    void stop_repair();
    // The window is being closed: true when it may close now. During a
    // repair it asks; on yes the repair is stopped as by the stop button
    // and the window closes once the target is unmounted. During an undo
    // it says to wait.
    bool may_close();
    // The "↩ 撤销上次修复" button: the chosen devices go to one undo run,
    // which asks before it writes.
    void start_undo_thread();
    // The "📋 生成诊断报告" button: opens the report dialog, which shows the
    // report when the report controller has it.
    void show_report_dialog();
    // The closing dialog's offer after a repair: boots the disk in a
    // throw-away virtual machine unless a check or a run is going on.
    void start_verify(const VerifyInputs& inputs);
    // The list a locked container was chosen in.
    enum class ChosenAs { Root, Boot };
    // A locked container chosen: unlocks it unless a run is going on, then
    // rescans and chooses the volume that came out of it in `list`.
    void unlock_container(const PartitionInfo& container, ChosenAs list = ChosenAs::Root);

    // "按此修复" in the report dialog: the finding's repair fills the lists
    // and check boxes (a Btrfs subvolume once its listing answers);
    // nothing starts. False, with a message, when its root is not listed
    // or a run is going on; what else is not listed is said in the log.
    bool fill_choices_from(const RepairSuggestion& repair);

    // "激活卷组": activates the LVM volume groups, then rescans.
    void activate_volume_groups();
    // The start button follows the choices: disabled, with the reason
    // beside it, while the repair cannot start.
    void update_start_state();
    // What the last scan says about the root list.
    RootListState root_state;

    // The run's inputs taken afresh from the lists, check boxes and entry.
    WindowChoices collect_choices() const;
    // Whether a repair or undo run is writing to the target.
    bool repair_running() const { return repair_->running() || undo_->running(); }
    // Whether the subvolume listing of the chosen root is still under way.
    bool subvolumes_listing() const { return scan_->listing(); }

    // The operations.
    ScanController& scan() { return *scan_; }
    UnlockController& unlock() { return *unlock_; }
    RepairController& repair() { return *repair_; }
    UndoController& undo() { return *undo_; }
    VerifyController& verify() { return *verify_; }
    ReportController& report() { return *report_; }

    QWidget* master;
    Dialogs& dialogs;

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
    // What the window unlocked: the next repair closes it at its end, and
    // so does the window's end.
    std::shared_ptr<UnlockedContainers> unlocked = std::make_shared<UnlockedContainers>();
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
    // "在启动菜单中保留其他系统": on when another system is found; off is
    // the command line's --no-other-systems.
    QCheckBox* other_systems_check = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* rescan_button = nullptr;
    QPushButton* report_button = nullptr;
    QPushButton* undo_button = nullptr;
    QPushButton* verify_cancel_button = nullptr;  // shown while a check runs
    QPushButton* stop_button = nullptr;           // shown while a repair runs
    QLabel* start_reason_label = nullptr;         // why the start button is disabled
    // Beside an empty root list: why, and the way out.
    QFrame* root_empty_frame = nullptr;
    QLabel* root_empty_label = nullptr;
    QPushButton* unlock_hint_button = nullptr;    // opens the first locked container
    QPushButton* activate_lvm_button = nullptr;
    LogView* log_text = nullptr;
    DiskMap* disk_map = nullptr;
    ProgressPanel* progress_panel = nullptr;
    QPushButton* copy_log_button = nullptr;
    QPushButton* save_log_button = nullptr;

    // A block of the map chosen: an ESP becomes the ESP, anything else the root.
    void choose_from_map(const QString& device);
    // The map's outlines and tags follow the lists' choices.
    void refresh_disk_map();
    // The other systems the last look found on the scanned disks.
    OtherSystems other_systems;
    // The other systems beside the chosen root (its own system is none of them).
    std::vector<OtherSystem> other_systems_beside_root() const;
    // The keep-other-systems box follows the look and the chosen root.
    void show_other_systems_choice();
    // "复制日志": the log view's text to the clipboard.
    void copy_log();
    // "保存日志…": the log view's text to `path`; false (with a dialog) on failure.
    bool save_log_to(const QString& path);
    void ask_and_save_log();

protected:
    // Close events of the main window go to may_close().
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool close_after_run_ = false;
    bool buttons_enabled_ = true;
    ActivateCall activate_call_;
    QFrame* create_root_empty_row();
    void show_root_state();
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
    // The controllers' signals to the widgets.
    void wire_operations();
    // Tab order, mnemonics, the default button.
    void set_up_keyboard();
    QWidget* create_log_buttons();

    void _append_log(const std::string& message, const std::string& level);
    void _backend_log_callback(const std::string& message, LogLevel level);

    void fill_lists(const ScanResult& result);
    void show_subvolumes(const std::string& device, const BtrfsRootLook& look);
    void select_disk_for(const PartitionInfo& root);
    // After an unlock: the lists follow and the volume among `new_devices`
    // becomes the root or /boot, as the unlock was asked for.
    void choose_unlocked_volume(const std::vector<std::string>& new_devices);
    ChosenAs unlock_for_ = ChosenAs::Root;
    // The subvolume a filled-in repair names, for the listing of its root
    // (root device, subvolume).
    std::optional<std::pair<std::string, std::string>> wanted_subvolume_;
    void set_buttons_enabled(bool enabled);

    QVBoxLayout* frame_layout_ = nullptr;
    WheelScroller* wheel_scroller_ = nullptr;
    // The kept log of a run: every line of the view goes into it from the
    // run's start until the run has ended.
    std::shared_ptr<RunLogFile> run_log_;

    std::unique_ptr<ScanController> scan_;
    std::unique_ptr<UnlockController> unlock_;
    std::unique_ptr<RepairController> repair_;
    std::unique_ptr<UndoController> undo_;
    std::unique_ptr<VerifyController> verify_;
    std::unique_ptr<ReportController> report_;
};

}  // namespace grub_repair
