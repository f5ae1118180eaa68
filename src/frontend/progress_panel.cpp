#include "progress_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

namespace grub_repair {

ProgressPanel::ProgressPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progress_panel"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 5);
    row->setSpacing(10);
    bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("progress_bar"));
    bar->setRange(0, REPAIR_STAGE_COUNT);
    // The label beside it says which stage runs; a number on the bar would
    // count the stages done and read as one behind.
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("修复进度"));
    stage_label = new QLabel;
    stage_label->setObjectName(QStringLiteral("progress_stage"));
    stage_label->setMinimumWidth(stage_label->fontMetrics().horizontalAdvance(QStringLiteral("阶段: 安装 GRUB (4/6)")) + 8);
    row->addWidget(bar, 1);
    row->addWidget(stage_label);
    hide();
}

void ProgressPanel::start() {
    stage_label->setText(QStringLiteral("正在准备…"));
    bar->setValue(0);
    show();
}

void ProgressPanel::enter(RepairStage stage) {
    const int number = repair_stage_number(stage);
    const std::string_view name = repair_stage_name(stage);
    stage_label->setText(QStringLiteral("阶段: ") + QString::fromUtf8(name.data(), static_cast<int>(name.size())) +
                         QStringLiteral(" (%1/%2)").arg(number).arg(REPAIR_STAGE_COUNT));
    // The bar counts the stages done; the one running shows by its name.
    bar->setValue(number - 1);
}

void ProgressPanel::finish(bool ok) {
    stage_label->setText(ok ? QStringLiteral("已完成") : QStringLiteral("已结束（未完成）"));
    if (ok) bar->setValue(REPAIR_STAGE_COUNT);
}

}  // namespace grub_repair
