// One repair through the window, run inside the live guest by the boot
// tests: the real scan fills the lists, the test picks the target's root
// and disk as a user would, switches BIOS mode on, starts the repair and
// answers the dialogs. With E2E_SUBVOLUME set the root is Btrfs: its
// subvolume list must offer that subvolume and have it chosen already,
// before the test touches the list. Outside the guest (no E2E_ROOT_DEV) it
// skips.
#include <QComboBox>
#include <QCheckBox>
#include <QMainWindow>
#include <QPushButton>
#include <QtTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "log_view.h"

using namespace grub_repair;

namespace {

struct Shown {
    DialogKind kind;
    std::string title;
    std::string text;
};

// Answers every question with yes and keeps every message.
class AnsweringDialogs : public Dialogs {
public:
    void show_message(DialogKind kind, const std::string& title, const std::string& text) override {
        shown.push_back({kind, title, text});
        qInfo("dialog: %s: %s", title.c_str(), text.c_str());
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        questions.push_back({DialogKind::Warning, title, text});
        qInfo("question (answered yes): %s: %s", title.c_str(), text.c_str());
        return true;
    }
    std::vector<Shown> shown;
    std::vector<Shown> questions;
};

// The entry of `combo` whose text names `device` ("/dev/vdb1 (ext4 - 2.4 GiB)").
int entry_for(const QComboBox* combo, const QString& device) {
    for (int i = 0; i < combo->count(); ++i) {
        const QString text = combo->itemText(i);
        if (text == device || text.startsWith(device + " ")) return i;
    }
    return -1;
}

QStringList entries(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

QString all_entries(const QComboBox* combo) { return entries(combo).join(" | "); }

// The window's log view, one line per entry.
QString log_view_text(const GrubRepairApp& app) { return app.log_text->toPlainText(); }

}  // namespace

class WindowRepairGuest : public QObject {
    Q_OBJECT
private slots:
    void repairs_the_image_through_the_window() {
        const char* root_env = std::getenv("E2E_ROOT_DEV");
        const char* disk_env = std::getenv("E2E_DISK_DEV");
        if (!root_env || !disk_env)
            QSKIP("runs only inside the live guest of the boot tests (E2E_ROOT_DEV, E2E_DISK_DEV unset)");
        const QString root = QString::fromUtf8(root_env);
        const QString disk = QString::fromUtf8(disk_env);

        QMainWindow window;
        AnsweringDialogs dialogs;
        GrubRepairApp app(&window, dialogs);

        const int root_index = entry_for(app.root_partition_combo, root);
        QVERIFY2(root_index >= 0, qPrintable("root list: " + all_entries(app.root_partition_combo)));
        app.root_partition_combo->setCurrentIndex(root_index);
        app.on_root_partition_selected();

        if (const char* subvolume_env = std::getenv("E2E_SUBVOLUME")) {
            const QString subvolume = QString::fromUtf8(subvolume_env);
            // The listing mounts the top level on a worker thread.
            QTRY_VERIFY_WITH_TIMEOUT(!app.subvolumes_listing(), 300 * 1000);
            QVERIFY2(!app.btrfs_frame->isHidden(), "the Btrfs row is hidden for a Btrfs root");
            const QStringList listed = entries(app.btrfs_subvolume_combo);
            QVERIFY2(listed.contains(subvolume), qPrintable("subvolume list: " + listed.join(" | ")));
            QCOMPARE(app.btrfs_subvolume_combo->currentText(), subvolume);
            const QString said = QStringLiteral("已自动选择 Btrfs 子卷 ") + subvolume + QStringLiteral("（") + root;
            QTRY_VERIFY2_WITH_TIMEOUT(log_view_text(app).contains(said), qPrintable("log: " + log_view_text(app)), 10 * 1000);
            qInfo("subvolumes offered: %s; chosen: %s", qPrintable(listed.join(" | ")),
                  qPrintable(app.btrfs_subvolume_combo->currentText()));
        }

        const int disk_index = entry_for(app.target_disk_combo, disk);
        QVERIFY2(disk_index >= 0, qPrintable("disk list: " + all_entries(app.target_disk_combo)));
        app.target_disk_combo->setCurrentIndex(disk_index);

        app.uefi_check->setChecked(false);
        app.on_uefi_mode_changed();

        app.start_repair_thread();
        QVERIFY(app.repair_running() || !dialogs.shown.empty());
        QTRY_VERIFY_WITH_TIMEOUT(!app.repair_running() && !dialogs.shown.empty(), 1800 * 1000);

        const Shown& last = dialogs.shown.back();
        QCOMPARE(last.title, std::string("修复成功"));
        QCOMPARE(int(last.kind), int(DialogKind::Information));
        QVERIFY(app.start_button->isEnabled());
    }
};

QTEST_MAIN(WindowRepairGuest)
#include "window_repair_guest.moc"
