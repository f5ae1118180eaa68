/*
 * Turns a repair stage into the text shown for it and into its position counted from one.
 */
#include "core/repair_stage.h"

namespace grub_repair {

std::string_view repair_stage_name(RepairStage stage) {
    switch (stage) {
        case RepairStage::Mount: return "挂载";
        case RepairStage::Detect: return "检测";
        case RepairStage::Prepare: return "准备";
        case RepairStage::InstallGrub: return "安装 GRUB";
        case RepairStage::GenerateConfig: return "生成配置";
        case RepairStage::Unmount: return "卸载";
    }
    return "";
}

// The enumerators count from 0 in running order, so Unmount, 5, gives 6.
int repair_stage_number(RepairStage stage) { return static_cast<int>(stage) + 1; }

}  // namespace grub_repair
