// The ESP's fallback directory (EFI/BOOT) is written by the fallback copy and
// by grub-install --removable. Another system's loader there (Windows' boot
// manager, another distribution's shim) is replaced only when GRUB's menu
// carries the other systems; --no-fallback writes nothing under EFI/BOOT on
// any path.
#include "bootloader/fallback_plan.h"

#include <gtest/gtest.h>

#include "bootloader/uefi_install.h"
#include "chroot_fixture.h"
#include "log_capture.h"
#include "row_name.h"

namespace grub_repair {
namespace {

using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using grub_repair::testing::PrintTo;

const EfiParameters X64{"x86_64-efi", "grubx64.efi", "bootx64.efi"};
const std::string INSTALL = "/usr/sbin/grub-install";

TEST(FallbackDecision, OwnerTimesOptionTimesMenu) {
    const std::optional<LoaderOwner> NONE;
    const struct {
        std::optional<LoaderOwner> existing;
        bool fallback_on;
        bool menu;
        FallbackAction action;
    } rows[] = {
        {NONE, true, false, FallbackAction::Write},
        {LoaderOwner::Ours, true, false, FallbackAction::Write},
        {LoaderOwner::Windows, true, true, FallbackAction::Replace},
        {LoaderOwner::Windows, true, false, FallbackAction::Skip},
        {LoaderOwner::OtherDistribution, true, true, FallbackAction::Replace},
        {LoaderOwner::OtherDistribution, true, false, FallbackAction::Skip},
        {LoaderOwner::Unknown, true, true, FallbackAction::Replace},
        {LoaderOwner::Unknown, true, false, FallbackAction::Skip},
        {NONE, false, true, FallbackAction::Off},
        {LoaderOwner::Ours, false, true, FallbackAction::Off},
        {LoaderOwner::Windows, false, true, FallbackAction::Off},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.existing ? loader_owner_name(*r.existing) : "none") + " fallback=" +
                     std::to_string(r.fallback_on) + " menu=" + std::to_string(r.menu));
        EXPECT_EQ(fallback_action_name(decide_fallback(r.fallback_on, r.existing, r.menu)),
                  fallback_action_name(r.action));
    }
    EXPECT_TRUE(writes_fallback(FallbackAction::Write));
    EXPECT_TRUE(writes_fallback(FallbackAction::Replace));
    EXPECT_FALSE(writes_fallback(FallbackAction::Skip));
    EXPECT_FALSE(writes_fallback(FallbackAction::Off));
}

const std::string BOOT_MANAGER = "MZ stand-in boot manager";
const std::string FEDORA_SHIM = "MZ fedora UEFI SHIM";
const std::string OLD_OURS = "MZ older grub_platform of this system";

// grub-install stand-in: run number `succeed_on` (0: none) succeeds and
// writes where the real tool would: --removable EFI/Boot/bootx64.efi, else
// EFI/<id>/grubx64.efi.
void add_grub_install(const ChrootFixture& target, int succeed_on) {
    const std::string code =
        "n=$(cat /.fixture/runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > /.fixture/runs\n"
        "if [ \"$n\" != " + std::to_string(succeed_on) + " ]; then echo \"run $n: failed\" >&2; exit 1; fi\n"
        "id=; rem=\n"
        "for a in \"$@\"; do case \"$a\" in --bootloader-id=*) id=\"${a#--bootloader-id=}\";; --removable) rem=1;; esac; done\n"
        "if [ -n \"$rem\" ]; then mkdir -p /boot/efi/EFI/Boot && echo removable > /boot/efi/EFI/Boot/bootx64.efi;\n"
        "else mkdir -p \"/boot/efi/EFI/$id\" && echo 'MZ new grub_platform' > \"/boot/efi/EFI/$id/grubx64.efi\"; fi\n";
    target.add_tool(INSTALL, 0, "", "", code);
    target.mounted().set_grub_tools({INSTALL, ""});
}

enum class Esp { Empty, Windows, FedoraShim, OldOurs };

struct FallbackCase {
    const char* name;
    Esp esp;
    bool fallback_on;
    bool menu;          // GRUB's menu carries the other systems
    bool live;
    int succeed_on;     // the grub-install run that succeeds
    std::vector<std::string> forms;  // "standard", "removable", "no-nvram" in order
    bool boot_replaced;  // EFI/Boot/bootx64.efi no longer holds what it held
    std::string warning;  // a warning the run logs ("" none)
};

class FallbackOnEsp : public ::testing::TestWithParam<FallbackCase> {};

std::string form_of(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--removable") return "removable";
        if (a == "--no-nvram") return "no-nvram";
    }
    return "standard";
}

