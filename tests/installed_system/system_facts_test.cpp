// The facts of an installed system: the parsers over its files' texts, and
// reading a system tree through its root handle, also when the tree's links
// try to lead out of it.
#include "installed_system/system_facts.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace grub_repair {
namespace {

// Pairing looks at file names alone. The config and System.map files must not add versions, and
// "6.5.6-300.fc39.x86_64kdump" must not pass for a version of its own.
TEST(SystemFacts, KernelsPairedWithTheirInitramfsByVersion) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        // An empty string marks the half that is missing: a kernel without an initramfs, or the
        // reverse, is still listed. The order of the pairs counts too.
        std::vector<std::vector<std::string>> pairs;  // version, kernel, initramfs
    } cases[] = {
        {"Debian", {"vmlinuz-6.1.0-13-amd64", "initrd.img-6.1.0-13-amd64", "config-6.1.0-13-amd64", "System.map-6.1.0-13-amd64"},
         {{"6.1.0-13-amd64", "vmlinuz-6.1.0-13-amd64", "initrd.img-6.1.0-13-amd64"}}},
        {"Fedora, rescue and kdump images",
         {"vmlinuz-6.5.6-300.fc39.x86_64", "initramfs-6.5.6-300.fc39.x86_64.img", "initramfs-6.5.6-300.fc39.x86_64kdump.img"},
         {{"6.5.6-300.fc39.x86_64", "vmlinuz-6.5.6-300.fc39.x86_64", "initramfs-6.5.6-300.fc39.x86_64.img"}}},
        {"Arch, fallback left out", {"vmlinuz-linux", "initramfs-linux.img", "initramfs-linux-fallback.img"},
         {{"linux", "vmlinuz-linux", "initramfs-linux.img"}}},
        {"kernel without initramfs and initramfs without kernel", {"vmlinuz-6.1.0-10-amd64", "initrd.img-6.1.0-9-amd64"},
         {{"6.1.0-10-amd64", "vmlinuz-6.1.0-10-amd64", ""}, {"6.1.0-9-amd64", "", "initrd.img-6.1.0-9-amd64"}}},
        {"nothing", {"grub", "efi"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<std::string>> got;
        // Turned into plain string vectors so that one comparison covers all three fields and a
        // failure prints them readably.
        for (const KernelPair& k : pair_kernels(c.files)) got.push_back({k.version, k.kernel, k.initramfs});
        EXPECT_EQ(got, c.pairs) << c.name;
    }
}

TEST(SystemFacts, GrubCfgKernelsAndBls) {
    // The text mixes a tab and a space after the command, paths with and without /boot, entries
    // nested in a submenu, and linuxefi beside linux. Version 6.1.0-13-amd64 occurs twice but is
    // expected once, at its first place; the commented line adds nothing.
    const std::string cfg =
        "menuentry 'Debian' {\n\tlinux\t/boot/vmlinuz-6.1.0-13-amd64 root=UUID=x ro quiet\n\tinitrd /boot/initrd.img-6.1.0-13-amd64\n}\n"
        "submenu 'Advanced' {\n menuentry 'old' {\n  linux /vmlinuz-6.1.0-10-amd64 root=UUID=x\n }\n"
        " menuentry 'again' {\n  linuxefi /boot/vmlinuz-6.1.0-13-amd64\n }\n}\n# linux /boot/vmlinuz-commented\n";
    EXPECT_EQ(kernels_in_grub_cfg(cfg), (std::vector<std::string>{"6.1.0-13-amd64", "6.1.0-10-amd64"}));
    EXPECT_FALSE(grub_cfg_uses_bls(cfg));
    EXPECT_TRUE(grub_cfg_uses_bls("insmod blscfg\nblscfg\n"));
    // insmod only loads the module. The entries are used when blscfg runs as a command, so the
    // word on an insmod line must not count.
    EXPECT_FALSE(grub_cfg_uses_bls("insmod blscfg\n"));
}

TEST(SystemFacts, DefaultGrubAndOsReleaseValuesUnquoted) {
    // "not a line" has no equals sign and "X Y" is not a valid shell name, so both are dropped
    // without stopping the parse. Export and either kind of quotes are removed, and the order of
    // the file is kept.
    const KeyValues kv = parse_key_values(
        "# comment\nGRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash\"\nexport GRUB_TIMEOUT='5'\nnot a line\n\nX Y=1\n");
    EXPECT_EQ(kv, (KeyValues{{"GRUB_DEFAULT", "0"}, {"GRUB_CMDLINE_LINUX_DEFAULT", "quiet splash"}, {"GRUB_TIMEOUT", "5"}}));
    EXPECT_EQ(value_of(kv, "GRUB_TIMEOUT"), "5");
    // A missing key reads as an empty string, so with value_of alone a caller cannot tell it from
    // a key set to nothing.
    EXPECT_EQ(value_of(kv, "GRUB_ENABLE_CRYPTODISK"), "");
}

TEST(SystemFacts, FstabSpecsResolvedAgainstTheDisks) {
    DiskFacts disk;
    disk.device = "/dev/sda";
    PartitionFacts root;
    root.device = "/dev/sda2";
    // The identifiers are lower case here and upper case in the fstab below, so the UUID and
    // PARTUUID rows resolve only if case is ignored.
    root.uuid = "1adaceb3-9f8a-4f3c-89fc-604d957ecec8";
    root.label = "rootfs";
    root.partuuid = "0b1c2d3e-01";
    PartitionFacts esp;
    esp.device = "/dev/sda1";
    esp.uuid = "85D6-A9C2";
    // fstab separates its fields by white space, so a space within a value is written as \040
    // there. The parser has to decode it before this label can match.
    esp.partlabel = "EFI system";
    disk.partitions = {esp, root};
    std::vector<FstabEntry> entries = parse_fstab(
        "# /etc/fstab\nUUID=1ADACEB3-9F8A-4F3C-89FC-604D957ECEC8 / ext4 errors=remount-ro 0 1\n"
        "UUID=85D6-A9C2\t/boot/efi vfat umask=0077 0 1\nLABEL=rootfs /mnt ext4 defaults\nLABEL=gone /data ext4 nofail\n"
        "PARTUUID=0B1C2D3E-01 /x ext4 defaults\nPARTLABEL=EFI\\040system /y vfat defaults\n"
        "/dev/disk/by-uuid/dead-beef /z ext4 defaults\n/dev/sda2 /w ext4 defaults\n/dev/mapper/vg-home /home ext4 defaults\n"
        "tmpfs /tmp tmpfs defaults 0 0\n");
    // Fills in resolves and device on the parsed entries in place, using only the disks passed in.
    resolve_fstab(entries, {disk});
    const struct {
        const char* mountpoint;
        // Three states: true when a partition matches, false when the row names an identifier that
        // no partition has, and no value when these disks cannot decide it. LABEL=gone and the
        // by-uuid path are false; the mapper device and tmpfs have no value.
        std::optional<bool> resolves;
        const char* device;
    } expected[] = {
        {"/", true, "/dev/sda2"},       {"/boot/efi", true, "/dev/sda1"}, {"/mnt", true, "/dev/sda2"},
        {"/data", false, ""},           {"/x", true, "/dev/sda2"},        {"/y", true, "/dev/sda1"},
        {"/z", false, ""},              {"/w", true, "/dev/sda2"},        {"/home", std::nullopt, ""},
        {"/tmp", std::nullopt, ""},
    };
    // Must be fatal: the loop indexes expected by the position in entries, so additional entries
    // would read past its end. The comment line of the fstab must not count as an entry.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].mountpoint);
        EXPECT_EQ(entries[i].mountpoint, expected[i].mountpoint);
        EXPECT_EQ(entries[i].resolves, expected[i].resolves);
        EXPECT_EQ(entries[i].device, expected[i].device);
    }
    // Index 3 is /data, the row whose label was not found. Its options must be kept even though it
    // did not resolve.
    EXPECT_EQ(entries[3].options, "nofail");
}

