// Whether GRUB's menu will carry the machine's other systems, and what the
// user is told at the repair's end when it cannot: a target without
// os-prober that cannot get it must not end in a plain "修复成功".
#include "bootloader/other_systems_menu.h"

#include <gtest/gtest.h>

#include "chroot_fixture.h"
#include "log_capture.h"

namespace grub_repair {
namespace {

using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;

struct MenuCase {
    const char* name;
    std::vector<std::string> others;  // as the pre-flight names them
    bool keep = true;                 // the window's box, or no --no-other-systems
    bool has_os_prober = false;
    bool network = false;             // the package tool can reach its mirrors
    bool carried;                     // the menu will list the others
    std::vector<std::string> notices; // told for the closing dialog
};

TEST(OtherSystemsMenu, CarriedOrToldAtTheEnd) {
    if (const std::string why = grub_repair::testing::chroot_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> WINDOWS_TWICE = {"Windows（ESP /dev/sda1 的 EFI/Microsoft）",
                                                    "Windows（NTFS 分区 /dev/sda3）"};
    const std::string AFTERWARDS = "\n可在修复后的系统中安装 os-prober，在 /etc/default/grub 中设置 "
                                   "GRUB_DISABLE_OS_PROBER=false，再运行 update-grub（Red Hat 系为 grub2-mkconfig）。";
    const MenuCase cases[] = {
        {"os-prober there: carried, nothing to tell", WINDOWS_TWICE, true, true, false, true, {}},
        {"no os-prober and no network: told once, each system named once",
         WINDOWS_TWICE, true, false, false, false,
         {"目标系统中没有 os-prober，也无法安装：GRUB 菜单中没有 Windows 的启动项。" + AFTERWARDS}},
        {"the package tool fails: told the same", {"Windows（NTFS 分区 /dev/sda3）"}, true, false, true, false,
         {"目标系统中没有 os-prober，也无法安装：GRUB 菜单中没有 Windows 的启动项。" + AFTERWARDS}},
        {"two systems: both named",
         {"Windows（NTFS 分区 /dev/sda3）", "Fedora Linux 39（/dev/sdb2）"}, true, false, false, false,
         {"目标系统中没有 os-prober，也无法安装：GRUB 菜单中没有 Windows、Fedora Linux 39 的启动项。" +
          AFTERWARDS}},
        {"turned off by the user: the user chose it, nothing to tell", WINDOWS_TWICE, false, false, false, false, {}},
        {"nothing else on the machine: nothing to tell", {}, true, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChrootFixture fixture;
        fixture.add_stand_in("ping", c.network ? 0 : 1, "", c.network ? "" : "Network is unreachable\n");
        fixture.add_stand_in("apt-get", 1, "", "E: no\n");
        if (c.has_os_prober) fixture.add_tool("/usr/bin/os-prober");
        Target& target = fixture.mounted();
        std::vector<std::string> told;
        target.set_notice_listener([&told](const std::string& text) { told.push_back(text); });
        RepairRequest request;
        request.options.keep_other_systems = c.keep;
        request.other_systems = c.others;
        LogCapture log;
        EXPECT_EQ(keep_other_systems_in_menu(target, request, "debian", EfiParameters{}, false), c.carried)
            << log.dump();
        EXPECT_EQ(told, c.notices) << log.dump();
    }
}

}  // namespace
}  // namespace grub_repair
