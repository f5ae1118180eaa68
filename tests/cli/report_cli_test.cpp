// `grub-repair-cli report` on two real disk images (GPT with an ESP read
// through mtools, MBR with Btrfs subvolumes): what it finds, that it leaves
// both disks byte-identical and nothing mounted; and the pre-flight of
// `grub-repair-cli repair` on loop images, each refusal and question with
// its exact text, before anything is mounted read-write.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "fake_tools.h"
#include "loop_image.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using grub_repair::testing::CliOptions;
using grub_repair::testing::CliResult;
using grub_repair::testing::LoopImage;
using grub_repair::testing::PartitionSpec;
using grub_repair::testing::PartitionTable;
using grub_repair::testing::TempDir;
using grub_repair::testing::GPT_BIOS_BOOT;
using grub_repair::testing::GPT_ESP;
using grub_repair::testing::GPT_LINUX;
using grub_repair::testing::run_quiet;

// The program with standard input on /dev/null (no terminal), or on a
// terminal where `typed` waits to be read.
CliResult run_cli(const std::vector<std::string>& args, const std::string& typed = "") {
    // Both stay -1 unless a terminal is opened, which lets the closes below tell whether there is
    // a descriptor to close. With an empty `typed` the options keep their default standard input.
    int master = -1, slave = -1;
    CliOptions options;
    // The answers go into the terminal before the program starts, so no second thread has to feed
    // them while the call below waits for the program to end. Each line answers one prompt:
    // "y\nn\n" says yes to the first and no to the second. The slave end is handed over only when
    // the whole text was accepted.
    if (!typed.empty() && ::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0 &&
        ::write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()))
        options.stdin_fd = slave;
    CliResult r = grub_repair::testing::run_cli(args, options);
    // The master end has to outlive the run. Closing it earlier hangs up the terminal, and the
    // program could then find end of input or an error instead of the answers.
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    return r;
}

// Hashes the image file rather than the loop device. The sync comes first because data written
// through the device may not have reached the file yet. The tool prints 64 hex digits and then the
// file name, which is cut off.
std::string sha256(const std::string& path) {
    run_quiet({"sync"});
    std::string out;
    run_quiet({"sha256sum", path}, &out);
    return out.substr(0, 64);
}

// Mounts and directories that the run's read-only looks may have left: the
// temporary directories its log names (other programs on this machine,
// other tests among them, may be looking at their own disks meanwhile).
std::set<std::string> look_dirs_named(const CliResult& run) {
    // Exactly six letters or digits follow the prefix, so a log line naming a path further down
    // still yields just the directory: "/tmp/grub_repair_look_Ab12Cd/etc" gives
    // "/tmp/grub_repair_look_Ab12Cd". The expression is compiled once and shared by later calls.
    static const std::regex look_dir("/tmp/grub_repair_(look|esp)_[A-Za-z0-9]{6}");
    std::set<std::string> dirs;
    // Both streams are searched, and the set folds repeated mentions of one directory into a
    // single entry.
    for (const std::string* text : {&run.out, &run.err})
        for (std::sregex_iterator it(text->begin(), text->end(), look_dir), end; it != end; ++it) dirs.insert(it->str());
    return dirs;
}

// An empty result means the run cleaned up. Mounts and directories are listed separately, since a
// directory can stay behind after its mount is gone. A run whose log names no directory also gives
// an empty result, so a caller that relies on this must check look_dirs_named as well.
std::vector<std::string> look_leftovers(const CliResult& run) {
    std::vector<std::string> found;
    for (const auto& dir : look_dirs_named(run)) {
        for (const auto& m : grub_repair::testing::mounts_below(dir)) found.push_back("mount " + m);
        // symlink_status does not follow links, so a dangling link left under that name counts as
        // a leftover too.
        if (fs::exists(fs::symlink_status(dir))) found.push_back("dir " + dir);
    }
    return found;
}

// Mounts of an image's partitions.
std::vector<std::string> image_mounts(const LoopImage& image) {
    std::vector<std::string> found;
    std::ifstream mounts("/proc/self/mounts");
    std::string source, target, rest;
    // Only the first two fields matter. The getline discards the rest of the line, without which
    // the next round would take the file system type for a source.
    while (mounts >> source >> target && std::getline(mounts, rest))
        if (source.rfind(image.device() + "p", 0) == 0) found.push_back(source + " on " + target);
    return found;
}