TEST(SystemFacts, BlsEntryKeys) {
    // A value is the rest of the line after the key and its white space, so the title keeps its
    // inner spaces and the run of spaces after "linux" is not part of the path.
    const BlsEntry e = parse_bls_entry("# x\ntitle Fedora Linux (6.5.6)\nversion 6.5.6-300.fc39.x86_64\n"
                                       "linux   /vmlinuz-6.5.6-300.fc39.x86_64\ninitrd /initramfs.img\noptions root=x\n");
    EXPECT_EQ(e.title, "Fedora Linux (6.5.6)");
    EXPECT_EQ(e.version, "6.5.6-300.fc39.x86_64");
    EXPECT_EQ(e.linux, "/vmlinuz-6.5.6-300.fc39.x86_64");
}

class SystemTree : public ::testing::Test {
protected:
    testing::TempDir tree{"system-facts"};
    // The path at starts with a slash and is appended to the tree's path, while target is stored
    // unchanged. A target such as "/etc/passwd" therefore names a live file for any code that
    // follows it from the host's root.
    void link(const std::string& target, const std::string& at) {
        std::filesystem::create_directories(std::filesystem::path(tree.path() + at).parent_path());
        std::filesystem::create_symlink(target, tree.path() + at);
    }
};

// Lays out a complete small system and reads it once, so the checks also show that the separate
// facts fit together.
TEST_F(SystemTree, ReadsAWholeSystem) {
    tree.write("etc/os-release", "ID=fedora\nPRETTY_NAME=\"Fedora Linux 39\"\nVERSION_ID=39\n");
    tree.write("etc/hostname", "box\n");
    tree.write("etc/fstab", "UUID=a / btrfs subvol=root 0 0\n");
    tree.write("etc/default/grub", "GRUB_ENABLE_BLSCFG=true\n");
    tree.write("boot/vmlinuz-6.5.6", "k");
    tree.write("boot/initramfs-6.5.6.img", "i");
    tree.write("boot/grub2/grub.cfg", "blscfg\n");
    // Written before a.conf, yet expected second in bls_entries, so the result must not depend on
    // the order of creation. Its kernel, 6.4, has no file in /boot.
    tree.write("boot/loader/entries/b.conf", "title B\nversion 6.4\nlinux /vmlinuz-6.4\n");
    tree.write("boot/loader/entries/a.conf", "title A\nversion 6.5.6\nlinux /vmlinuz-6.5.6\n");
    // Only the .conf files count as entries; this one would otherwise make three.
    tree.write("boot/loader/entries/readme.txt", "not an entry");
    tree.mkdir("usr/lib/modules/6.5.6");
    TargetRoot root(tree.path());
    const SystemFacts s = read_system_facts(root);
    EXPECT_TRUE(s.is_system());
    EXPECT_EQ(s.os_id, "fedora");
    EXPECT_EQ(s.os_name, "Fedora Linux 39");
    EXPECT_EQ(s.os_version, "39");
    EXPECT_EQ(s.hostname, "box");
    // The list comes from the files in /boot: version 6.4, named only by a boot entry, adds no
    // kernel.
    ASSERT_EQ(s.kernels.size(), 1u);
    EXPECT_EQ(s.kernels[0].initramfs, "initramfs-6.5.6.img");
    EXPECT_EQ(s.module_versions, (std::vector<std::string>{"6.5.6"}));
    EXPECT_EQ(s.grub_cfg, "/boot/grub2/grub.cfg");
    EXPECT_TRUE(s.grub_cfg_uses_bls);
    EXPECT_EQ(value_of(s.default_grub, "GRUB_ENABLE_BLSCFG"), "true");
    ASSERT_EQ(s.bls_entries.size(), 2u);
    EXPECT_EQ(s.bls_entries[0].file, "a.conf");
    // The entry says /vmlinuz-6.5.6 and the file is /boot/vmlinuz-6.5.6. Looked up from the
    // system's root, it would be reported as missing.
    EXPECT_TRUE(s.bls_entries[0].kernel_present) << "BLS paths count from /boot";
    EXPECT_FALSE(s.bls_entries[1].kernel_present);
}

