// The progress of a repair under the buttons: a bar over the six stages
// (挂载 → 检测 → 准备 → 安装 GRUB → 生成配置 → 卸载) and the name of the
// stage the run is in. Hidden until the first run; keeps the last run's
// end in sight afterwards. GUI thread only.
#pragma once

#include <QWidget>

#include "core/repair_stage.h"

class QLabel;
class QProgressBar;

namespace grub_repair {

class ProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit ProgressPanel(QWidget* parent = nullptr);

    // A run starts: the bar at 0, "正在准备…".
    void start();
    // The run enters `stage`.
    void enter(RepairStage stage);
    // The run has ended; `ok`: it did what it set out to do.
    void finish(bool ok);

    QProgressBar* bar = nullptr;
    QLabel* stage_label = nullptr;
};

}  // namespace grub_repair
