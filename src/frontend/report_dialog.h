// The boot report in the window: a dialog that opens at once and, when the
// report controller has collected the report, shows its findings at the
// top (problems first) and the whole text below them, with the buttons
// "复制" and "保存…". A finding the tool can repair has a button "按此修复"
// that hands its repair to the window's lists; nothing starts from here.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "window_calls.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace grub_repair {

// The findings in the order the dialog lists them: blocking, doubtful,
// problems, notices; the report's order within each.
std::vector<Finding> findings_problems_first(std::vector<Finding> findings);

class ReportDialog : public QDialog {
    Q_OBJECT
public:
    explicit ReportDialog(QWidget* parent = nullptr);

    // GUI thread: shows the finished report and enables copying and saving.
    void set_report(const WindowReport& report);
    std::string report() const { return text_; }

    // Copies the report to the clipboard.
    void copy_report();
    // Writes the report to a file of the user's choice; true when written.
    // The status line says where, or why not.
    bool save_to(const QString& path);

    // "按此修复" pressed: the finding's repair. True (the choices are
    // filled) closes the dialog, so the window with them is in view.
    std::function<bool(const RepairSuggestion&)> on_repair_chosen;

    QLabel* findings_title = nullptr;
    QScrollArea* findings_area = nullptr;
    // One button "按此修复" per finding that has a repair, in list order.
    std::vector<QPushButton*> repair_buttons;
    QPlainTextEdit* text_view = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* close_button = nullptr;
    QLabel* status_label = nullptr;

private:
    void show_findings(const std::vector<Finding>& findings);
    QWidget* finding_row(const Finding& finding);
    void ask_and_save();
    std::string text_;
    QVBoxLayout* findings_layout_ = nullptr;
};

}  // namespace grub_repair
