// The window without a mouse: Tab visits every control from top to bottom,
// the buttons have mnemonics (Alt + the letter), and Enter starts the
// repair unless the focus is on another button.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QWidget>

#include "disk_map.h"
#include "grub_repair_app.h"
#include "log_view.h"

namespace grub_repair {

void GrubRepairApp::set_up_keyboard() {
    // The start button's text keeps its letters; "&" underlines the G.
    start_button->setText(QStringLiteral("🔧 开始修复 &GRUB"));
    start_button->setDefault(true);
    // The other buttons carry their letter in brackets after the words
    // ("重新扫描分区(&R)"), shown underlined; no two in the window share one.
    btrfs_refresh_button->setToolTip(QStringLiteral("刷新 Btrfs 子卷列表"));
    // Tab leaves the log view instead of being swallowed by it.
    log_text->setTabChangesFocus(true);

    const QList<QWidget*> order = {disk_map,          root_partition_combo, btrfs_subvolume_combo, btrfs_refresh_button,
                                   boot_partition_combo, efi_partition_combo, target_disk_combo,    uefi_check,
                                   hybrid_check,      fallback_check,       bootloader_id_entry,   force_install_check,
                                   firmware_entry_check, start_button,      stop_button,           rescan_button,         report_button,
                                   log_text,          copy_log_button,      save_log_button};
    for (qsizetype i = 0; i + 1 < order.size(); ++i) QWidget::setTabOrder(order[i], order[i + 1]);

    // Enter: the focused button if it is one, otherwise the default button.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), master);
        enter->setContext(Qt::WindowShortcut);
        connect(enter, &QShortcut::activated, this, [this] {
            QWidget* focus = QApplication::focusWidget();
            if (auto* button = qobject_cast<QAbstractButton*>(focus); button && button != start_button) {
                if (button->isEnabled()) button->click();
                return;
            }
            if (start_button->isEnabled()) start_button->click();
        });
    }
}

}  // namespace grub_repair
