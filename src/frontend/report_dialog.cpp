/*
 * Builds a dialog that opens with placeholder text and is filled later by set_report, which stores
 * the text, shows it and turns the findings into rows above it. Copying and saving both work from
 * the stored text and tell their result in the status line. A finding that carries a repair gets a
 * button that passes the repair to the on_repair_chosen callback, and the dialog closes only if
 * that callback accepts it.
 */
#include "report_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "file_saving.h"

namespace grub_repair {

namespace {
// This overload keeps calls with literals unambiguous: a const char* converts equally well to
// std::string and std::string_view.
QString q(const char* text) { return QString::fromUtf8(text); }
QString q(const std::string& text) { return QString::fromStdString(text); }
// The size is passed along because a string_view need not end in a null byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Blocking and Problem share one red. Notice leaves the switch for the blue at the end, which also
// serves a value outside the listed cases.
const char* severity_colour(Severity severity) {
    switch (severity) {
        case Severity::Blocking:
        case Severity::Problem: return "#c62828";
        case Severity::Ask: return "#b35900";
        case Severity::Notice: break;
    }
    return "#1565c0";
}
}  // namespace

std::vector<Finding> findings_problems_first(std::vector<Finding> findings) {
    // The numeric order of the Severity values decides the listing, so reordering that enum
    // reorders the dialog. The stable sort keeps findings of equal severity in the report's own
    // order.
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        return static_cast<int>(a.severity) < static_cast<int>(b.severity);
    });
    return findings;
}

ReportDialog::ReportDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(q("诊断报告"));
    resize(760, 600);
    auto* layout = new QVBoxLayout(this);

    findings_title = new QLabel(q("正在生成诊断报告（只读查看磁盘，不写入任何内容）…"));
    findings_title->setObjectName(q("report_findings_title"));
    findings_title->setWordWrap(true);
    QFont title_font = findings_title->font();
    title_font.setBold(true);
    findings_title->setFont(title_font);
    layout->addWidget(findings_title);

    auto* findings_widget = new QWidget;
    findings_layout_ = new QVBoxLayout(findings_widget);
    findings_layout_->setContentsMargins(0, 0, 0, 0);
    // The stretch stays the last item and takes the spare height, so a few findings sit at the top
    // instead of spreading out.
    findings_layout_->addStretch(1);
    findings_area = new QScrollArea;
    findings_area->setObjectName(q("report_findings"));
    // Lets the inner widget follow the width of the area, which the word-wrapped labels need in
    // order to wrap.
    findings_area->setWidgetResizable(true);
    findings_area->setFrameShape(QFrame::NoFrame);
    findings_area->setWidget(findings_widget);

    text_view = new QPlainTextEdit;
    text_view->setObjectName(q("report_text"));
    text_view->setReadOnly(true);
    text_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_view->setPlainText(q("正在生成诊断报告（只读查看磁盘，不写入任何内容）…"));

    // The findings first, the whole report below them.
    auto* split = new QSplitter(Qt::Vertical);
    // Neither half can be dragged down to nothing, so findings and text both stay reachable.
    split->setChildrenCollapsible(false);
    split->addWidget(findings_area);
    split->addWidget(text_view);
    findings_area->setMinimumHeight(140);
    split->setSizes({320, 200});
    layout->addWidget(split, 1);

    auto* row = new QHBoxLayout;
    status_label = new QLabel;
    status_label->setObjectName(q("report_status"));
    copy_button = new QPushButton(q("复制"));
    copy_button->setObjectName(q("report_copy"));
    save_button = new QPushButton(q("保存…"));
    save_button->setObjectName(q("report_save"));
    close_button = new QPushButton(q("关闭"));
    // There is nothing to copy or save until set_report has stored a report; it enables both
    // buttons.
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

void ReportDialog::set_report(const WindowReport& report) {
    // Copying and saving read this string, not the text view, so they give the report as it was
    // delivered.
    text_ = report.text;
    text_view->setPlainText(q(report.text));
    show_findings(report.findings);
    copy_button->setEnabled(true);
    save_button->setEnabled(true);
    status_label->clear();
}

