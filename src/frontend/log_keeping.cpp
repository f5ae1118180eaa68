/*
 * Lets the user keep what the log view shows. Both buttons read the view's plain text at the
 * moment of the click, so colours are dropped and clear_log() leaves nothing of an earlier run to
 * keep. Copying ends at the clipboard. Saving goes from the file dialog to save_log_to(), which
 * writes UTF-8 and reports a failure in a dialog itself.
 */
#include "log_keeping.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>

#include "dialogs.h"
#include "file_saving.h"
#include "grub_repair_app.h"
#include "log_view.h"

namespace grub_repair {

LogLevel log_level_of_style(const std::string& style) {
    return parse_log_level(style).value_or(LogLevel::INFO);
}

std::string with_log_file_note(const std::string& text, const std::string& log_path) {
    // An empty path means there is no file to name, and the text goes back unchanged.
    if (log_path.empty()) return text;
    return text + "\n\n完整日志已保存到:\n" + log_path;
}

QWidget* GrubRepairApp::create_log_buttons() {
    auto* row_frame = new QWidget;
    auto* row = new QHBoxLayout(row_frame);
    row->setContentsMargins(0, 0, 0, 0);
    copy_log_button = new QPushButton(QStringLiteral("复制日志(&C)"));
    copy_log_button->setObjectName(QStringLiteral("copy_log_button"));
    save_log_button = new QPushButton(QStringLiteral("保存日志…(&L)"));
    save_log_button->setObjectName(QStringLiteral("save_log_button"));
    row->addWidget(copy_log_button);
    row->addWidget(save_log_button);
    row->addStretch(1);
    connect(copy_log_button, &QPushButton::clicked, this, [this] { copy_log(); });
    connect(save_log_button, &QPushButton::clicked, this, [this] { ask_and_save_log(); });
    return row_frame;
}

void GrubRepairApp::copy_log() { QApplication::clipboard()->setText(log_text->toPlainText()); }

bool GrubRepairApp::save_log_to(const QString& path) {
    // This array must outlive the call below: the string_view only points into it. Its size counts
    // bytes, so 日志 is 6, not 2.
    const QByteArray text = log_text->toPlainText().toUtf8();
    // A value here is the reason of the failure; an empty optional means the file was written.
    if (std::optional<std::string> why = save_file(path.toStdString(), std::string_view(text.data(), text.size()))) {
        dialogs.show_message(DialogKind::Error, "保存失败", "无法保存日志到 " + path.toStdString() + ":\n" + *why);
        return false;
    }
    return true;
}

void GrubRepairApp::ask_and_save_log() {
    QString suggested = QStringLiteral("grub-repair.log");
    QString path = QFileDialog::getSaveFileName(master, QStringLiteral("保存日志"), suggested,
                                                QStringLiteral("日志文件 (*.log *.txt);;所有文件 (*)"));
    // A cancelled dialog gives an empty path, and nothing is written. The result can be dropped
    // because save_log_to() has already told the user of a failure.
    if (!path.isEmpty()) save_log_to(path);
}

}  // namespace grub_repair
