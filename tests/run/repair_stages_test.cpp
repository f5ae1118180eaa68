// The typed stage events of a repair run (挂载 → 检测 → 准备 → 安装 GRUB →
// 生成配置 → 卸载): each told once and in order, where each run's path
// leaves off, and the one closing dialog; then a whole run on a loop image
// with the real mount, repair and unmount.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroot_fixture.h"
#include "loop_image.h"
#include "platform/system_root.h"
#include "run/repair_run.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

using Events = std::vector<std::string>;

std::string stage_event(RepairStage stage) { return "<stage> " + std::string(repair_stage_name(stage)); }

// Lines, dialogs and stage events in the order told; backend log lines
// join the same list while it is installed as the log callback.
class StageRecorder : public RepairReporter {
public:
    StageRecorder() {
        set_log_callback([this](const std::string& message, LogLevel) { add("[log] " + message); });
    }
    ~StageRecorder() override { set_log_callback(nullptr); }

    void post_line(const std::string& message, LogLevel level) override {
        add("[" + std::string(log_level_name(level)) + "] " + message);
    }
    void show_dialog(DialogKind, const std::string& title, const std::string&) override { add("<dialog> " + title); }
    bool ask_yes_no(const std::string& title, const std::string&) override {
        add("<ask> " + title);
        return true;
    }
    void stage_entered(RepairStage stage) override { add(stage_event(stage)); }
    void show_closing_dialog(DialogKind, const std::string& title, const std::string&) override {
        add("<closing> " + title);
    }

    Events starting_with(const std::string& head) const {
        Events out;
        for (const auto& e : events)
            if (e.rfind(head, 0) == 0) out.push_back(e);
        return out;
    }
    // Position of the first event equal to `event`, or -1.
    long position(const std::string& event) const {
        auto it = std::find(events.begin(), events.end(), event);
        return it == events.end() ? -1 : it - events.begin();
    }
    std::string dump() const {
        std::string out;
        for (const auto& e : events) out += e + "\n";
        return out;
    }

    Events events;

private:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(std::move(event));
    }
    std::mutex mutex_;
};

Events stages(std::initializer_list<RepairStage> list) {
    Events out;
    for (RepairStage s : list) out.push_back(stage_event(s));
    return out;
}

RepairInputs bios_inputs(const std::string& root = "/dev/sda2", const std::string& disk = "/dev/sda") {
    RepairInputs in;
    in.root = root;
    in.disk = disk;
    return in;
}

struct StageCase {
    const char* name;
    bool mount_ok;
    bool repair_ok;
    bool repair_throws;
    Events stages;
    std::string closing;
};

// A stand-in backend whose repair enters its inner stages the way the real
// one does, Prepare once more than needed: the run tells each stage once.
RepairCalls fake_calls(const StageCase& c) {
    RepairCalls calls;
    calls.mount = [&c](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                       const std::optional<std::string>&) {
        return c.mount_ok ? MountResult{true, "/mnt_grub_repair_fake", ""} : MountResult{false, "", "bad device"};
    };
    calls.detect_distro = [](const Target&) { return std::string("debian"); };
    calls.repair = [&c](Target& target, const RepairRequest&, const std::string&, const StopRequested&) {
        target.enter_stage(RepairStage::Prepare);
        if (c.repair_throws) throw std::runtime_error("os-release vanished");
        target.enter_stage(RepairStage::InstallGrub);
        if (!c.repair_ok) return OpResult{false, "grub-install failed"};
        target.enter_stage(RepairStage::GenerateConfig);
        return OpResult{true, ""};
    };
    calls.unmount = [](const std::string&) { return OpResult{true, ""}; };
    return calls;
}