// Returns the bare value, or an empty string when the device has no such tag. The -p makes blkid
// read the device itself instead of its cache, which could still describe an earlier file system
// under a reused loop name.
std::string blkid_value(const std::string& device, const std::string& key) {
    std::string out;
    run_quiet({"blkid", "-p", "-s", key, "-o", "value", device}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// An installed Debian-like tree in a temporary directory.
struct SystemTree {
    TempDir dir{"report-system"};
    // The fstab is the caller's because it has to name the partition or subvolume the tree will be
    // copied to. An empty `grub_cfg` writes no such file at all, so the tree then has kernels but
    // no boot menu.
    explicit SystemTree(const std::string& fstab, const std::string& grub_cfg = "") {
        dir.write("etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
        // A marker for the anonymized report, which must not contain this name anywhere.
        dir.write("etc/hostname", "secret-host\n");
        dir.write("etc/fstab", fstab);
        dir.write("etc/default/grub", "GRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n");
        // The contents are placeholder words. What the report test checks is taken from the names,
        // such as version 6.1.0-13-amd64 and the initrd that carries the same version.
        dir.write("boot/vmlinuz-6.1.0-13-amd64", "kernel");
        dir.write("boot/initrd.img-6.1.0-13-amd64", "initrd");
        if (!grub_cfg.empty()) dir.write("boot/grub/grub.cfg", grub_cfg);
    }
};

// Returns void because ASSERT_EQ needs that. A failed assertion therefore leaves only this helper,
// and the calling test goes on.
void put_on_esp(const std::string& device, const std::string& path, const std::string& content) {
    TempDir dir("esp-file");
    const std::string file = dir.write("f", content);
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // Everything before the last slash: "EFI/debian/shimx64.efi" gives "EFI/debian".
    std::string parent = path.substr(0, path.rfind('/'));
    // mmd makes one level per call, so EFI has to exist before the folder below it. With "-D s" a
    // folder that is already there is skipped without a question. The exit codes are not looked
    // at, because mcopy fails if the target folder is missing.
    run_quiet({"mmd", "-D", "s", "-i", device, "::/EFI"});
    run_quiet({"mmd", "-D", "s", "-i", device, "::/" + parent});
    ASSERT_EQ(run_quiet({"mcopy", "-i", device, file, "::/" + path}), 0) << path;
}

// An empty string means the test can run; otherwise it names the first thing that is lacking. Loop
// images are asked about first, then the tools in the order of the list.
std::string skip_reason() {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) return why;
    for (const char* tool : {"mkfs.vfat", "mkfs.btrfs", "mcopy", "mdir", "mmd", "sha256sum", "blkid"})
        if (run_quiet({"which", tool}) != 0) return std::string("needs ") + tool;
    return "";
}

// The order matters here: both disks are filled completely, then hashed, then read by one JSON run
// and two text runs, and hashed again only at the end. One pair of checksums thus covers all three
// runs.
TEST(ReportCli, TwoDisksLeftByteIdentical) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    // Disk A: GPT, BIOS boot partition, ESP with a shim and nothing else,
    // a Debian root whose grub.cfg starts a kernel that is gone and whose
    // fstab names a partition that does not exist.
    LoopImage a(200, PartitionTable::gpt, {{1, GPT_BIOS_BOOT}, {34, GPT_ESP}, {0, GPT_LINUX}});
    // Partition numbers follow the order of the list above, starting at 1: the BIOS boot partition
    // is 1, the ESP 2 and the root 3. The first one gets no file system.
    a.format_vfat(2);
    a.format_ext4(3, "rootfs");
    // A few bytes of text, not a loader that could start. They are enough for the report to list
    // the file with the kind "shim", which is checked below.
    put_on_esp(a.partition(2), "EFI/debian/shimx64.efi", "MZ..UEFI SHIM\n$Version: 15.7 $");
    // Formatting gives the file system its UUID, so it can be read only now, and it must be known
    // before the tree is written because both the fstab and grub.cfg quote it.
    const std::string root_uuid = blkid_value(a.partition(3), "UUID");
    ASSERT_FALSE(root_uuid.empty());
    {
        SystemTree tree("UUID=" + root_uuid + " / ext4 errors=remount-ro 0 1\n"
                        "UUID=0000aaaa-1111-2222-3333-444455556666 /data ext4 defaults 0 2\n",
                        "menuentry 'Debian' {\n linux /boot/vmlinuz-6.1.0-9-amd64 root=UUID=" + root_uuid + "\n}\n");
        a.fill(3, tree.dir.path());
    }
    // Disk B: MBR, one Btrfs file system whose subvolume @ holds a system.
    LoopImage b(160, PartitionTable::mbr, {{0, "83"}});
    // The label does two jobs: the fstab finds its root through LABEL=pool, and the anonymized
    // report must not show the word.
    b.format_btrfs(1, {"@", "home"}, "pool");
    {
        SystemTree tree("LABEL=pool / btrfs subvol=@ 0 0\n",
                        "menuentry 'Debian' {\n linux /boot/vmlinuz-6.1.0-13-amd64\n}\n");
        b.fill(1, tree.dir.path(), "@");
    }
    // Taken after the last write to either image. Filling anything later would make the comparison
    // at the end fail without the report being to blame.
    const std::string sum_a = sha256(a.image_path()), sum_b = sha256(b.image_path());

    CliResult json_run = run_cli({"report", "--json", "--disk", a.device(), "--disk", b.device()});
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    // parse throws on anything that is not one JSON document, so a log line straying onto standard
    // output fails the test here.
    const auto doc = nlohmann::json::parse(json_run.out);
    EXPECT_EQ(doc["schema"], "grub-repair-report");
    EXPECT_EQ(doc["version"], 1);
    ASSERT_EQ(doc["disks"].size(), 2u);
    // Listed in the kernel's order of the devices, which need not be the
    // order they were named in (loop numbers are handed out as they come
    // free, also to tests running beside this one): found by device.
    auto by_device = [](const nlohmann::json& list, const std::string& device) {
        // value() throws on an item that is not an object, hence the check before it. No match
        // gives a null value, which the callers looking up systems test for before reading any
        // field.
        for (const auto& item : list)
            if (item.is_object() && item.value("device", std::string()) == device) return item;
        return nlohmann::json();
    };
    const auto disk_a = by_device(doc["disks"], a.device());
    const auto disk_b = by_device(doc["disks"], b.device());
    EXPECT_EQ(disk_a["table"], "gpt");
    EXPECT_EQ(disk_a["boot_code"], "empty");
    EXPECT_EQ(disk_a["bios_boot_partition"], true);
    EXPECT_EQ(disk_b["table"], "mbr");
    EXPECT_EQ(disk_b["partitions"][0]["fstype"], "btrfs");
    ASSERT_EQ(doc["esps"].size(), 1u);
    EXPECT_EQ(doc["esps"][0]["fat"], true);
    // 30ll << 20 is 31,457,280 bytes, that is 30 MiB. A lower bound is used because the exact
    // figure depends on how much mkfs.vfat takes for its own tables.
    EXPECT_GT(doc["esps"][0]["free_bytes"].get<long long>(), 30ll << 20);
    ASSERT_EQ(doc["esps"][0]["images"].size(), 1u);
    EXPECT_EQ(doc["esps"][0]["images"][0]["path"], "EFI/debian/shimx64.efi");
    EXPECT_EQ(doc["esps"][0]["images"][0]["kind"], "shim");

    ASSERT_EQ(doc["systems"].size(), 2u) << doc["systems"].dump(2);
    const auto deb = by_device(doc["systems"], a.partition(3));
    ASSERT_FALSE(deb.is_null()) << doc["systems"].dump(2);
    EXPECT_EQ(deb["distribution"]["id"], "debian");
    EXPECT_EQ(deb["kernels"][0]["version"], "6.1.0-13-amd64");
    EXPECT_EQ(deb["kernels"][0]["initramfs"], "initrd.img-6.1.0-13-amd64");
    // These are the kernels the boot menu starts, as opposed to the installed ones checked just
    // above. The two versions, 6.1.0-9 and 6.1.0-13, differ on purpose.
    EXPECT_EQ(deb["grub_cfg"]["kernels"], nlohmann::json::array({"6.1.0-9-amd64"}));
    EXPECT_EQ(deb["default_grub"]["GRUB_CMDLINE_LINUX_DEFAULT"], "quiet");
    EXPECT_EQ(deb["fstab"][0]["resolves"], true);
    EXPECT_EQ(deb["fstab"][0]["device"], a.partition(3));
    EXPECT_EQ(deb["fstab"][1]["resolves"], false);
    const auto pool = by_device(doc["systems"], b.partition(1));
    ASSERT_FALSE(pool.is_null()) << doc["systems"].dump(2);
    EXPECT_EQ(pool["subvolume"], "@") << "the top level and home hold no system";
    EXPECT_EQ(pool["fstab"][0]["resolves"], true);

    // A multiset, because the same finding may come once per disk and the number of times is
    // checked. For the commands only their presence matters, so a plain set will do.
    std::multiset<std::string> ids;
    std::set<std::string> commands;
    for (const auto& f : doc["findings"]) {
        ids.insert(f["id"].get<std::string>());
        // A finding may have no command to offer. It is then null, and get<std::string>() would
        // throw on it.
        if (!f["command"].is_null()) commands.insert(f["command"].get<std::string>());
    }
    // The kernel provides this directory only when the machine was booted through UEFI. The
    // findings about BIOS boot code are checked only on machines booted the other way.
    const bool live_uefi = fs::exists("/sys/firmware/efi");
    if (!live_uefi) {
        EXPECT_EQ(ids.count("no_bios_boot_code"), 2u) << doc["findings"].dump(2);
        // The commands are compared whole, since a user is meant to be able to run them as
        // printed. For disk B that includes "--subvol @", without which the command would name the
        // top level, where no system lives.
        EXPECT_TRUE(commands.count("grub-repair-cli repair --bios --root " + a.partition(3) + " --disk " + a.device()));
        EXPECT_TRUE(commands.count("grub-repair-cli repair --bios --root " + b.partition(1) + " --subvol @ --disk " +
                                   b.device()));
    }
    // Each count is 1 across both disks. Disk B adds no stale menu because its grub.cfg starts
    // 6.1.0-13, which is installed there, and its single fstab entry resolves.
    EXPECT_EQ(ids.count("grub_cfg_stale"), 1u);
    EXPECT_EQ(ids.count("fstab_device_missing"), 1u);
    EXPECT_EQ(ids.count("no_fallback_loader"), 1u);

    // The text form, anonymized, into a file; twice the same.
    TempDir out("report-out");
    // Each round writes a file of its own, so the two can be compared afterwards. A placeholder
    // numbered by chance or by time would show up as a difference.
    for (int round = 0; round < 2; ++round) {
        const std::string file = out.path() + "/report" + std::to_string(round) + ".txt";
        CliResult text_run = run_cli({"report", "--anonymize", "-o", file, "--disk", a.device(), "--disk", b.device()});
        ASSERT_EQ(text_run.status, 0) << text_run.err;
        EXPECT_EQ(text_run.out, "") << "the report went to the file";
        EXPECT_EQ(look_leftovers(text_run), std::vector<std::string>{});
    }
    const std::string text = grub_repair::testing::read_file(out.path() + "/report0.txt");
    EXPECT_EQ(text, grub_repair::testing::read_file(out.path() + "/report1.txt")) << "placeholders are stable";
    EXPECT_NE(text.find("== 发现的问题 =="), std::string::npos) << text;
    EXPECT_NE(text.find("EFI/debian/shimx64.efi"), std::string::npos);
    // Every string here identifies this machine or its disks: file system UUIDs, including one
    // that exists only in the fstab, the host name and both labels.
    for (const std::string& secret : {root_uuid, std::string("0000aaaa-1111-2222-3333-444455556666"),
                                      std::string("secret-host"), std::string("rootfs"), std::string("pool"),
                                      blkid_value(a.partition(2), "UUID"), blkid_value(b.partition(1), "UUID")}) {
        // An empty string is found at position 0 of any text, so a failed blkid would look like a
        // leaked secret. This check reports the real cause instead.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " still in\n" << text;
    }
    // The name must be replaced, not merely dropped: a report that left the host name out would
    // pass the loop above but fail here.
    EXPECT_NE(text.find("HOST-1"), std::string::npos);
    EXPECT_NE(text.find("LABEL=LABEL-"), std::string::npos) << "the fstab's label tag";

    EXPECT_EQ(sha256(a.image_path()), sum_a) << "the report changed disk A";
    EXPECT_EQ(sha256(b.image_path()), sum_b) << "the report changed disk B";
    // Gives the next check its meaning. Had the log named no directory, look_leftovers would have
    // nothing to examine and would pass for that reason alone.
    EXPECT_FALSE(look_dirs_named(json_run).empty()) << "the report looked inside no file system:\n" << json_run.err;
    EXPECT_EQ(look_leftovers(json_run), std::vector<std::string>{});
    EXPECT_EQ(image_mounts(a), std::vector<std::string>{});
    EXPECT_EQ(image_mounts(b), std::vector<std::string>{});
}

// ---- the pre-flight of a repair ----------------------------------------------


std::string refusal(const std::string& problem, const std::string& action) {
    // The text has to match the log byte for byte, final newline included, as the caller compares
    // it with the end of standard error. The leading [ERROR] also tells the caller which exit
    // status to expect.
    return "[ERROR] 修复前检查未通过: " + problem + "\n" + action + "\n";
}
// Asked on the terminal and answered no.
std::string question(const std::string& problem, const std::string& action) {
    // Starts with [WARN], which is how the test below tells a question from a refusal. It ends
    // with the prompt, so nothing may be logged after the user has said no.
    return "[WARN] 修复前检查: " + problem + "\n" + action + "\n是否继续？ [y/N]\n";
}

// Owns the disks of one case. They are held by pointer, so adding a second disk does not move the
// first, and at() throws if a case asks for a disk it never made.
struct Images {
    std::vector<std::unique_ptr<LoopImage>> disks;
    LoopImage& operator[](size_t i) { return *disks.at(i); }
};

// Formats the partition and puts a system without a grub.cfg on it. The fstab names a fixed
// device, so it does not describe the loop partition the tree ends up on.
void debian_root(LoopImage& image, int number) {
    image.format_ext4(number);
    SystemTree tree("/dev/sda1 / ext4 defaults 0 1\n");
    image.fill(number, tree.dir.path());
}

// The three functions are called in order with the same images: `make` fills them, `args` gives
// what follows "repair", and `expected` gives the text the log must end with. They are functions
// and not values because the device names are unknown until the loop images exist.
struct PreflightCase {
    const char* name;
    std::function<void(Images&)> make;
    std::function<std::vector<std::string>(Images&)> args;
    std::function<std::string(Images&)> expected;  // the end of standard output
};

// Being at namespace scope, it can be used inside the case's lambda without a capture. The newline
// after it is added by refusal().
const std::string GPT_ACTION =
    "用 gdisk 或 parted 在该磁盘的空闲处新建一个 1 MiB 的分区，类型设为 BIOS boot（gdisk 类型码 EF02，parted 标志 "
    "bios_grub），然后再修复；或改用 UEFI 模式。";

std::vector<PreflightCase> preflight_cases() {
    // Read once and captured by value in the lambdas that need it. They are called after this
    // function has returned, when a reference to this local would dangle.
    const bool live_uefi = fs::exists("/sys/firmware/efi");
    return {
        {"BIOS onto GPT without a BIOS boot partition",
         [](Images& im) {
             // The vector type is spelled out because make_unique cannot deduce a type from a bare
             // braced list.
             im.disks.push_back(std::make_unique<LoopImage>(64, PartitionTable::gpt, std::vector<PartitionSpec>{{0, GPT_LINUX}}));
             debian_root(im[0], 1);
         },
         [](Images& im) { return std::vector<std::string>{"--bios", "--root", im[0].partition(1), "--disk", im[0].device()}; },
         [](Images& im) {
             return refusal("磁盘 " + im[0].device() + " 使用 GPT 分区表，但没有 BIOS 启动分区，GRUB 无法以 BIOS 方式安装到这块磁盘。",
                            GPT_ACTION);
         }},
        {"the GRUB disk holds neither root nor /boot",
         [](Images& im) {
             im.disks.push_back(std::make_unique<LoopImage>(64, PartitionTable::mbr, std::vector<PartitionSpec>{{0, "83"}}));
             // The second disk gets a partition but no file system. It is there only to be named
             // as the GRUB disk while the root is on the first.
             im.disks.push_back(std::make_unique<LoopImage>(16, PartitionTable::mbr, std::vector<PartitionSpec>{{0, "83"}}));
             debian_root(im[0], 1);
         },
         [](Images& im) { return std::vector<std::string>{"--bios", "--root", im[0].partition(1), "--disk", im[1].device()}; },
         [](Images& im) {
             return question("所选磁盘 " + im[1].device() + " 上既没有根分区 " + im[0].partition(1) + "，也没有 /boot 分区。",
                             "引导代码会写到 " + im[1].device() + "，只有固件从这块磁盘启动时才能找到该系统。");
         }},
        {"UEFI with an ESP that is not FAT",
         [](Images& im) {
             im.disks.push_back(std::make_unique<LoopImage>(96, PartitionTable::gpt, std::vector<PartitionSpec>{{16, GPT_ESP}, {0, GPT_LINUX}}));
             // The partition table calls this an ESP, but its content is ext4. The case therefore
             // depends on the file system being examined and not just the partition type.
             im[0].format_ext4(1);
             debian_root(im[0], 2);
         },
         [](Images& im) { return std::vector<std::string>{"--uefi", "--root", im[0].partition(2), "--esp", im[0].partition(1)}; },
         [](Images& im) {
             return question("EFI 分区 " + im[0].partition(1) + " 的文件系统是 ext4，不是 FAT，固件通常无法读取。",
                             "用 mkfs.vfat 重新格式化该分区（会清除其中的文件），或选择另一个 FAT 格式的 EFI 分区。");
         }},
        {"UEFI with an ESP too small for the images",
         [](Images& im) {
             // The ESP is kept so small that even when empty it has less free space than the 10.0
             // MiB named in the expected text. No files need to be put on it.
             im.disks.push_back(std::make_unique<LoopImage>(96, PartitionTable::gpt, std::vector<PartitionSpec>{{4, GPT_ESP}, {0, GPT_LINUX}}));
             im[0].format_vfat(1);
             debian_root(im[0], 2);
         },
         [](Images& im) { return std::vector<std::string>{"--uefi", "--root", im[0].partition(2), "--esp", im[0].partition(1)}; },
         [](Images& im) {
             std::string out;
             ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
             // The free space is measured instead of written down, since it depends on the tables
             // mkfs.vfat lays out. mtools reads the device directly, so nothing is mounted for it.
             run_quiet({"mdir", "-i", im[0].partition(1), "::/"}, &out);
             std::string digits;
             // Leaves the last number before "bytes free". Spaces are skipped because mdir groups
             // its digits, and any other character starts afresh. A tail of "\n  4 173 824 " gives
             // "4173824", the newline having dropped any digits before it.
             for (char c : out.substr(0, out.find("bytes free")))
                 if (c >= '0' && c <= '9') digits += c;
                 else if (c != ' ') digits.clear();
             char free_mib[32];
             // One decimal, as in the message: 4173824 bytes divided by 1048576 is 3.98, which
             // prints as "4.0".
             std::snprintf(free_mib, sizeof free_mib, "%.1f", std::stod(digits) / (1024.0 * 1024.0));
             return refusal("EFI 分区 " + im[0].partition(1) + " 只剩 " + free_mib + " MiB 空间，修复需要约 10.0 MiB。",
                            "删除该分区上不再使用的文件（例如已删除系统的 EFI 目录），或扩大该分区后再修复。");
         }},
        {"the mode against the live system's firmware",
         [](Images& im) {
             // The disk has both a BIOS boot partition and a FAT ESP, so it suits either mode and
             // the mismatch with the firmware is the one thing left to ask about.
             im.disks.push_back(std::make_unique<LoopImage>(96, PartitionTable::gpt,
                                                            std::vector<PartitionSpec>{{1, GPT_BIOS_BOOT}, {34, GPT_ESP}, {0, GPT_LINUX}}));
             im[0].format_vfat(2);
             debian_root(im[0], 3);
         },
         [live_uefi](Images& im) {
             // Picks the mode the running machine was not booted in, so the case asks its question
             // on both kinds of machine. The expected text below branches on the same value and
             // must stay in step.
             return live_uefi ? std::vector<std::string>{"--bios", "--root", im[0].partition(3), "--disk", im[0].device()}
                              : std::vector<std::string>{"--uefi", "--root", im[0].partition(3), "--esp", im[0].partition(2)};
         },
         [live_uefi](Images&) {
             return live_uefi ? question("Live 环境以 UEFI 模式启动，但选择了 BIOS 模式。",
                                         "BIOS 引导只有在固件开启传统启动（CSM）时才能使用；系统若以 UEFI 方式启动，应选择 UEFI 模式。")
                              : question("Live 环境以 BIOS 模式启动，但选择了 UEFI 模式。",
                                         "这样无法写入固件启动项，系统只能靠 EFI/BOOT 下的回退引导文件启动；最好以 UEFI 模式重新启动 Live 环境后再修复。");
         }},
        {"a root without an installed system, the system beside it",
         [](Images& im) {
             // Partition 1 is formatted but left empty and partition 2 holds the system. The user
             // names the first, and the refusal has to point at the second.
             im.disks.push_back(std::make_unique<LoopImage>(96, PartitionTable::mbr, std::vector<PartitionSpec>{{32, "83"}, {0, "83"}}));
             im[0].format_ext4(1);
             debian_root(im[0], 2);
         },
         [](Images& im) { return std::vector<std::string>{"--bios", "--root", im[0].partition(1), "--disk", im[0].device()}; },
         [](Images& im) {
             return refusal("根分区 " + im[0].partition(1) + " 中没有已安装的系统（没有 /etc/os-release，也没有 /etc/fstab）。",
                            "请选择含有系统的分区或 Btrfs 子卷。含有系统的有: " + im[0].partition(2) + "。");
         }},
        // Two subvolumes hold a system and neither fstab mounts its own: no
        // choice is made for the user, and the top level holds nothing.
        {"a Btrfs top level chosen as the root",
         [](Images& im) {
             im.disks.push_back(std::make_unique<LoopImage>(160, PartitionTable::mbr, std::vector<PartitionSpec>{{0, "83"}}));
             im[0].format_btrfs(1, {"@a", "@b"});
             SystemTree tree("LABEL=x / btrfs subvol=@ 0 0\n");
             im[0].fill(1, tree.dir.path(), "@a");
             im[0].fill(1, tree.dir.path(), "@b");
         },
         [](Images& im) { return std::vector<std::string>{"--bios", "--root", im[0].partition(1), "--disk", im[0].device()}; },
         [](Images& im) {
             const std::string p = im[0].partition(1);
             // Both subvolumes lie on one device, so its name is repeated for each. Their order in
             // the text is fixed by this comparison: @a before @b.
             return refusal("根分区 " + p + " 中没有已安装的系统（没有 /etc/os-release，也没有 /etc/fstab）。",
                            "这是 Btrfs 的顶层，系统通常在子卷里（如 @），请选择子卷。含有系统的有: " + p + " 子卷 @a、" + p +
                                " 子卷 @b。");
         }},
    };
}
// The failed probes a -v run shows: "✗ 命令失败" and "✗ 命令未找到" lines.
int failed_probe_lines(const std::string& err) {
    // Counts every occurrence of either heading, continuing one byte after each hit. The two
    // headings differ, so no line is counted twice under the same heading position.
    int count = 0;
    for (const char* head : {"[ERROR] ✗ 命令失败: ", "[ERROR] ✗ 命令未找到: "})
        for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) ++count;
    return count;
}

