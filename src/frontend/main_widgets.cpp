// The window's layout: a scrollable page holding the groups from top to
// bottom, each widget with the texts and defaults the user sees.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "device_list.h"
#include "grub_repair_app.h"
#include "log_view.h"
#include "progress_panel.h"
#include "wheel_scroll.h"

namespace grub_repair {

namespace {

constexpr int GROUP_PADDING = 10;
constexpr int CELL_PAD = 5;

QString q(const char* text) { return QString::fromUtf8(text); }

// Places `widget` into the page's column with outer margins around it.
void add_with_margins(QVBoxLayout* column, QWidget* widget, const QMargins& margins, int stretch = 0) {
    // A box layout has one spacing for its items and no margins per item, so the widget gets a
    // holder whose own layout carries them. The layouts make the holder and the widget children of
    // the page, which deletes them.
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(margins);
    layout->addWidget(widget);
    column->addWidget(holder, stretch);
}

// The common grid of the numbered groups: 10 + 5 = 15 pixels at the left and right edge, 10 at the
// top and bottom, and 2 * 5 = 10 between cells. A group that needs other spacing overrides it
// afterwards, as create_options_group() does.
QGridLayout* group_grid(QGroupBox* group) {
    auto* grid = new QGridLayout(group);
    int edge = GROUP_PADDING + CELL_PAD;
    grid->setContentsMargins(edge, GROUP_PADDING, edge, GROUP_PADDING);
    grid->setHorizontalSpacing(2 * CELL_PAD);
    grid->setVerticalSpacing(2 * CELL_PAD);
    return grid;
}

QComboBox* read_only_list(const char* object_name) {
    auto* combo = new DeviceList;
    combo->setObjectName(q(object_name));
    // The width asked for comes from the minimum contents length below and not from the longest
    // entry, so a long device text cannot widen the page. The expanding policy then lets the list
    // fill its column.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(20);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return combo;
}

QCheckBox* check_box(const char* object_name, const char* text, bool checked) {
    auto* box = new QCheckBox(q(text));
    box->setObjectName(q(object_name));
    // Set before the caller connects any signal, so the default runs no handler.
    box->setChecked(checked);
    return box;
}

}  // namespace

// Builds the page, puts it into the scroll area and the scroll area into the window. The order
// matters: create_page() sets frame_layout_, log_text and uefi_check, which the steps after it
// use.
void GrubRepairApp::create_widgets() {
    canvas = new QScrollArea;
    canvas->setObjectName(q("canvas"));
    // The scroll area must not stretch or squeeze the page: its size comes from the fixed-size
    // constraint that create_page() puts on its layout.
    canvas->setWidgetResizable(false);
    // Narrower than the page (a large scale factor): scroll sideways too.
    canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas->setWidget(create_page());
    // The page asks for the width the canvas has beside its scrollbar at the
    // window's initial size, so nothing is cut off on the right.
    int page_width = WINDOW_WIDTH - canvas->verticalScrollBar()->sizeHint().width() - 2 * canvas->frameWidth();
    // An item without height that only holds the column open. For a window 900 wide, a scrollbar
    // of 14 and a frame of 1, the page gets at least 900 - 14 - 2 = 884.
    frame_layout_->addItem(new QSpacerItem(page_width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    // A QMainWindow has a layout of its own and takes its content as the central widget; any other
    // widget gets a plain layout without margins.
    if (auto* window = qobject_cast<QMainWindow*>(master)) {
        window->setCentralWidget(canvas);
    } else {
        auto* layout = new QVBoxLayout(master);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(canvas);
    }
    wheel_scroller_ = new WheelScroller(master, canvas, log_text);
    // The check box got its default before its signals were connected, so no handler has stored
    // the mode yet. It is copied here once.
    is_uefi_mode = uefi_check->isChecked();
    // These two come last, when the widgets of the page exist.
    wire_disk_map();
    set_up_keyboard();
}

// Stacks the groups in the order the user works through them. Each create_ method stores the
// widgets needed later in members and returns the outer one without a parent; placing it in the
// column gives it one.
QWidget* GrubRepairApp::create_page() {
    main_frame = new QWidget;
    main_frame->setObjectName(q("main_frame"));
    // Kept in a member because create_widgets() adds the width spacer to this layout afterwards.
    frame_layout_ = new QVBoxLayout(main_frame);
    frame_layout_->setContentsMargins(0, 0, 0, 0);
    frame_layout_->setSpacing(0);
    // The page keeps its own requested size; the scroll region follows it.
    frame_layout_->setSizeConstraint(QLayout::SetFixedSize);
    const QMargins group_margins(10, 5, 10, 5);
    add_with_margins(frame_layout_, create_system_info_group(), group_margins);
    add_with_margins(frame_layout_, create_disk_map_group(), group_margins);
    add_with_margins(frame_layout_, create_partition_group(), group_margins);
    add_with_margins(frame_layout_, create_disk_group(), group_margins);
    add_with_margins(frame_layout_, create_options_group(), group_margins);
    add_with_margins(frame_layout_, create_button_row(), QMargins(0, 0, 0, 0));
    start_reason_label = new QLabel;
    start_reason_label->setObjectName(q("start_reason_label"));
    start_reason_label->setWordWrap(true);
    start_reason_label->setStyleSheet(q("color: #b35900;"));
    start_reason_label->hide();
    // No margin above or below: with the label hidden, the holder takes no height and leaves no
    // gap between the buttons and the progress panel.
    add_with_margins(frame_layout_, start_reason_label, QMargins(10, 0, 10, 0));
    progress_panel = new ProgressPanel;
    add_with_margins(frame_layout_, progress_panel, QMargins(0, 0, 0, 0));
    add_with_margins(frame_layout_, create_log_group(), group_margins, 1);
    return main_frame;
}

QGroupBox* GrubRepairApp::create_system_info_group() {
    auto* group = new QGroupBox(q("系统信息"));
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(GROUP_PADDING, GROUP_PADDING, GROUP_PADDING, GROUP_PADDING);
    // The text is made once, here, so system_info must be filled before the widgets are created.
    system_info_label = new QLabel(QString::fromStdString(system_info_text(system_info)));
    system_info_label->setObjectName(q("system_info_label"));
    system_info_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(system_info_label);
    return group;
}

QGroupBox* GrubRepairApp::create_partition_group() {
    auto* group = new QGroupBox(q("1. 选择目标系统分区"));
    auto* grid = group_grid(group);
    // The lists in column 1 take the spare width; the label column stays as wide as its longest
    // label.
    grid->setColumnStretch(1, 1);
    root_partition_combo = read_only_list("root_partition_combo");
    boot_partition_combo = read_only_list("boot_partition_combo");
    efi_partition_combo = read_only_list("efi_partition_combo");
    grid->addWidget(new QLabel(q("根分区 (/) *：")), 0, 0, Qt::AlignLeft);
    grid->addWidget(root_partition_combo, 0, 1);
    // Spans both columns, since the row brings its own label and button.
    grid->addWidget(create_btrfs_row(), 1, 0, 1, 2);
    // Shown instead of a Btrfs row: a root list with nothing to choose.
    grid->addWidget(create_root_empty_row(), 2, 1);
    grid->addWidget(new QLabel(q("独立 /boot 分区：")), 3, 0, Qt::AlignLeft);
    grid->addWidget(boot_partition_combo, 3, 1);
    grid->addWidget(new QLabel(q("EFI 系统分区 (ESP)：")), 4, 0, Qt::AlignLeft);
    grid->addWidget(efi_partition_combo, 4, 1);
    // activated comes only from a choice by the user, not from setCurrentIndex(). Code that picks
    // a root entry itself must call on_root_partition_selected() afterwards, as
    // choose_unlocked_volume() does.
    connect(root_partition_combo, &QComboBox::activated, this, [this] { on_root_partition_selected(); });
    connect(boot_partition_combo, &QComboBox::activated, this, [this] { on_boot_partition_selected(); });
    return group;
}

// The row for a root list with nothing to choose: a message above two buttons that can bring
// volumes into reach, by unlocking a container or by activating LVM. It starts hidden.
QFrame* GrubRepairApp::create_root_empty_row() {
    root_empty_frame = new QFrame;
    root_empty_frame->setObjectName(q("root_empty_frame"));
    auto* layout = new QVBoxLayout(root_empty_frame);
    layout->setContentsMargins(0, 0, 0, 0);
    root_empty_label = new QLabel;
    root_empty_label->setObjectName(q("root_empty_label"));
    root_empty_label->setWordWrap(true);
    root_empty_label->setStyleSheet(q("color: #b35900;"));
    auto* buttons = new QHBoxLayout;
    unlock_hint_button = new QPushButton;
    unlock_hint_button->setObjectName(q("unlock_hint_button"));
    activate_lvm_button = new QPushButton(q("激活 LVM 卷组(&V)"));
    activate_lvm_button->setObjectName(q("activate_lvm_button"));
    buttons->addWidget(unlock_hint_button);
    buttons->addWidget(activate_lvm_button);
    buttons->addStretch(1);
    layout->addWidget(root_empty_label);
    layout->addLayout(buttons);
    root_empty_frame->hide();
    connect(unlock_hint_button, &QPushButton::clicked, this, [this] {
        // The container is looked up at the click, so the button follows the latest scan. Only the
        // first locked one is taken: with two locked, a click unlocks the first and leaves the
        // second. The map's keys are the texts of the list entries, so the device name is compared
        // in the record.
        for (const auto& [name, record] : all_partitions_data)
            if (!root_state.locked.empty() && record.name() == root_state.locked.front()) {
                unlock_container(record);
                return;
            }
    });
    connect(activate_lvm_button, &QPushButton::clicked, this, [this] { activate_volume_groups(); });
    return root_empty_frame;
}

QFrame* GrubRepairApp::create_btrfs_row() {
    btrfs_frame = new QFrame;
    btrfs_frame->setObjectName(q("btrfs_frame"));
    auto* row = new QHBoxLayout(btrfs_frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(CELL_PAD);
    btrfs_subvolume_combo = read_only_list("btrfs_subvolume_combo");
    // Replaces the 20 characters set by read_only_list().
    btrfs_subvolume_combo->setMinimumContentsLength(30);
    btrfs_refresh_button = new QPushButton(q("刷新(&F)"));
    btrfs_refresh_button->setObjectName(q("btrfs_refresh_button"));
    row->addWidget(new QLabel(q("Btrfs 子卷：")));
    row->addWidget(btrfs_subvolume_combo, 1);
    row->addWidget(btrfs_refresh_button);
    connect(btrfs_refresh_button, &QPushButton::clicked, this, [this] { _refresh_btrfs_subvolumes(); });
    // Hidden, the row keeps its grid cell: showing it puts it back in place.
    btrfs_frame->hide();
    return btrfs_frame;
}

QGroupBox* GrubRepairApp::create_disk_group() {
    auto* group = new QGroupBox(q("2. 选择GRUB安装目标"));
    auto* grid = group_grid(group);
    grid->setColumnStretch(1, 1);
    target_disk_combo = read_only_list("target_disk_combo");
    grid->addWidget(new QLabel(q("目标磁盘 *：")), 0, 0, Qt::AlignLeft);
    grid->addWidget(target_disk_combo, 0, 1);
    QString mode = system_info.live_is_uefi ? q("UEFI") : q("BIOS");
    // The mode starts as the one the live system was booted in. The label is set separately
    // because it is put together at run time, while check_box() takes a fixed text.
    uefi_check = check_box("uefi_check", "", system_info.live_is_uefi);
    uefi_check->setText(q("使用 UEFI 模式 (Live环境检测为") + mode + q(")"));
    grid->addWidget(uefi_check, 1, 0, 1, 2, Qt::AlignLeft);
    // clicked is for the user's own change of mode, while toggled also fires when code changes the
    // box. So the start button's state follows either way, but code that sets the box does not run
    // on_uefi_mode_changed().
    connect(uefi_check, &QCheckBox::clicked, this, [this] { on_uefi_mode_changed(); });
    connect(uefi_check, &QCheckBox::toggled, this, [this] { update_start_state(); });
    // The hint exists only when the live system runs in UEFI mode; other code must not count on
    // live_uefi_hint being there.
    if (system_info.live_is_uefi) {
        live_uefi_hint = new QLabel(q("⚠️ Live 环境以 UEFI 模式启动，建议保持 UEFI 模式选中"));
        live_uefi_hint->setObjectName(q("live_uefi_hint"));
        live_uefi_hint->setStyleSheet(q("color: orange;"));
        grid->addWidget(live_uefi_hint, 2, 0, 1, 2, Qt::AlignLeft);
    }
    return group;
}

QGroupBox* GrubRepairApp::create_options_group() {
    auto* group = new QGroupBox(q("3. 高级选项"));
    auto* grid = group_grid(group);
    // Replaces the 10 pixels of group_grid() by 4, so the many check boxes stay close together.
    grid->setVerticalSpacing(2 * 2);
    hybrid_check = check_box("hybrid_check", "混合启动模式（同时安装 BIOS 和 UEFI 引导）", false);
    fallback_check = check_box("fallback_check", "安装 EFI Fallback（推荐，提高兼容性）", true);
    firmware_entry_check = check_box("firmware_entry_check", "写入固件启动项（UEFI 启动时）", true);
    force_install_check = check_box("force_install_check", "强制安装（--force）", true);
    bootloader_id_entry = new QLineEdit(q("GRUB"));
    bootloader_id_entry->setObjectName(q("bootloader_id_entry"));
    QFontMetrics metrics(bootloader_id_entry->font());
    // Room for about 20 characters: with an average width of 8 pixels, 8 * 20 + 2 * 5 = 170. It is
    // a width only and does not limit the length of the name.
    bootloader_id_entry->setFixedWidth(metrics.averageCharWidth() * 20 + 2 * CELL_PAD);
    grid->addWidget(hybrid_check, 0, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(fallback_check, 1, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(new QLabel(q("EFI 启动项名称：")), 2, 0, Qt::AlignLeft);
    grid->addWidget(bootloader_id_entry, 2, 1, Qt::AlignLeft);
    grid->addWidget(force_install_check, 3, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(firmware_entry_check, 4, 0, 1, 2, Qt::AlignLeft);
    backup_check = check_box("backup_check", "修复前备份（可用“撤销上次修复”恢复）", true);
    grid->addWidget(backup_check, 5, 0, 1, 2, Qt::AlignLeft);
    other_systems_check = check_box("other_systems_check", "在启动菜单中保留其他系统", false);
    // Starts unticked and disabled, so the user cannot tick it until it is enabled.
    other_systems_check->setEnabled(false);
    other_systems_check->setToolTip(q("修复后的 GRUB 菜单列出 Windows 和其他 Linux 系统（启用目标系统的 os-prober）。"
                                      "关闭时菜单中没有它们"));
    grid->addWidget(other_systems_check, 6, 0, 1, 2, Qt::AlignLeft);
    // Column 2 holds no widget. It takes the spare width, which keeps the label and the name field
    // together at the left.
    grid->setColumnStretch(2, 1);
    return group;
}

// The row holds the buttons of every state, and hidden ones take no space. Stop shows from the
// repair's started signal to its ended signal, and cancelling shows while a verification runs;
// wire_operations() switches both.
QFrame* GrubRepairApp::create_button_row() {
    auto* row_frame = new QFrame;
    auto* row = new QHBoxLayout(row_frame);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(2 * CELL_PAD);
    start_button = new QPushButton(q("🔧 开始修复 GRUB"));
    start_button->setObjectName(q("start_button"));
    rescan_button = new QPushButton(q("🔄 重新扫描分区(&R)"));
    rescan_button->setObjectName(q("rescan_button"));
    report_button = new QPushButton(q("📋 生成诊断报告(&D)"));
    report_button->setObjectName(q("report_button"));
    // Its click is connected in wire_operations(), next to the signals that show and hide it.
    verify_cancel_button = new QPushButton(q("⏹ 取消验证(&X)"));
    verify_cancel_button->setObjectName(q("verify_cancel_button"));
    verify_cancel_button->setVisible(false);
    // stop_repair() changes this text and wire_operations() sets it again at each start, so a new
    // wording must be put in both places.
    stop_button = new QPushButton(q("⏹ 停止修复(&T)"));
    stop_button->setObjectName(q("stop_button"));
    stop_button->setToolTip(q("正在运行的命令完成后停止，并卸载目标系统"));
    stop_button->setVisible(false);
    row->addWidget(start_button);
    row->addWidget(stop_button);
    row->addWidget(rescan_button);
    row->addWidget(verify_cancel_button);
    row->addWidget(report_button);
    undo_button = new QPushButton(q("↩ 撤销上次修复(&U)"));
    undo_button->setObjectName(q("undo_button"));
    row->addWidget(undo_button);
    connect(undo_button, &QPushButton::clicked, this, [this] { start_undo_thread(); });
    connect(report_button, &QPushButton::clicked, this, [this] { show_report_dialog(); });
    // Takes the width left over and keeps the buttons at the left. A button added to the row after
    // this would land at the right edge.
    row->addStretch(1);
    connect(start_button, &QPushButton::clicked, this, [this] { start_repair_thread(); });
    connect(stop_button, &QPushButton::clicked, this, [this] { stop_repair(); });
    connect(rescan_button, &QPushButton::clicked, this, [this] { scan_partitions_gui(); });
    return row_frame;
}

QGroupBox* GrubRepairApp::create_log_group() {
    auto* group = new QGroupBox(q("修复日志"));
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(GROUP_PADDING + CELL_PAD, GROUP_PADDING + CELL_PAD, GROUP_PADDING + CELL_PAD,
                               GROUP_PADDING + CELL_PAD);
    // Must exist before create_widgets() hands log_text to the wheel scroller.
    log_text = new LogView;
    // The stretch gives spare height to the log, and the button row keeps its own.
    layout->addWidget(log_text, 1);
    layout->addWidget(create_log_buttons());
    return group;
}

}  // namespace grub_repair
