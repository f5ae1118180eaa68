// A target on encrypted disks: /boot in a LUKS container needs
// GRUB_ENABLE_CRYPTODISK=y or the repair stops before installing GRUB; a
// root in a container is checked against /etc/crypttab. lsblk and
// cryptsetup are stand-ins that print the inverse tree and the header.
#include "installed_system/encrypted_boot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chroot_fixture.h"
#include "fake_tools.h"
#include "log_capture.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::FakeTools;
using grub_repair::testing::LogCapture;

namespace {

// The lsblk tree and the crypttab line share this value, so the container and its entry match by
// UUID although their names, luks-UUID and vdb3_crypt, differ.
const std::string UUID = "4f1c2d3e-aaaa-4bbb-8ccc-0123456789ab";

// lsblk -s of an LV in LVM in LUKS on vdb3; of anything else: no holder.
std::string inverse_lsblk() {
    return "eval \"dev=\\${$#}\"\ncase \"$dev\" in\n/dev/mapper/vg0-*) echo '{\"blockdevices\":[{\"name\":\"" 
           "vg0-root\",\"fstype\":\"ext4\",\"uuid\":\"r\",\"children\":[{\"name\":\"luks-" + UUID +
           "\",\"fstype\":\"LVM2_member\",\"uuid\":\"pv\",\"children\":[{\"name\":\"vdb3\",\"fstype\":\"crypto_LUKS\","
           "\"uuid\":\"" + UUID + "\"}]}]}]}' ;;\n"
           "*) echo \"{\\\"blockdevices\\\":[{\\\"name\\\":\\\"${dev##*/}\\\",\\\"fstype\\\":\\\"ext4\\\"}]}\" ;;\nesac";
}

TEST(EncryptedBoot, FindsTheContainerBelowLogicalVolumeAndMapping) {
    FakeTools tools;
    tools.add("lsblk", inverse_lsblk());
    auto found = luks_container_of("/dev/mapper/vg0-root");
    ASSERT_TRUE(found);
    // The tree holds the bare name vdb3, while the result must be a full device path.
    EXPECT_EQ(found->device, "/dev/vdb3");
    EXPECT_EQ(found->uuid, UUID);
    EXPECT_FALSE(luks_container_of("/dev/mapper/plain-lv").has_value()) << "lsblk shows no container below it";
    EXPECT_FALSE(luks_container_of("/dev/vdb2").has_value());
}

TEST(EncryptedBoot, WhatTheLogSaysAndWhenTheRepairStops) {
    struct Case {
        const char* name;
        std::string root;
        // No value means /boot has no device of its own and lies on the root, so it shares the
        // root's container.
        std::optional<std::string> boot;
        std::string default_grub;  // /etc/default/grub
        std::string crypttab;
        std::string luks_dump;
        bool ok;
        std::vector<std::string> said;  // pieces of log lines that must show
    };
    const std::string ROOT_IN_LUKS = "/dev/mapper/vg0-root";
    const std::string TAB = "vdb3_crypt UUID=" + UUID + " none luks,discard\n";
    // Only the third row stops the repair: a commented-out setting counts as not set while /boot
    // is inside the container. A missing crypttab entry and an argon2 key slot are reported, yet
    // the result stays ok. In the fourth row the quotes around y make no difference.
    const std::vector<Case> cases = {
        {"plain /boot, crypttab names the root", ROOT_IN_LUKS, "/dev/vdb2", "GRUB_TIMEOUT=5\n", TAB, "", true,
         {"/boot 未加密", "/etc/crypttab 中有 /dev/vdb3 的条目"}},
        {"plain /boot, crypttab lacks the root", ROOT_IN_LUKS, "/dev/vdb2", "", "# none\n", "", true,
         {"/etc/crypttab 中没有 /dev/vdb3 (UUID=" + UUID + ") 的条目"}},
        {"/boot in the root's container, GRUB not told", ROOT_IN_LUKS, std::nullopt,
         "#GRUB_ENABLE_CRYPTODISK=y\n", TAB, "", false, {"未设置 GRUB_ENABLE_CRYPTODISK=y"}},
        {"/boot in the root's container, GRUB told (quoted)", ROOT_IN_LUKS, std::nullopt,
         "GRUB_ENABLE_CRYPTODISK=\"y\"\n", TAB, "Version: 2\nPBKDF: pbkdf2\n", true,
         {"已设置 GRUB_ENABLE_CRYPTODISK=y"}},
        {"argon2 key slot GRUB cannot open", ROOT_IN_LUKS, std::nullopt, "GRUB_ENABLE_CRYPTODISK=y\n", TAB,
         "Version: 2\nPBKDF: argon2id\n", true, {"使用 argon2"}},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        tools.add("lsblk", inverse_lsblk());
        tools.add_printing("cryptsetup", c.luks_dump);
        ChrootFixture tree("encrypted-boot");
        tree.write_file("/etc/default/grub", c.default_grub);
        tree.write_file("/etc/crypttab", c.crypttab);
        Target target(tree.root(), MountLayout{c.root, std::nullopt, c.boot, std::nullopt});
        LogCapture log;
        OpResult result = check_encrypted_boot(target);
        EXPECT_EQ(result.ok, c.ok) << c.name << "\n" << log.dump();
        for (const std::string& piece : c.said) {
            EXPECT_NE(log.dump().find(piece), std::string::npos) << c.name << ": " << piece << "\n" << log.dump();
        }
        // The pieces above are looked up in the log only, so the returned error is checked
        // separately for the name of the setting.
        if (!c.ok) {
            EXPECT_NE(result.error.find("GRUB_ENABLE_CRYPTODISK=y"), std::string::npos) << c.name;
        }
    }
}

// Settings in /etc/default/grub.d count as well; a plain target runs no
// command at all.
TEST(EncryptedBoot, GrubDSettingsCountAndPlainTargetsRunNothing) {
    ChrootFixture tree("encrypted-boot");
    tree.write_file("/etc/default/grub", "GRUB_TIMEOUT=5\n");
    // Leading blanks and a trailing comment must not hide the setting.
    tree.write_file("/etc/default/grub.d/50-crypt.cfg", "  GRUB_ENABLE_CRYPTODISK=y # for /boot\n");
    Target target(tree.root(), MountLayout{"/dev/sda2", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(grub_cryptodisk_enabled(target));
    LogCapture log;
    EXPECT_TRUE(check_encrypted_boot(target).ok);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
