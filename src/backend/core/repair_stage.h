// The stages of one repair in the order a run goes through them, as the
// window's progress bar and the command line's progress line show them.
#pragma once

#include <functional>
#include <string_view>

namespace grub_repair {

enum class RepairStage { Mount, Detect, Prepare, InstallGrub, GenerateConfig, Unmount };

inline constexpr int REPAIR_STAGE_COUNT = 6;

// "挂载", "检测", "准备", "安装 GRUB", "生成配置", "卸载".
std::string_view repair_stage_name(RepairStage stage);
// 1 for the mount ... 6 for the unmount.
int repair_stage_number(RepairStage stage);

// Told when a repair enters a stage; an empty function is told nothing.
using StageListener = std::function<void(RepairStage stage)>;

}  // namespace grub_repair
