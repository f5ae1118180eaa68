// The boot report in the window: a dialog with the report's text and the
// buttons "复制" and "保存…". The report is collected on a worker thread
// (it mounts file systems read-only and can take seconds); the dialog opens
// at once and shows the text when it arrives.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace grub_repair {

// Produces the report's text (any thread). The window's default collects
// the boot report of every disk.
using ReportSource = std::function<std::string()>;
ReportSource default_report_source();

class ReportDialog : public QDialog {
    Q_OBJECT
public:
    explicit ReportDialog(QWidget* parent = nullptr);

    // GUI thread: shows the finished report and enables copying and saving.
    void set_report(const std::string& text);
    std::string report() const { return text_; }

    // Copies the report to the clipboard.
    void copy_report();
    // Writes the report to a file of the user's choice; true when written.
    // The status line says where, or why not.
    bool save_to(const QString& path);

    QPlainTextEdit* text_view = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* close_button = nullptr;
    QLabel* status_label = nullptr;

private:
    void ask_and_save();
    std::string text_;
};

}  // namespace grub_repair