// A probe whose failure only means "no" (the EFI folder of an empty ESP,
// mokutil on a BIOS boot) is
// no red line: shown with -v, otherwise counted in one line, and nothing
// at all with -q. The report itself is the same each time.
TEST(ReportCli, ProbesThatFindNothingAreCountedNotShown) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    // Here the ESP is partition 2 and the Linux partition, number 1, is never formatted.
    LoopImage disk(64, PartitionTable::gpt, std::vector<PartitionSpec>{{16, GPT_LINUX}, {0, GPT_ESP}});
    disk.format_vfat(2);  // no EFI folder on it
    // The -v run has to come first, because the number of failed probes it shows is what the
    // normal run must report in its single line.
    CliResult verbose = run_cli({"-v", "report", "--disk", disk.device()});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("[ERROR] ✗ 命令失败: 列出 ESP 文件: " + disk.partition(2) + "\n"), std::string::npos)
        << verbose.err;
    const int probes = failed_probe_lines(verbose.err);
    EXPECT_EQ(verbose.err.find("项检查无结果"), std::string::npos) << "-v shows them, so counts none";

    CliResult normal = run_cli({"report", "--disk", disk.device()});
    ASSERT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(normal.err.find("[ERROR]"), std::string::npos) << normal.err;
    // Built from the count above instead of a fixed number, as how many probes fail depends on the
    // machine. With three failures the line must say "另有 3 项".
    const std::string count_line = "[INFO] （另有 " + std::to_string(probes) + " 项检查无结果，加 -v 查看）\n";
    EXPECT_GE(probes, 1);
    // Compares only the end of the log. The min keeps the start from going below zero: a log
    // shorter than the line is compared whole, where a plain subtraction would wrap around and
    // make substr throw.
    EXPECT_EQ(normal.err.substr(normal.err.size() - std::min(normal.err.size(), count_line.size())), count_line)
        << normal.err;

    CliResult quiet = run_cli({"-q", "report", "--disk", disk.device()});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("[ERROR]"), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.err.find("项检查无结果"), std::string::npos) << quiet.err;

    // The verbosity options may change standard error only. Standard output must be identical in
    // all three runs.
    EXPECT_EQ(normal.out, verbose.out);
    EXPECT_EQ(quiet.out, verbose.out);
    EXPECT_NE(normal.out.find("引导代码: 无  "), std::string::npos) << normal.out;
}