TEST_F(SystemTree, SeparateBootFileSystem) {
    // The root tree has no /boot content of its own; everything below has to come from the second
    // handle.
    tree.write("root/etc/fstab", "UUID=a / ext4 defaults\nUUID=b /boot ext4 defaults\n");
    tree.write("bootfs/vmlinuz-6.1", "k");
    tree.write("bootfs/grub/grub.cfg", "linux /vmlinuz-6.1\n");
    tree.write("bootfs/loader/entries/x.conf", "linux /vmlinuz-6.1\n");
    TargetRoot root(tree.path() + "/root");
    TargetRoot boot(tree.path() + "/bootfs");
    const SystemFacts s = read_system_facts(root, &boot);
    // An fstab without an os-release is enough here for the tree to count as a system.
    EXPECT_TRUE(s.is_system());
    EXPECT_FALSE(s.has_os_release);
    ASSERT_EQ(s.kernels.size(), 1u);
    // The file lies at /grub/grub.cfg in the boot file system, but the path is reported as the
    // running system would see it, with /boot in front.
    EXPECT_EQ(s.grub_cfg, "/boot/grub/grub.cfg");
    EXPECT_EQ(s.grub_cfg_kernels, (std::vector<std::string>{"6.1"}));
    ASSERT_EQ(s.bls_entries.size(), 1u);
    EXPECT_TRUE(s.bls_entries[0].kernel_present);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(boot_entry(s), nullptr);
    EXPECT_EQ(boot_entry(s)->spec, "UUID=b");
}

// Links of the installed system resolve inside it: an absolute link or a
// climb with ".." never reaches the live system's files.
TEST_F(SystemTree, LinksCannotLeadOutOfTheSystem) {
    // Without this file on the live system, the empty results below would also appear if the links
    // did lead out, and the test would prove nothing.
    ASSERT_FALSE(testing::read_file("/etc/os-release").empty()) << "the live system needs an os-release for this test";
    link("/etc/os-release-real", "/etc/os-release");  // dangling inside the tree
    link("../../../../../../../../etc/hostname", "/etc/hostname");
    // The live system normally has /etc/passwd, so following this link from the host's root would
    // find a file and set has_fstab.
    link("/etc/passwd", "/etc/fstab");
    // An empty proc directory exists in the tree, so the next link fails for want of the file
    // below it. On the live system the same path would open the test's own environment, which is
    // made of KEY=value text.
    tree.mkdir("proc");
    link("/proc/self/environ", "/etc/default/grub");
    link("/", "/boot");
    TargetRoot root(tree.path());
    const SystemFacts s = read_system_facts(root);
    EXPECT_FALSE(s.has_os_release);
    EXPECT_EQ(s.os_name, "");
    EXPECT_EQ(s.hostname, "") << "the link climbed back to the tree's own /etc/hostname, a loop";
    EXPECT_FALSE(s.has_fstab) << "/etc/passwd of the tree does not exist";
    EXPECT_TRUE(s.default_grub.empty());
    EXPECT_TRUE(s.kernels.empty()) << "/boot -> / is the tree's root, which holds no kernel";
}

}  // namespace
}  // namespace grub_repair
