// Which other systems a repair keeps in GRUB's menu, from what the report or
// the pre-flight saw: Windows by its boot manager on an ESP or its NTFS
// partition, other Linux systems by their root file systems, and loader
// directories of distributions found nowhere else.
#include "run/other_systems.h"

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "run/report.h"

namespace grub_repair {
namespace {

EfiImage image(const std::string& path, const std::string& content) {
    EfiImage i;
    i.path = path;
    i.size_bytes = content.size();
    i.kind = classify_efi_image(content);
    i.sha256 = sha256_hex(content);
    i.windows_boot_manager = has_windows_boot_manager_marks(content);
    return i;
}

EspFacts esp(const std::string& device, std::vector<EfiImage> images) {
    EspFacts e;
    e.device = device;
    e.images = std::move(images);
    return e;
}

SystemFacts linux_system(const std::string& device, const std::string& id, const std::string& name,
                         const std::string& subvolume = "") {
    SystemFacts s;
    s.device = device;
    s.os_id = id;
    s.os_name = name;
    s.subvolume = subvolume;
    s.has_os_release = true;
    return s;
}

std::vector<std::string> texts(const OtherSystems& found) {
    std::vector<std::string> out;
    for (const auto& s : found.systems) out.push_back(other_system_text(s));
    return out;
}

// The partition each was found on (the disk map tags it).
std::vector<std::string> devices(const OtherSystems& found) {
    std::vector<std::string> out;
    for (const auto& s : found.systems) out.push_back(s.device);
    return out;
}

const std::string BOOT_MANAGER = "MZ stand-in boot manager";

// A laptop as it comes: Windows on the ESP and its NTFS partition, Debian
// installed beside it and being repaired.
TEST(OtherSystems, WindowsBesideTheRepairedDebian) {
    OtherSystemsInput in;
    in.esps = {esp("/dev/nvme0n1p1", {image("EFI/Microsoft/Boot/bootmgfw.efi", BOOT_MANAGER),
                                      image("EFI/BOOT/BOOTX64.EFI", BOOT_MANAGER),
                                      image("EFI/debian/shimx64.efi", "MZ UEFI SHIM debian")})};
    in.windows = {{"/dev/nvme0n1p3", false, true}, {"/dev/nvme0n1p4", false, false}};
    in.linux_systems = {linux_system("/dev/nvme0n1p5", "debian", "Debian GNU/Linux 12 (bookworm)")};
    in.target_root = "/dev/nvme0n1p5";
    in.target_os_id = "debian";
    in.bootloader_id = "GRUB";
    in.esp = "/dev/nvme0n1p1";
    const OtherSystems found = find_other_systems(in);
    EXPECT_EQ(texts(found), (std::vector<std::string>{"Windows（ESP /dev/nvme0n1p1 的 EFI/Microsoft）",
                                                      "Windows（NTFS 分区 /dev/nvme0n1p3）"}))
        << "Debian's own directory is no other system, nor a partition without Windows";
    EXPECT_EQ(devices(found), (std::vector<std::string>{"/dev/nvme0n1p1", "/dev/nvme0n1p3"}));
    ASSERT_TRUE(found.fallback.has_value());
    EXPECT_EQ(found.fallback->owner, LoaderOwner::Windows);
    EXPECT_EQ(found.fallback->file.path, "EFI/BOOT/BOOTX64.EFI");
}

TEST(OtherSystems, TwoLinuxSystemsAndLeftoverDirectories) {
    OtherSystemsInput in;
    in.esps = {esp("/dev/sda1", {image("EFI/fedora/shimx64.efi", "MZ UEFI SHIM fedora"),
                                 image("EFI/ubuntu/grubx64.efi", "MZ grub_platform ubuntu"),
                                 image("EFI/GRUB/grubx64.efi", "MZ grub_platform ours"),
                                 image("EFI/BOOT/BOOTX64.EFI", "MZ UEFI SHIM fedora")})};
    in.linux_systems = {linux_system("/dev/sda2", "arch", "Arch Linux"),
                        linux_system("/dev/sda2", "arch", "Arch Linux", "@snapshots/1/snapshot"),
                        linux_system("/dev/sda3", "fedora", "Fedora Linux 39", "root")};
    in.target_root = "/dev/sda2";
    in.target_os_id = "arch";
    in.bootloader_id = "GRUB";
    in.esp = "/dev/sda1";
    const OtherSystems found = find_other_systems(in);
    // Fedora by its installation (its ESP directory says no more); Ubuntu
    // only by its directory; the target's snapshots are itself.
    EXPECT_EQ(texts(found), (std::vector<std::string>{"Fedora Linux 39（/dev/sda3 子卷 root）",
                                                      "ubuntu（ESP /dev/sda1 的 EFI/ubuntu）"}));
    EXPECT_EQ(devices(found), (std::vector<std::string>{"/dev/sda3", "/dev/sda1"}));
    ASSERT_TRUE(found.fallback.has_value());
    EXPECT_EQ(found.fallback->owner, LoaderOwner::OtherDistribution);
    EXPECT_EQ(found.fallback->owner_dir, "fedora");
}

TEST(OtherSystems, NothingElseAndNoFallbackOnOtherEsps) {
    OtherSystemsInput in;
    in.esps = {esp("/dev/sdb1", {image("EFI/BOOT/BOOTX64.EFI", BOOT_MANAGER + " bootmgfw.pdb")})};
    in.linux_systems = {linux_system("/dev/sda2", "debian", "Debian")};
    in.target_root = "/dev/sda2";
    in.bootloader_id = "GRUB";
    in.esp = "/dev/sda1";
    const OtherSystems found = find_other_systems(in);
    // Windows' boot manager on another disk's ESP is still Windows; that
    // ESP's fallback is none of this repair's business.
    EXPECT_EQ(texts(found), (std::vector<std::string>{"Windows（ESP /dev/sdb1 的 EFI/Microsoft）"}));
    EXPECT_FALSE(found.fallback.has_value());

    OtherSystemsInput alone;
    alone.linux_systems = {linux_system("/dev/sda2", "debian", "Debian")};
    alone.target_root = "/dev/sda2";
    EXPECT_FALSE(find_other_systems(alone).any());
}

// The report names them too: whose each ESP image is, the NTFS partitions
// holding Windows, and the other systems; a document from before these keys
// still reads.
TEST(OtherSystems, NamedInTheReport) {
    BootReport report;
    report.facts.esps = {esp("/dev/sda1", {image("EFI/Microsoft/Boot/bootmgfw.efi", BOOT_MANAGER),
                                           image("EFI/BOOT/BOOTX64.EFI", BOOT_MANAGER),
                                           image("EFI/debian/shimx64.efi", "MZ UEFI SHIM debian")})};
    report.facts.windows = {{"/dev/sda3", true, true}};
    report.facts.systems = {linux_system("/dev/sda5", "debian", "Debian GNU/Linux 12 (bookworm)")};
    const nlohmann::ordered_json doc = report_to_json(report);
    const auto& images = doc["esps"][0]["images"];
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0]["owner"], "windows");
    EXPECT_EQ(images[1]["owner"], "windows") << "the fallback copy of the boot manager";
    EXPECT_EQ(images[1]["owner_dir"], "Microsoft");
    EXPECT_EQ(images[2]["owner"], "distribution");
    EXPECT_EQ(images[2]["owner_dir"], "debian");
    EXPECT_EQ(doc["windows"], nlohmann::ordered_json::parse(R"([{"device":"/dev/sda3","bootmgr":true,"windows_dir":true}])"));
    ASSERT_EQ(doc["other_systems"].size(), 3u);
    EXPECT_EQ(doc["other_systems"][0]["where"], "ESP /dev/sda1 的 EFI/Microsoft");
    EXPECT_EQ(doc["other_systems"][1]["where"], "NTFS 分区 /dev/sda3");
    EXPECT_EQ(doc["other_systems"][2]["name"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(doc["other_systems"][2]["kind"], "linux");

    const std::string text = report_json_to_text(doc);
    EXPECT_NE(text.find("    EFI/BOOT/BOOTX64.EFI  24 B  其他  Windows\n"), std::string::npos) << text;
    // Windows once, with both its places.
    EXPECT_NE(text.find("\n  Windows（ESP /dev/sda1 的 EFI/Microsoft、NTFS 分区 /dev/sda3）\n  Debian GNU/Linux 12 (bookworm)（/dev/sda5）\n"),
              std::string::npos)
        << text;
    nlohmann::ordered_json older = doc;
    older.erase("other_systems");
    older.erase("windows");
    EXPECT_EQ(report_json_to_text(older).find("== 其他系统"), std::string::npos);
}

}  // namespace
}  // namespace grub_repair