// A disk that is not there, or is no whole disk, is an error before
// anything is looked at: never "no system found".
TEST(ReportCli, DiskThatIsNoWholeDiskIsAnError) {
    struct Case {
        const char* name;
        std::string disk;
        std::string err;
    };
    // These two cases need no loop device, so they are checked even where images cannot be made.
    std::vector<Case> cases = {
        {"missing", "/dev/grub-repair-no-such-disk",
         "[ERROR] 找不到设备 /dev/grub-repair-no-such-disk（--disk）；运行 grub-repair-cli scan 查看磁盘\n"},
        {"character device", "/dev/null", "[ERROR] /dev/null 不是块设备；--disk 应为整块磁盘，如 /dev/sda\n"},
    };
    // Declared outside the block below so that the image, and with it the partition named in the
    // last case, still exists when the loop runs.
    std::unique_ptr<LoopImage> image;
    if (grub_repair::testing::loop_images_unavailable_reason().empty()) {
        image = std::make_unique<LoopImage>(64, PartitionTable::gpt, std::vector<PartitionSpec>{{0, GPT_LINUX}});
        cases.push_back({"partition", image->partition(1),
                         "[ERROR] " + image->partition(1) + " 是分区；--disk 应为整块磁盘，如 " + image->device() + "\n"});
    }
    for (const Case& c : cases) {
        CliResult r = run_cli({"report", "--disk", c.disk});
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        // The whole of standard error is compared, so a single further log line, such as one from
        // looking at a disk, fails the case.
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    // Comes last on purpose: the cases that could run have been checked by then, and the skip only
    // makes the untested one visible.
    if (!image) GTEST_SKIP() << "the partition case needs loop images: " << grub_repair::testing::loop_images_unavailable_reason();
}

// Without --subvol, a Btrfs root whose system lives in @ alone is repaired
// through @, and the log says so. Answering no writes nothing.
TEST(RepairPreflightCli, TakesTheOneSubvolumeThatHoldsTheSystem) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    LoopImage disk(160, PartitionTable::mbr, std::vector<PartitionSpec>{{0, "83"}});
    // "@home" stays empty, which leaves "@" as the single subvolume with a system and the choice
    // unambiguous.
    disk.format_btrfs(1, {"@", "@home"});
    SystemTree tree("LABEL=x / btrfs subvol=@ 0 0\n");
    disk.fill(1, tree.dir.path(), "@");
    // One "n" is enough, since it answers the first question asked and the run ends there.
    CliResult r = run_cli({"repair", "--bios", "--root", disk.partition(1), "--disk", disk.device()}, "n\n");
    EXPECT_EQ(r.status, 6) << "declined" << r.err;
    EXPECT_NE(r.err.find("[INFO] 未指定 --subvol，使用 Btrfs 子卷 @（默认子卷中没有系统，只有子卷 @ 含有系统）\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("修复前检查未通过"), std::string::npos) << r.err;
    // This is the log line of the step that mounts the target. Its absence shows that the run
    // stopped before that step.
    EXPECT_EQ(r.err.find("正在挂载目标系统分区"), std::string::npos) << "answered no: nothing mounted";
    EXPECT_EQ(look_leftovers(r), std::vector<std::string>{});
    EXPECT_EQ(image_mounts(disk), std::vector<std::string>{});
}

TEST(RepairPreflightCli, RefusesOrAsksWithItsTextsBeforeMounting) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    for (const auto& c : preflight_cases()) {
        // Adds the case's name to any failure below, which would otherwise not say which round of
        // the loop it came from.
        SCOPED_TRACE(c.name);
        // Created anew in each round, so no case sees disks changed by an earlier one, and they
        // live until the checks at the end of the round are done.
        Images images;
        c.make(images);
        std::vector<std::string> args = {"repair"};
        for (const auto& a : c.args(images)) args.push_back(a);
        // Yes to the summary of what will be written, no to a pre-flight question.
        CliResult r = run_cli(args, "y\nn\n");
        // Built after the run, which is sound because the run must not have changed the disks: the
        // device names are the same, and so is the free space one case measures.
        const std::string expected = c.expected(images);
        // A refusal is refused input (2); a question answered no is declined (6).
        const bool refused = expected.rfind("[ERROR] 修复前检查未通过", 0) == 0;
        EXPECT_EQ(r.status, refused ? 2 : 6) << r.out << r.err;
        // The size is tested first because compare throws when its start lies beyond the end,
        // which the subtraction would cause for a log shorter than the expected text.
        EXPECT_TRUE(r.err.size() >= expected.size() && r.err.compare(r.err.size() - expected.size(), expected.size(), expected) == 0)
            << "expected the log to end with\n" << expected << "\ngot\n" << r.err;
        // Shows that the first answer went to the summary. Without that prompt the "y" would have
        // answered the pre-flight question instead.
        EXPECT_NE(r.err.find("[WARN] 确认修复: 开始修复？ [y/N]\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "no outcome: the run never started";
        EXPECT_EQ(r.err.find("正在挂载目标系统分区"), std::string::npos) << "the pre-flight comes before the mount";
        EXPECT_EQ(look_leftovers(r), std::vector<std::string>{});
        // Has to run while the images are still attached, as the mounts are searched for by their
        // device names.
        for (const auto& image : images.disks) EXPECT_EQ(image_mounts(*image), std::vector<std::string>{});
    }
}

}  // namespace