void ReportDialog::show_findings(const std::vector<Finding>& findings) {
    const std::vector<Finding> ordered = findings_problems_first(findings);
    // Everything except Notice counts as a problem, Ask included. With one Blocking, one Ask and
    // three Notice findings, ordered.size() is 5 and problems is 2, so the title reads "发现 2 个问题、3
    // 条提示（问题在前）：". Without notices the middle part is left out.
    const auto problems = std::count_if(ordered.begin(), ordered.end(),
                                        [](const Finding& f) { return f.severity != Severity::Notice; });
    if (ordered.empty())
        findings_title->setText(q("未发现问题。"));
    else if (problems == 0)
        findings_title->setText(q("未发现问题，有 ") + QString::number(ordered.size()) + q(" 条提示："));
    else
        findings_title->setText(q("发现 ") + QString::number(problems) + q(" 个问题") +
                                (ordered.size() > static_cast<size_t>(problems)
                                     ? q("、") + QString::number(ordered.size() - static_cast<size_t>(problems)) + q(" 条提示")
                                     : QString()) +
                                q("（问题在前）："));
    repair_buttons.clear();
    int at = 0;
    // Counting up from 0 puts each row after the one before it and ahead of the stretch.
    // finding_row also appends to repair_buttons, so that vector follows the same order.
    for (const Finding& finding : ordered) findings_layout_->insertWidget(at++, finding_row(finding));
}

// Returns a frame without a parent; inserting it into the findings layout gives it one. The
// action, the command and the repair button appear only when the finding has them.
QWidget* ReportDialog::finding_row(const Finding& finding) {
    auto* frame = new QFrame;
    frame->setObjectName(q("report_finding"));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(4, 2, 4, 2);
    // A bar in the finding's colour down its left side (a style sheet
    // border on the frame is not drawn inside the scroll area).
    auto* bar = new QFrame;
    bar->setObjectName(q("report_finding_bar"));
    bar->setFixedWidth(4);
    bar->setStyleSheet(q("background-color: ") + q(severity_colour(finding.severity)) + q(";"));
    row->addWidget(bar);
    row->addSpacing(4);
    auto* texts = new QVBoxLayout;
    // The label is rich text for the coloured severity tag, so the problem text is escaped: a "<"
    // in it must show as a character and not start a tag.
    auto* problem = new QLabel(q("<b style=\"color:") + q(severity_colour(finding.severity)) + q("\">[") +
                               q(severity_text(finding.severity)) + q("]</b> ") + q(finding.problem).toHtmlEscaped());
    problem->setTextFormat(Qt::RichText);
    problem->setWordWrap(true);
    problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(problem);
    if (!finding.action.empty()) {
        auto* action = new QLabel(q(finding.action));
        action->setWordWrap(true);
        texts->addWidget(action);
    }
    if (!finding.command.empty()) {
        auto* command = new QLabel(q(finding.command));
        command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        command->setWordWrap(true);
        command->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(command);
    }
    row->addLayout(texts, 1);
    if (finding.repair) {
        auto* button = new QPushButton(q("按此修复"));
        button->setObjectName(q("report_fill_choices"));
        button->setToolTip(q("把这项修复的选择填入主窗口（不会开始修复）"));
        // Push buttons in a QDialog are auto-default, so otherwise the Enter key could press a
        // repair button the user never aimed at.
        button->setAutoDefault(false);
        row->addWidget(button, 0, Qt::AlignTop);
        repair_buttons.push_back(button);
        // The repair is copied into the handler because the finding belongs to a local vector in
        // show_findings, which is gone by the time of a click.
        connect(button, &QPushButton::clicked, this, [this, repair = *finding.repair] {
            // With no callback set, or one that returns false, the dialog stays open.
            if (on_repair_chosen && on_repair_chosen(repair)) accept();
        });
    }
    return frame;
}

void ReportDialog::copy_report() {
    QApplication::clipboard()->setText(q(text_));
    status_label->setText(q("已复制到剪贴板"));
}

bool ReportDialog::save_to(const QString& path) {
    // A value from save_file is the reason for the failure; no value means the text was written.
    if (std::optional<std::string> why = save_file(path.toStdString(), text_)) {
        status_label->setText(q("保存失败: " + *why));
        return false;
    }
    status_label->setText(q("已保存到 ") + path);
    return true;
}

void ReportDialog::ask_and_save() {
    QString path = QFileDialog::getSaveFileName(this, q("保存诊断报告"), q("grub-repair-report.txt"),
                                                q("文本文件 (*.txt);;所有文件 (*)"));
    // The path is empty when the user cancels; the status line then keeps what it said.
    if (!path.isEmpty()) save_to(path);
}

}  // namespace grub_repair

