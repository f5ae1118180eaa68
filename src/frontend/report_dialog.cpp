#include "report_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <thread>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "run/report.h"

namespace grub_repair {

namespace {
QString q(const char* text) { return QString::fromUtf8(text); }
}  // namespace

ReportSource default_report_source() {
    return [] { return report_to_text(collect_boot_report()); };
}

ReportDialog::ReportDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(q("诊断报告"));
    resize(760, 560);
    auto* layout = new QVBoxLayout(this);
    text_view = new QPlainTextEdit;
    text_view->setObjectName(q("report_text"));
    text_view->setReadOnly(true);
    text_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_view->setPlainText(q("正在生成诊断报告（只读查看磁盘，不写入任何内容）…"));
    layout->addWidget(text_view, 1);

    auto* row = new QHBoxLayout;
    status_label = new QLabel;
    status_label->setObjectName(q("report_status"));
    copy_button = new QPushButton(q("复制"));
    copy_button->setObjectName(q("report_copy"));
    save_button = new QPushButton(q("保存…"));
    save_button->setObjectName(q("report_save"));
    close_button = new QPushButton(q("关闭"));
    copy_button->setEnabled(false);
    save_button->setEnabled(false);
    row->addWidget(status_label, 1);
    row->addWidget(copy_button);
    row->addWidget(save_button);
    row->addWidget(close_button);
    layout->addLayout(row);

    connect(copy_button, &QPushButton::clicked, this, [this] { copy_report(); });
    connect(save_button, &QPushButton::clicked, this, [this] { ask_and_save(); });
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
}

void ReportDialog::set_report(const std::string& text) {
    text_ = text;
    text_view->setPlainText(QString::fromStdString(text));
    copy_button->setEnabled(true);
    save_button->setEnabled(true);
    status_label->clear();
}

void ReportDialog::copy_report() {
    QApplication::clipboard()->setText(QString::fromStdString(text_));
    status_label->setText(q("已复制到剪贴板"));
}

bool ReportDialog::save_to(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text_.data(), static_cast<qint64>(text_.size())) != static_cast<qint64>(text_.size())) {
        status_label->setText(q("保存失败: ") + file.errorString());
        return false;
    }
    file.close();
    status_label->setText(q("已保存到 ") + path);
    return true;
}

void ReportDialog::ask_and_save() {
    QString path = QFileDialog::getSaveFileName(this, q("保存诊断报告"), q("grub-repair-report.txt"),
                                                q("文本文件 (*.txt);;所有文件 (*)"));
    if (!path.isEmpty()) save_to(path);
}

void GrubRepairApp::show_report_dialog() {
    if (repair_running()) {
        dialogs.show_message(DialogKind::Warning, "诊断报告", "修复正在进行，请在修复结束后再生成报告。");
        return;
    }
    if (report_worker_.joinable()) report_worker_.join();  // it has posted its text
    auto* dialog = new ReportDialog(master);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    report_dialog = dialog;
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (report_dialog == dialog) report_dialog = nullptr;
    });
    dialog->show();
    report_button->setEnabled(false);
    // The text arrives through the GUI thread's queue; a dialog closed in
    // the meantime is gone and the text is dropped. The button comes back
    // when the worker is done.
    QPointer<ReportDialog> target(dialog);
    report_worker_ = std::thread([this, target, source = report_source] {
        std::string text = source();
        post_to_gui([this, target, text] {
            if (target) target->set_report(text);
            report_button->setEnabled(true);
        });
    });
}

}  // namespace grub_repair