TEST_P(FallbackOnEsp, WhatTheFallbackDirectoryGets) {
    const FallbackCase& c = GetParam();
    ChrootFixture target;
    target.mkdir("/boot/efi/EFI");
    std::string before;
    switch (c.esp) {
        case Esp::Empty: break;
        case Esp::Windows:
            target.write_file("/boot/efi/EFI/Microsoft/Boot/bootmgfw.efi", BOOT_MANAGER);
            target.write_file("/boot/efi/EFI/Boot/bootx64.efi", BOOT_MANAGER);
            before = BOOT_MANAGER;
            break;
        case Esp::FedoraShim:
            target.write_file("/boot/efi/EFI/fedora/shimx64.efi", FEDORA_SHIM);
            target.write_file("/boot/efi/EFI/Boot/bootx64.efi", FEDORA_SHIM);
            before = FEDORA_SHIM;
            break;
        case Esp::OldOurs:
            target.write_file("/boot/efi/EFI/Boot/bootx64.efi", OLD_OURS);
            before = OLD_OURS;
            break;
    }
    add_grub_install(target, c.succeed_on);
    RepairRequest request;
    request.options.fallback = c.fallback_on;
    RepairState state;
    LogCapture log;
    install_uefi_grub({target.mounted(), request, c.live, c.menu}, X64, state);

    std::vector<std::string> forms;
    for (const auto& call : target.calls_of("grub-install")) forms.push_back(form_of(call.args));
    EXPECT_EQ(forms, c.forms) << log.dump();
    EXPECT_TRUE(state.grub_install_success) << log.dump();
    if (c.esp == Esp::Empty) {
        EXPECT_EQ(target.exists("/boot/efi/EFI/Boot"), c.boot_replaced) << "nothing under EFI/BOOT unless written";
    } else {
        EXPECT_EQ(target.read_file("/boot/efi/EFI/Boot/bootx64.efi") != before, c.boot_replaced) << log.dump();
    }
    if (c.esp == Esp::Windows) {
        EXPECT_EQ(target.read_file("/boot/efi/EFI/Microsoft/Boot/bootmgfw.efi"), BOOT_MANAGER) << "never written";
    }
    if (c.esp == Esp::FedoraShim) {
        EXPECT_EQ(target.read_file("/boot/efi/EFI/fedora/shimx64.efi"), FEDORA_SHIM) << "never written";
    }
    if (!c.warning.empty()) {
        EXPECT_TRUE(log.contains(c.warning, LogLevel::WARNING)) << log.dump();
    }
}

const std::string WINDOWS_SKIPPED =
    "EFI/Boot/bootx64.efi 是 Windows 的启动管理器，GRUB 菜单无法带上其他系统，跳过回退引导文件（不使用 --removable），不替换它";
const std::string WINDOWS_REPLACED = "EFI/Boot/bootx64.efi 现在是 Windows 的启动管理器，将被 GRUB 替换：GRUB 菜单中会有其他系统的启动项";

INSTANTIATE_TEST_SUITE_P(
    Layouts, FallbackOnEsp,
    ::testing::Values(
        // Live: --removable first, then the fallback copy over Windows' boot manager.
        FallbackCase{"LiveWindowsMenuCarries", Esp::Windows, true, true, true, 1, {"removable", "no-nvram"}, true,
                     WINDOWS_REPLACED},
        // Live, menu cannot carry Windows: no --removable at all; --no-nvram into EFI/GRUB.
        FallbackCase{"LiveWindowsNoMenu", Esp::Windows, true, false, true, 1, {"no-nvram"}, false, WINDOWS_SKIPPED},
        FallbackCase{"LiveWindowsNoFallback", Esp::Windows, false, true, true, 1, {"no-nvram"}, false, ""},
        FallbackCase{"LiveEmptyNoFallback", Esp::Empty, false, false, true, 1, {"no-nvram"}, false, ""},
        FallbackCase{"LiveEmpty", Esp::Empty, true, false, true, 1, {"removable", "no-nvram"}, true, ""},
        // The no-nvram run fails: the ladder follows without its --removable run.
        FallbackCase{"LiveNoFallbackLadder", Esp::Empty, false, false, true, 3, {"no-nvram", "standard", "no-nvram"},
                     false, ""},
        // Not live: the ladder's second run is --removable only when EFI/BOOT may be written.
        FallbackCase{"LadderWindowsNoMenu", Esp::Windows, true, false, false, 2, {"standard", "no-nvram"}, false,
                     WINDOWS_SKIPPED},
        FallbackCase{"LadderWindowsMenuCarries", Esp::Windows, true, true, false, 2, {"standard", "removable"}, true,
                     WINDOWS_REPLACED},
        FallbackCase{"StandardThenCopyOverFedorasShim", Esp::FedoraShim, true, true, false, 1, {"standard"}, true,
                     "EFI/Boot/bootx64.efi 现在是 fedora 的引导程序，将被 GRUB 替换：GRUB 菜单中会有其他系统的启动项"},
        FallbackCase{"FedorasShimNoMenu", Esp::FedoraShim, true, false, false, 1, {"standard"}, false,
                     "EFI/Boot/bootx64.efi 是 fedora 的引导程序，GRUB 菜单无法带上其他系统，跳过回退引导文件（不使用 --removable），不替换它"},
        // An older GRUB of this system (no other distribution on the ESP) is ours: replaced as always.
        FallbackCase{"OlderOwnGrub", Esp::OldOurs, true, false, false, 1, {"standard"}, true, ""},
        FallbackCase{"OlderOwnGrubNoFallback", Esp::OldOurs, false, false, false, 1, {"standard"}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grub_repair