TEST(RepairStages, EachStageOnceInOrderAndOneClosingDialogLast) {
    using S = RepairStage;
    const StageCase cases[] = {
        {"repaired", true, true, false,
         stages({S::Mount, S::Detect, S::Prepare, S::InstallGrub, S::GenerateConfig, S::Unmount}), "修复成功"},
        {"installation fails: no configuration, still unmounted", true, false, false,
         stages({S::Mount, S::Detect, S::Prepare, S::InstallGrub, S::Unmount}), "修复失败"},
        {"mount fails: nothing after the mount", false, true, false, stages({S::Mount}), "修复失败"},
        {"unexpected failure while preparing: unmounted all the same", true, true, true,
         stages({S::Mount, S::Detect, S::Prepare, S::Unmount}), "错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageRecorder reporter;
        RepairCalls calls = fake_calls(c);
        run_repair(bios_inputs(), reporter, calls);
        EXPECT_EQ(reporter.starting_with("<stage> "), c.stages) << reporter.dump();
        const Events closing = reporter.starting_with("<closing> ");
        ASSERT_EQ(closing.size(), 1u) << reporter.dump();
        EXPECT_EQ(closing[0], "<closing> " + c.closing);
        EXPECT_EQ(reporter.events.back(), closing[0]) << "the closing dialog is the run's last word";
    }
}

TEST(RepairStages, EachStageIsToldBeforeItsWork) {
    StageRecorder reporter;
    StageCase c{"repaired", true, true, false, {}, ""};
    run_repair(bios_inputs(), reporter, fake_calls(c));
    EXPECT_EQ(reporter.position(stage_event(RepairStage::Mount)) + 1,
              reporter.position("[step] 正在挂载目标系统分区..."));
    EXPECT_EQ(reporter.position(stage_event(RepairStage::Detect)) + 1,
              reporter.position("[step] 正在检测目标系统发行版..."));
    EXPECT_EQ(reporter.position(stage_event(RepairStage::Prepare)) + 1,
              reporter.position("[step] 正在进入 Chroot 环境并修复 GRUB..."));
    EXPECT_EQ(reporter.position(stage_event(RepairStage::Unmount)) + 1,
              reporter.position("[step] 正在卸载目标系统分区..."));
}

// A whole run on a loop-device image: the real mount, the real repair
// sequence in a Debian-like root (its GRUB tools are stand-ins) and the
// real unmount tell all six stages, each just before its own work.
TEST(RepairStagesImage, WholeRunTellsAllSixStagesInOrder) {
    if (auto why = testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "chroot into the image's root needs root rights";
    testing::ChrootFixture target;
    target.set_os_release("ID=debian\nNAME=\"Debian GNU/Linux\"\n");
    target.lay_out_repairable_debian();
    testing::LoopImage image(96, testing::PartitionTable::gpt, {{64}, {1, testing::GPT_BIOS_BOOT}, {0}});
    image.format_ext4(1);
    image.fill(1, target.root());

    StageRecorder reporter;
    RepairCalls calls = RepairCalls::real();
    calls.preflight = nullptr;  // the image's own checks are not what this test is about
    const RepairOutcome outcome = run_repair(bios_inputs(image.partition(1), image.device()), reporter, calls);
    ASSERT_EQ(outcome, RepairOutcome::Repaired) << reporter.dump();

    using S = RepairStage;
    EXPECT_EQ(reporter.starting_with("<stage> "),
              stages({S::Mount, S::Detect, S::Prepare, S::InstallGrub, S::GenerateConfig, S::Unmount}))
        << reporter.dump();
    // Each stage before its own work and after the one before it.
    const long install = reporter.position(stage_event(S::InstallGrub));
    const long config = reporter.position(stage_event(S::GenerateConfig));
    EXPECT_LT(reporter.position(stage_event(S::Prepare)), reporter.position("[log] 修复 GRUB"));
    EXPECT_LT(reporter.position("[log] 修复 GRUB"), install);
    EXPECT_LT(install, reporter.position("[log] 安装 BIOS GRUB"));
    EXPECT_LT(reporter.position("[log] 安装 BIOS GRUB"), config);
    EXPECT_LT(config, reporter.position("[log] 更新 GRUB 配置文件"));
    EXPECT_LT(reporter.position("[log] 更新 GRUB 配置文件"), reporter.position(stage_event(S::Unmount)));
    EXPECT_EQ(reporter.events.back(), "<closing> 修复成功");
}

}  // namespace
}  // namespace grub_repair
