// The block device scan: canned lsblk documents for what a test machine
// cannot produce (LVM, LUKS, dm, live media, odd JSON), and one scan of a
// real partitioned loop device through the real lsblk and btrfs.
#include "storage/partition_scan.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "fake_tools.h"
#include "storage/filesystem_probes.h"
#include "log_capture.h"
#include "loop_image.h"
#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::FakeTools;
using grub_repair::testing::LogCapture;
using grub_repair::testing::sh_single_quote;
using grub_repair::testing::TempDir;

using grub_repair::testing::read_file;

namespace {

using Fields = std::map<std::string, FieldValue>;
// A default FieldValue holds std::monostate, which stands for JSON null. That differs from T(""),
// a text that is there but empty.
const FieldValue NONE{};
// Takes a std::string so that a literal is text before it reaches the variant, which has a bool
// alternative too.
FieldValue T(const std::string& text) { return FieldValue{text}; }
FieldValue L(std::vector<std::string> items) { return FieldValue{std::move(items)}; }

// Turns a record into a map, so comparisons ignore the order of its fields but still fail on an
// extra or missing key. emplace reports a repeated key, which the map would otherwise hide.
Fields as_map(const DeviceRecord& record) {
    Fields fields;
    for (const auto& [key, value] : record.fields()) {
        EXPECT_TRUE(fields.emplace(key, value).second) << "key twice: " << key;
    }
    return fields;
}

// Text form for failure messages. get_if gives a null pointer for an alternative that is not held,
// so one branch writes per value. Lists show their length only: two different lists of two names
// look alike here.
std::string describe(const Fields& fields) {
    std::ostringstream out;
    for (const auto& [key, value] : fields) {
        out << key << "=";
        if (std::holds_alternative<std::monostate>(value)) out << "null";
        if (const auto* s = std::get_if<std::string>(&value)) out << '"' << *s << '"';
        if (const auto* b = std::get_if<bool>(&value)) out << (*b ? "true" : "false");
        if (const auto* l = std::get_if<std::vector<std::string>>(&value)) out << "[" << l->size() << " names]";
        out << " ";
    }
    return out.str();
}

std::vector<std::string> names_of(const std::vector<PartitionInfo>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.name());
    return names;
}

std::vector<std::string> names_of(const std::vector<DiskInfo>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.name());
    return names;
}

// Runs scan_partitions against a canned lsblk document. Nothing real is
// reachable: PATH holds only the fakes (sudo passes through to them).
class CannedScan {
public:
    // lsblk_status is the exit status of the fake lsblk, so a test can combine any output with any
    // status.
    explicit CannedScan(const std::string& lsblk_json, int lsblk_status = 0)
        : tools_(FakeTools::PathMode::ONLY) {
        // The scan runs "sudo lsblk"; with only the fakes on PATH it would stop at a missing sudo
        // without this.
        tools_.add_passthrough_sudo();
        // Listing the subvolumes of an unmounted Btrfs device mounts it first, so mount and umount
        // have to exist as fakes as well.
        tools_.add_fake_mounts();
        tools_.add_printing("lsblk", lsblk_json, lsblk_status);
        // No Btrfs device unless a test names one.
        tools_.add("btrfs", "echo \"ERROR: not a btrfs filesystem: $3\" >&2\nexit 1");
        // The root is set process-wide and not per object, which is why the destructor has to put
        // it back.
        set_system_root(root_.path());  // no /live unless a test adds it
    }
    // The directory behind root_ goes away with this object. Without the reset, later tests in the
    // same process would look for the live marker below a path that is gone.
    ~CannedScan() { set_system_root("/"); }

    // Subvolume listings per device path; other devices fail to list.
    void btrfs_listings(const std::map<std::string, std::string>& listings) {
        // The case branches on $dev, which the snippet in front has to set: btrfs is handed a
        // mount point as $3, while the listings are keyed by device.
        std::string body = std::string(grub_repair::testing::FAKE_MOUNTED_DEVICE) + "\ncase \"$dev\" in\n";
        for (const auto& [device, listing] : listings) {
            // The listing is quoted as one shell word and printed with '%s', so its line feeds and
            // any percent sign come out unchanged.
            body += "  " + device + ") printf '%s' " + sh_single_quote(listing) + "; exit 0;;\n";
        }
        // A device without a branch falls through to the error, so an empty map makes every
        // listing fail.
        body += "esac\necho \"ERROR: not a btrfs filesystem: $3\" >&2\nexit 1";
        tools_.add("btrfs", body);
    }
    // Must be called before run(), since the scan looks for the directory while it goes through
    // the devices.
    void live_marker() { root_.mkdir("live"); }
    FakeTools& tools() { return tools_; }

    ScanResult run() {
        ScanResult result = scan_partitions();
        log_ = capture_.dump();
        return result;
    }
    LogCapture& capture() { return capture_; }

private:
    FakeTools tools_;
    // Built before the constructor body runs, so its path exists when set_system_root takes it.
    TempDir root_{"grub-repair-scan-root"};
    LogCapture capture_;
    std::string log_;
};

std::string document(const std::string& devices) { return "{\"blockdevices\": [" + devices + "]}"; }

// Takes the child objects as comma-separated JSON without the surrounding brackets. The parent is
// always sdb, so tests expect names such as /dev/sdb1.
std::string disk_with(const std::string& children) {
    return R"({"name":"sdb","fstype":null,"size":"8G","mountpoint":null,"type":"disk","children":[)" + children +
           "]}";
}

// The format of "btrfs subvolume list": the name is what follows "path ", so these two lines give
// "@" and "@home".
const std::string SUBVOLUMES_SDA2 = "ID 256 gen 10 top level 5 path @\nID 257 gen 11 top level 5 path @home\n";

// Compares complete records, not single fields, so a field added to a device type must be added to
// the table here as well. The log and the commands run are checked on the same scan.
TEST(ScanCanned, BuildsTheRecordsOfEveryDeviceTypeInTreeOrder) {
    CannedScan scan(read_file(TEST_DATA_DIR "/scan/mixed.json"));
    // Only /dev/sda2 gets a listing, and its two names must come back in this order in the
    // subvolumes field.
    scan.btrfs_listings({{"/dev/sda2", SUBVOLUMES_SDA2}});
    ScanResult result = scan.run();
    const std::string log = scan.capture().dump();
    ASSERT_TRUE(result.success) << result.error << "\n" << log;
    EXPECT_EQ(result.error, "");

    ASSERT_EQ(result.disks.size(), 2u);
    // The columns asked of lsblk, checked further down, include no MODEL, so the model is an empty
    // text. That is also why the summary line reads "/dev/sda ()".
    EXPECT_EQ(as_map(result.disks[0]), (Fields{{"name", T("/dev/sda")}, {"size", T("476.9G")}, {"model", T("")}}));
    EXPECT_EQ(result.disks[1].name(), "/dev/nvme0n1");

    // The GPT type GUIDs of an EFI system partition and of Linux file system data, in the
    // upper-case form the records hold.
    const std::string gpt_esp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    const std::string gpt_linux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    // Depth first: a parent stands directly before what lies below it, so the mapping and both
    // volumes inside sda3 come before sda4. The set of keys depends on the type: partitions carry
    // fsver and is_subvolume, logical volumes is_lvm and dm_name, opened mappings is_luks_open and
    // parent.
    const std::vector<Fields> expected = {
        {{"name", T("/dev/sda1")}, {"fstype", T("vfat")}, {"size", T("512M")}, {"mountpoint", NONE},
         {"uuid", T("ABCD-1234")}, {"partlabel", T("EFI System Partition")}, {"label", NONE},
         {"parttype", T(gpt_esp)}, {"fsver", T("")}, {"is_subvolume", false}},
        {{"name", T("/dev/sda2")}, {"fstype", T("btrfs")}, {"size", T("200G")}, {"mountpoint", NONE},
         {"uuid", T("6f1e2a6c-5d7b-4c1e-9a51-2b8f0c3d4e5f")}, {"partlabel", NONE}, {"label", T("fedora")},
         {"parttype", T(gpt_linux)}, {"fsver", T("")}, {"is_subvolume", false}, {"is_btrfs", true},
         {"subvolumes", L({"@", "@home"})}},
        // A LUKS container with its mapping open below it.
        {{"name", T("/dev/sda3")}, {"fstype", T("crypto_LUKS")}, {"size", T("100G")}, {"mountpoint", NONE},
         {"uuid", T("0b6c9a1e-1111-4f7a-8c55-3e2d1f0a9b8c")}, {"partlabel", T("")}, {"label", NONE},
         {"parttype", T(gpt_linux)}, {"fsver", T("")}, {"is_subvolume", false}, {"is_luks", true},
         {"luks_locked", false}},
        // An opened mapping lives below /dev/mapper; no labels, no parttype;
        // it and everything below it name the container they came out of.
        {{"name", T("/dev/mapper/luks-0b6c9a1e")}, {"fstype", T("LVM2_member")}, {"size", T("100G")},
         {"mountpoint", NONE}, {"uuid", T("pv-uuid")}, {"is_luks_open", true}, {"parent", T("")},
         {"luks_container", T("/dev/sda3")}},
        {{"name", T("/dev/mapper/vg0-root")}, {"fstype", T("ext4")}, {"size", T("50G")}, {"mountpoint", NONE},
         {"uuid", T("2a2b2c2d-0000-4000-8000-000000000001")}, {"partlabel", NONE}, {"label", T("root")},
         {"parttype", T("")}, {"is_lvm", true}, {"dm_name", T("vg0-root")}, {"luks_container", T("/dev/sda3")}},
        // A container inside a volume that nobody opened: locked.
        {{"name", T("/dev/mapper/vg0-secret")}, {"fstype", T("crypto_LUKS")}, {"size", T("10G")},
         {"mountpoint", NONE}, {"uuid", T("2a2b2c2d-0000-4000-8000-000000000002")}, {"partlabel", NONE},
         {"label", NONE}, {"parttype", T("")}, {"is_lvm", true}, {"dm_name", T("vg0-secret")}, {"is_luks", true},
         {"luks_locked", true}, {"luks_container", T("/dev/sda3")}},
        // No file system: fstype without value, not "unknown".
        {{"name", T("/dev/sda4")}, {"fstype", NONE}, {"size", T("1M")}, {"mountpoint", NONE}, {"uuid", NONE},
         {"partlabel", NONE}, {"label", NONE}, {"parttype", T("21686148-6449-6E6F-744E-656564454649")},
         {"fsver", T("")}, {"is_subvolume", false}},
        {{"name", T("/dev/nvme0n1p1")}, {"fstype", T("vfat")}, {"size", T("100M")}, {"mountpoint", NONE},
         {"uuid", T("5A5A-0001")}, {"partlabel", NONE}, {"label", T("efi")}, {"parttype", T("")},
         {"fsver", T("")}, {"is_subvolume", false}},
        {{"name", T("/dev/nvme0n1p2")}, {"fstype", T("ext4")}, {"size", T("931.4G")}, {"mountpoint", NONE},
         {"uuid", T("3c3c3c3c-0000-4000-8000-000000000003")}, {"partlabel", NONE}, {"label", NONE},
         {"parttype", T(gpt_linux)}, {"fsver", T("")}, {"is_subvolume", false}},
        {{"name", T("/dev/dm-3")}, {"fstype", T("xfs")}, {"size", T("20G")}, {"mountpoint", NONE}, {"uuid", NONE},
         {"partlabel", NONE}, {"label", NONE}, {"parttype", T("")}, {"is_lvm", true}, {"dm_name", T("dm-3")}},
    };
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(result.partitions.size(), expected.size()) << log;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(as_map(result.partitions[i]), expected[i])
            << "record " << i << ": " << describe(as_map(result.partitions[i]));
    }
    ASSERT_EQ(names_of(result.efi_partitions), (std::vector<std::string>{"/dev/sda1", "/dev/nvme0n1p1"}));
    EXPECT_EQ(result.efi_partitions[0], result.partitions[0]) << "the same record stands in both lists";
    // Index 7 is /dev/nvme0n1p1: the seven records before it all belong to /dev/sda.
    EXPECT_EQ(result.efi_partitions[1], result.partitions[7]);

    // The command, and nothing of sr0 or loop0.
    EXPECT_EQ(scan.tools().calls_of("lsblk"), "-J -o NAME,FSTYPE,SIZE,MOUNTPOINT,UUID,PARTLABEL,LABEL,TYPE,PARTTYPE,PATH\n");
    LogCapture& c = scan.capture();
    EXPECT_TRUE(c.contains("执行命令: sudo lsblk -J -o NAME,FSTYPE,SIZE,MOUNTPOINT,UUID,PARTLABEL,LABEL,TYPE,PARTTYPE,PATH",
                           LogLevel::INFO));
    // The listing needs a mounted file system: a read-only mount of its own.
    EXPECT_EQ(scan.tools().calls_of("mount").rfind(
                  "-t btrfs -o ro,rescue=nologreplay,nodev,nosuid,noexec /dev/sda2 /tmp/grub_repair_look_", 0),
              0u);
    // The temporary mount is taken down again, so the scan leaves nothing mounted.
    EXPECT_EQ(scan.tools().calls_of("umount").rfind("/tmp/grub_repair_look_", 0), 0u);
    EXPECT_TRUE(c.contains("/dev/sda2 的 btrfs 子卷: ['@', '@home']", LogLevel::DEBUG)) << log;
    EXPECT_TRUE(c.contains("检测到 LUKS 加密卷: /dev/mapper/vg0-secret", LogLevel::DEBUG)) << log;
    EXPECT_TRUE(c.contains("检测到 EFI 分区: /dev/sda1", LogLevel::DEBUG)) << log;
    EXPECT_TRUE(c.contains("检测到 EFI 分区: /dev/nvme0n1p1", LogLevel::DEBUG)) << log;
    // The 10 counts mappings and logical volumes along with real partitions, and the two EFI
    // partitions are part of it.
    EXPECT_TRUE(c.contains("扫描完成: 发现 2 个磁盘, 10 个分区, 2 个EFI分区", LogLevel::INFO)) << log;
    EXPECT_TRUE(c.contains("  磁盘: /dev/sda ()", LogLevel::DEBUG)) << log;
    EXPECT_TRUE(c.contains("  分区: /dev/sda2 (btrfs)", LogLevel::DEBUG)) << log;
    EXPECT_TRUE(c.contains("  EFI分区: /dev/nvme0n1p1", LogLevel::INFO)) << log;
    // Devices left out because of their type leave no trace in the log either, unlike the live
    // media tested further down, which get a DEBUG line.
    EXPECT_EQ(log.find("sr0"), std::string::npos) << log;
    EXPECT_EQ(log.find("loop0"), std::string::npos) << log;
}

TEST(ScanCanned, SummaryLinesFollowTheOrderOfTheLists) {
    // No subvolume listing is set, so listing /dev/sda2 fails during this scan. The summary must
    // still show it as btrfs.
    CannedScan scan(read_file(TEST_DATA_DIR "/scan/mixed.json"));
    scan.run();
    std::vector<std::string> summary;
    bool after = false;
    for (const std::string& m : scan.capture().messages()) {
        // Stays true from the first summary line on, so everything logged after it is collected
        // and a stray later message breaks the comparison.
        after = after || m.rfind("扫描完成: ", 0) == 0;
        if (after) summary.push_back(m);
    }
    // Disks first, then partitions, then EFI partitions, each in scan order. /dev/sda4 has a null
    // fstype and is printed as "(None)".
    const std::vector<std::string> expected = {
        "扫描完成: 发现 2 个磁盘, 10 个分区, 2 个EFI分区",
        "  磁盘: /dev/sda ()", "  磁盘: /dev/nvme0n1 ()",
        "  分区: /dev/sda1 (vfat)", "  分区: /dev/sda2 (btrfs)", "  分区: /dev/sda3 (crypto_LUKS)",
        "  分区: /dev/mapper/luks-0b6c9a1e (LVM2_member)", "  分区: /dev/mapper/vg0-root (ext4)",
        "  分区: /dev/mapper/vg0-secret (crypto_LUKS)", "  分区: /dev/sda4 (None)",
        "  分区: /dev/nvme0n1p1 (vfat)", "  分区: /dev/nvme0n1p2 (ext4)", "  分区: /dev/dm-3 (xfs)",
        "  EFI分区: /dev/sda1", "  EFI分区: /dev/nvme0n1p1"};
    EXPECT_EQ(summary, expected) << scan.capture().dump();
}

TEST(ScanCanned, FailedSubvolumeListingStillListsTheBtrfsPartition) {
    // Two ways to end up without names: the command fails, or it succeeds with a line that has no
    // "path" part.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
        {"listing fails", {}},
        {"listing has no names", {{"/dev/sdb1", "ID 256 gen 7 top level 5\n"}}},
    };
    for (const auto& [what, listings] : cases) {
        CannedScan scan(document(disk_with(R"({"name":"sdb1","fstype":"btrfs","size":"8G","type":"part"})")));
        scan.btrfs_listings(listings);
        ScanResult result = scan.run();
        ASSERT_TRUE(result.success) << what;
        ASSERT_EQ(result.partitions.size(), 1u) << what;
        EXPECT_TRUE(result.partitions[0].flag("is_btrfs")) << what;
        // The key is left out altogether, so a reader can tell "not known" from an empty list.
        EXPECT_FALSE(result.partitions[0].has("subvolumes")) << what;
    }
}

TEST(ScanCanned, MountedBtrfsIsListedWhereItIsMounted) {
    CannedScan scan(document(disk_with(R"({"name":"sdb1","fstype":"btrfs","size":"8G","type":"part","mountpoint":"/srv/pool"})")));
    // The fake answers for /srv/pool alone, so a scan that passed the device or a temporary
    // directory would get no names.
    scan.tools().add("btrfs", "[ \"$3\" = /srv/pool ] || exit 1\nprintf 'ID 256 gen 1 top level 5 path data\\n'");
    ScanResult result = scan.run();
    ASSERT_TRUE(result.success) << result.error;
    // at(0) throws on an empty list, which fails the test cleanly where [0] would be undefined
    // behaviour.
    EXPECT_EQ(result.partitions.at(0).list("subvolumes"), std::vector<std::string>{"data"}) << scan.capture().dump();
    EXPECT_EQ(scan.tools().calls_of("mount"), "") << "no extra mount for a mounted file system";
    EXPECT_TRUE(scan.capture().contains("执行命令: btrfs subvolume list /srv/pool", LogLevel::INFO));
}

// --- The EFI system partition rule ----------------------------------------

struct EfiCase {
    // Becomes the last part of the test's name, for which GoogleTest accepts letters, digits and
    // underscores, and no duplicates.
    std::string name;
    std::string device;  // one device object below a disk
    bool efi;
};

class EfiRule : public ::testing::TestWithParam<EfiCase> {};

TEST_P(EfiRule, VfatWithEfiLabelOrEspType) {
    CannedScan scan(document(disk_with(GetParam().device)));
    ScanResult result = scan.run();
    ASSERT_TRUE(result.success) << result.error;
    ASSERT_EQ(result.partitions.size(), 1u) << scan.capture().dump();
    // Being an EFI partition adds a second entry and removes none: the line above expects the
    // device in the partition list in either case.
    EXPECT_EQ(result.efi_partitions.size(), GetParam().efi ? 1u : 0u);
}

// The rows together give the rule: type "part", fstype exactly "vfat", and besides that either
// "efi" in label or partlabel or the ESP type GUID, both in any case. So "myEfIpart" passes, while
// ext4 with the right GUID and the label EFI does not, and neither does a vfat logical volume or
// mapping.
INSTANTIATE_TEST_SUITE_P(
    Canned, EfiRule,
    ::testing::Values(
        EfiCase{"LowerCaseLabel", R"({"name":"sdb1","fstype":"vfat","label":"efi","type":"part"})", true},
        EfiCase{"EfiInsideALongerPartlabel", R"({"name":"sdb1","fstype":"vfat","partlabel":"myEfIpart","type":"part"})", true},
        EfiCase{"LowerCaseTypeGuid",
                R"({"name":"sdb1","fstype":"vfat","label":"BOOT","type":"part","parttype":"c12a7328-f81f-11d2-ba4b-00a0c93ec93b"})",
                true},
        EfiCase{"NullLabelEfiPartlabel",
                R"({"name":"sdb1","fstype":"vfat","label":null,"partlabel":"EFI system","type":"part"})", true},
        EfiCase{"VfatWithoutLabelOrType", R"({"name":"sdb1","fstype":"vfat","label":null,"partlabel":null,"parttype":null,"type":"part"})", false},
        EfiCase{"EmptyLabels", R"({"name":"sdb1","fstype":"vfat","label":"","partlabel":"","parttype":"","type":"part"})", false},
        EfiCase{"OtherTypeGuid",
                R"({"name":"sdb1","fstype":"vfat","type":"part","parttype":"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"})", false},
        EfiCase{"Ext4LabelledEfi",
                R"({"name":"sdb1","fstype":"ext4","label":"EFI","type":"part","parttype":"c12a7328-f81f-11d2-ba4b-00a0c93ec93b"})",
                false},
        EfiCase{"FstypeMustBeExactlyVfat", R"({"name":"sdb1","fstype":"VFAT","label":"EFI","type":"part"})", false},
        EfiCase{"NoFstype", R"({"name":"sdb1","fstype":null,"label":"EFI","type":"part"})", false},
        EfiCase{"VfatLogicalVolumeIsNever", R"({"name":"vg-esp","fstype":"vfat","label":"EFI","type":"lvm"})", false},
        EfiCase{"VfatMappingIsNever", R"({"name":"luks-1","fstype":"vfat","label":"EFI","type":"crypt"})", false}),
    [](const auto& info) { return info.param.name; });

// --- What the scan leaves out ----------------------------------------------

struct SkipCase {
    std::string name;
    std::string device;                 // a top-level device object with one child "sdc1"
    std::vector<std::string> expected;  // partition names that come out
    std::string line;                   // DEBUG line expected; empty: none
};

class SkippedDevices : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkippedDevices, LiveMediaAndUnofferedTypesGiveNoRecords) {
    const SkipCase& c = GetParam();
    CannedScan scan(document(c.device));
    ScanResult result = scan.run();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(names_of(result.partitions), c.expected) << scan.capture().dump();
    // An empty line means that the log is not looked at, not that it must be silent.
    if (!c.line.empty()) {
        EXPECT_TRUE(scan.capture().contains(c.line, LogLevel::DEBUG)) << scan.capture().dump();
    }
}

// Only the name of the outer device varies; the child is always sdc1, so ramdisk-usb is expected
// to yield /dev/sdc1. An empty mountpoint is written as JSON null, without quotes.
std::string top(const std::string& type, const std::string& mountpoint, const std::string& name = "sdc") {
    std::string mp = mountpoint.empty() ? "null" : "\"" + mountpoint + "\"";
    return R"({"name":")" + name + R"(","type":")" + type + R"(","mountpoint":)" + mp +
           R"(,"children":[{"name":"sdc1","fstype":"ext4","type":"part","mountpoint":null}]})";
}

// A skipped device takes its children with it, even though sdc1 has no mountpoint of its own.
// Mountpoints are compared from their start: /isolated begins with /iso and is skipped,
// /mnt/run/media is kept. Memory-backed disks are told by name plus number, so ram12 goes and
// ramdisk-usb stays. A plain disk is no partition itself, hence just /dev/sdc1 in the first row.
INSTANTIATE_TEST_SUITE_P(
    Canned, SkippedDevices,
    ::testing::Values(
        SkipCase{"PlainDisk", top("disk", ""), {"/dev/sdc1"}, ""},
        SkipCase{"DiskMountedBelowRunMedia", top("disk", "/run/media/live/USB"), {},
                 "跳过 Live 系统挂载点: /dev/sdc -> /run/media/live/USB"},
        SkipCase{"Cdrom", top("part", "/cdrom"), {}, "跳过 Live 系统挂载点: /dev/sdc -> /cdrom"},
        SkipCase{"LiveMedium", top("part", "/live/image"), {}, "跳过 Live 系统挂载点: /dev/sdc -> /live/image"},
        SkipCase{"IsoPrefixIsAPlainTextTest", top("part", "/isolated"), {}, "跳过 Live 系统挂载点: /dev/sdc -> /isolated"},
        SkipCase{"LvmBelowRunMedia", top("lvm", "/run/media/x", "vg-usb"), {}, "跳过 Live 系统挂载点: /dev/vg-usb -> /run/media/x"},
        SkipCase{"OtherMountIsKept", top("part", "/mnt/run/media"), {"/dev/sdc", "/dev/sdc1"}, ""},
        SkipCase{"EmptyMountpointIsKept", top("part", "/"), {"/dev/sdc", "/dev/sdc1"}, ""},
        SkipCase{"CompressedSwapInMemory", top("disk", "", "zram0"), {}, "跳过不能存放系统的设备: /dev/zram0"},
        SkipCase{"RamDisk", top("disk", "", "ram12"), {}, "跳过不能存放系统的设备: /dev/ram12"},
        SkipCase{"DiskWhoseNameOnlyBeginsLikeOne", top("disk", "", "ramdisk-usb"), {"/dev/sdc1"}, ""},
        SkipCase{"LoopDevice", top("loop", ""), {}, ""},
        SkipCase{"CdDrive", top("rom", ""), {}, ""},
        SkipCase{"SoftwareRaid", top("raid1", ""), {}, ""},
        SkipCase{"Multipath", top("mpath", ""), {}, ""},
        SkipCase{"NullType",
                 R"({"name":"sdc","type":null,"children":[{"name":"sdc1","type":"part"}]})", {}, ""},
        SkipCase{"MissingType", R"({"name":"sdc","children":[{"name":"sdc1","type":"part"}]})", {}, ""}),
    [](const auto& info) { return info.param.name; });

// Differs from the mountpoints above, where the whole subtree goes: here the root partition alone
// is dropped and the volume below it is still offered.
TEST(ScanCanned, LiveRootIsSkippedOnlyWithTheLiveMarkerButItsChildrenStay) {
    const std::string doc = document(disk_with(
        R"({"name":"sdb1","fstype":"LVM2_member","type":"part","mountpoint":"/",
            "children":[{"name":"vg1-home","fstype":"ext4","type":"lvm","mountpoint":null}]},
           {"name":"sdb2","fstype":"ext4","type":"part","mountpoint":"/home"})"));
    for (bool live : {true, false}) {
        CannedScan scan(doc);
        // The constructor has already pointed the system root at an empty directory, so without
        // this call "/" counts as an ordinary mountpoint.
        if (live) scan.live_marker();
        ScanResult result = scan.run();
        ASSERT_TRUE(result.success) << result.error;
        const std::vector<std::string> expected =
            live ? std::vector<std::string>{"/dev/mapper/vg1-home", "/dev/sdb2"}
                 : std::vector<std::string>{"/dev/sdb1", "/dev/mapper/vg1-home", "/dev/sdb2"};
        EXPECT_EQ(names_of(result.partitions), expected) << "live=" << live;
        // Compared with live itself, so the line must be there in the one run and absent in the
        // other.
        EXPECT_EQ(scan.capture().contains("跳过 Live 系统根分区: /dev/sdb1", LogLevel::DEBUG), live);
    }
}

// The disk that holds each record, mappings and logical volumes nested in
// LUKS included (the disk map draws them under it); devices on no disk
// (the live medium's CD) have none.
TEST(ScanCanned, EveryRecordKnowsTheDiskThatHoldsIt) {
    CannedScan scan(read_file(TEST_DATA_DIR "/scan/mixed.json"));
    scan.btrfs_listings({{"/dev/sda2", SUBVOLUMES_SDA2}});
    ScanResult result = scan.run();
    ASSERT_TRUE(result.success) << result.error;
    // The holder is the disk at the top of the tree, not the direct parent: vg0-root lies in a
    // mapping in sda3 and is still assigned to /dev/sda. Comparing the whole map also rules out
    // entries for the disks themselves.
    const std::map<std::string, std::string> expected = {
        {"/dev/sda1", "/dev/sda"},           {"/dev/sda2", "/dev/sda"},
        {"/dev/sda3", "/dev/sda"},           {"/dev/mapper/luks-0b6c9a1e", "/dev/sda"},
        {"/dev/mapper/vg0-root", "/dev/sda"}, {"/dev/mapper/vg0-secret", "/dev/sda"},
        {"/dev/sda4", "/dev/sda"},           {"/dev/nvme0n1p1", "/dev/nvme0n1"},
        {"/dev/nvme0n1p2", "/dev/nvme0n1"},  {"/dev/dm-3", "/dev/nvme0n1"},
    };
    EXPECT_EQ(result.disk_of, expected);
    for (const auto& record : result.partitions) EXPECT_EQ(result.disk_of.count(record.name()), 1u) << record.name();
}

// Found by the fuzzer: an ESP below a LUKS container (a partitioned
// mapping) went into the ESP list without the container that the same
// partition names in the partition list.
TEST(ScanCanned, EspInsideALuksContainerNamesItsContainerInBothLists) {
    // A device of type "part" two levels below the container: sdb1 holds the mapping luks-7d1e,
    // which holds this partition.
    const std::string esp =
        R"({"name":"luks-7d1e1","fstype":"vfat","type":"part","size":"512M","uuid":"AB12-CD34",)"
        R"("parttype":"c12a7328-f81f-11d2-ba4b-00a0c93ec93b"})";
    CannedScan scan(document(disk_with(
        R"({"name":"sdb1","fstype":"crypto_LUKS","type":"part","size":"8G","uuid":"7d1e1a2b-0000-4000-8000-000000000001",)"
        R"("children":[{"name":"luks-7d1e","fstype":null,"type":"crypt","size":"8G","children":[)" + esp + "]}]}")));
    ScanResult result = scan.run();
    ASSERT_TRUE(result.success) << result.error;
    ASSERT_EQ(result.efi_partitions.size(), 1u);
    // Searches by UUID, so the test does not depend on which path the scan gives to a partition
    // inside a mapping.
    const auto listed = std::find_if(result.partitions.begin(), result.partitions.end(), [](const PartitionInfo& p) {
        return p.text("uuid") == std::optional<std::string>("AB12-CD34");
    });
    ASSERT_NE(listed, result.partitions.end());
    EXPECT_EQ(listed->text("luks_container"), std::optional<std::string>("/dev/sdb1"));
    // Comparing the printed forms is enough for this record, as it has no list field, and a
    // failure shows both sides in full.
    EXPECT_EQ(describe(as_map(result.efi_partitions.front())), describe(as_map(*listed)))
        << "the ESP list's record against the partition list's";
}

// A partition table inside a mapping (inside a LUKS container, kpartx):
// its partitions live below /dev/mapper. lsblk's PATH names every device
// where it lives; without the column a partition below a mapping still
// gets its /dev/mapper path.
TEST(ScanCanned, EveryRecordIsNamedByItsPath) {
    // The first two rows describe the same tree. Without the path column, luks-7d1e1 has the type
    // "part" and would become /dev/luks-7d1e1 by its type alone; that its parent is a mapping puts
    // it below /dev/mapper. The last row has no path either, but its parent is a disk, so it stays
    // below /dev.
    const struct {
        const char* name;
        std::string document;
        std::vector<std::string> partitions;
    } cases[] = {
        {"partition inside an opened LUKS mapping, with PATH",
         document(disk_with(
             R"({"name":"sdb1","path":"/dev/sdb1","fstype":"crypto_LUKS","type":"part","children":[)"
             R"({"name":"luks-7d1e","path":"/dev/mapper/luks-7d1e","fstype":null,"type":"crypt","children":[)"
             R"({"name":"luks-7d1e1","path":"/dev/mapper/luks-7d1e1","fstype":"ext4","type":"part"}]}]})")),
         {"/dev/sdb1", "/dev/mapper/luks-7d1e", "/dev/mapper/luks-7d1e1"}},
        {"the same without PATH", document(disk_with(
             R"({"name":"sdb1","fstype":"crypto_LUKS","type":"part","children":[)"
             R"({"name":"luks-7d1e","fstype":null,"type":"crypt","children":[)"
             R"({"name":"luks-7d1e1","fstype":"ext4","type":"part"}]}]})")),
         {"/dev/sdb1", "/dev/mapper/luks-7d1e", "/dev/mapper/luks-7d1e1"}},
        {"kpartx mapping of a dm device, with PATH",
         document(disk_with(
             R"({"name":"sdb1","path":"/dev/sdb1","fstype":null,"type":"part","children":[)"
             R"({"name":"img","path":"/dev/mapper/img","fstype":null,"type":"dm","children":[)"
             R"({"name":"img1","path":"/dev/mapper/img1","fstype":"ext4","type":"part"}]}]})")),
         {"/dev/sdb1", "/dev/mapper/img", "/dev/mapper/img1"}},
        {"a logical volume named dm- style: PATH wins over the name rule",
         document(disk_with(R"({"name":"sdb1","path":"/dev/sdb1","fstype":"LVM2_member","type":"part","children":[)"
                            R"({"name":"root","path":"/dev/mapper/root","fstype":"ext4","type":"lvm"}]})")),
         {"/dev/sdb1", "/dev/mapper/root"}},
        {"a plain partition keeps its /dev path",
         document(disk_with(R"({"name":"sdb1","fstype":"ext4","type":"part"})")), {"/dev/sdb1"}},
    };
    for (const auto& c : cases) {
        CannedScan scan(c.document);
        ScanResult result = scan.run();
        ASSERT_TRUE(result.success) << c.name << ": " << result.error;
        EXPECT_EQ(names_of(result.partitions), c.partitions) << c.name;
    }
}

// lsblk repeats a volume that spans two physical volumes under each of them, and the scan keeps
// both. Code that looks records up by name has to expect a name more than once.
TEST(ScanCanned, VolumeShownUnderTwoParentsGivesTwoRecords) {
    const std::string lv = R"({"name":"vg0-big","fstype":"ext4","type":"lvm","size":"2T"})";
    CannedScan scan(document(disk_with(R"({"name":"sdb1","fstype":"LVM2_member","type":"part","children":[)" + lv +
                                       R"(]},{"name":"sdb2","fstype":"LVM2_member","type":"part","children":[)" + lv +
                                       "]}")));
    ScanResult result = scan.run();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(names_of(result.partitions),
              (std::vector<std::string>{"/dev/sdb1", "/dev/mapper/vg0-big", "/dev/sdb2", "/dev/mapper/vg0-big"}));
}

TEST(ScanCanned, MissingKeysTakeDefaultsAndNullsStayWithoutValue) {
    // The disk has no name at all, which leaves just the prefix "/dev/". Among its children, sdb1
    // lacks the keys that sdb2 sets to null, so the two records show the difference field by
    // field.
    CannedScan scan(document(
        R"({"type":"disk","children":[{"name":"sdb1","type":"part"},
            {"name":"sdb2","type":"part","fstype":null,"size":null,"uuid":null,"parttype":null},
            {"name":"vg-x","type":"lvm"},{"name":"dm-7","type":"dm"},{"name":"luks-x","type":"crypt"}]})"));
    ScanResult result = scan.run();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(as_map(result.disks.at(0)), (Fields{{"name", T("/dev/")}, {"size", T("unknown")}, {"model", T("")}}));
    ASSERT_EQ(result.partitions.size(), 5u);
    // A missing fstype or size becomes "unknown", while the null of sdb2 below stays without
    // value. uuid has no value in both, and parttype is an empty text in both.
    EXPECT_EQ(as_map(result.partitions[0]),
              (Fields{{"name", T("/dev/sdb1")}, {"fstype", T("unknown")}, {"size", T("unknown")}, {"mountpoint", NONE},
                      {"uuid", NONE}, {"partlabel", NONE}, {"label", NONE}, {"parttype", T("")}, {"fsver", T("")},
                      {"is_subvolume", false}}));
    EXPECT_EQ(as_map(result.partitions[1]),
              (Fields{{"name", T("/dev/sdb2")}, {"fstype", NONE}, {"size", NONE}, {"mountpoint", NONE}, {"uuid", NONE},
                      {"partlabel", NONE}, {"label", NONE}, {"parttype", T("")}, {"fsver", T("")},
                      {"is_subvolume", false}}));
    // These names follow from type and name, as the document has no path column: logical volumes
    // and opened mappings go below /dev/mapper, while dm-7 stays directly below /dev.
    EXPECT_EQ(result.partitions[2].name(), "/dev/mapper/vg-x");
    EXPECT_EQ(result.partitions[3].name(), "/dev/dm-7");
    EXPECT_EQ(result.partitions[4].name(), "/dev/mapper/luks-x") << "an opened mapping lives below /dev/mapper";
    // Readers: absent flags are false, absent texts have no value, null is not empty.
    const PartitionInfo& sdb2 = result.partitions[1];
    EXPECT_FALSE(sdb2.flag("is_lvm"));
    EXPECT_FALSE(sdb2.has("is_lvm"));
    // The key is there but holds no value. text() returns nullopt for that as well as for an
    // unknown key, so only has() and is_null() tell the two apart.
    EXPECT_TRUE(sdb2.is_null("fstype"));
    EXPECT_EQ(sdb2.fstype(), std::nullopt);
    EXPECT_EQ(sdb2.text("fsver"), std::optional<std::string>(""));
    EXPECT_EQ(sdb2.text("no_such_key"), std::nullopt);
}

// --- Whole documents and failures -------------------------------------------

struct DocumentCase {
    std::string name;
    std::string output;
    // The exit status the fake lsblk ends with; the output is printed either way.
    int status;
    bool success;
    std::string error_prefix;  // the error text starts with this
    std::string logged_prefix;  // an ERROR line starts with this; empty: no own line
};

class ScanDocuments : public ::testing::TestWithParam<DocumentCase> {};

// A failing scan must return three empty lists, even if records had been gathered before the
// fault, so no caller can work with half a result.
TEST_P(ScanDocuments, SucceedWithWhatIsThereOrFailWithEmptyLists) {
    const DocumentCase& c = GetParam();
    CannedScan scan(c.output, c.status);
    ScanResult result = scan.run();
    const std::string log = scan.capture().dump();
    EXPECT_EQ(result.success, c.success) << log;
    // For the successful rows the prefix is empty and this holds for any text; the exact check
    // comes in the branch below.
    EXPECT_EQ(result.error.rfind(c.error_prefix, 0), 0u) << result.error;
    if (c.success) {
        EXPECT_EQ(result.error, "");
    } else {
        EXPECT_NE(result.error, c.error_prefix) << "the reason follows the prefix";
    }
    EXPECT_TRUE(result.disks.empty());
    EXPECT_TRUE(result.partitions.empty());
    EXPECT_TRUE(result.efi_partitions.empty());
    // The summary line belongs to success alone, so its absence is required for each failing row.
    EXPECT_EQ(scan.capture().contains("扫描完成: 发现 0 个磁盘, 0 个分区, 0 个EFI分区", LogLevel::INFO), c.success)
        << log;
    bool own_line = false;
    for (const std::string& m : scan.capture().messages(LogLevel::ERROR)) {
        // The test for an empty prefix is needed because rfind("", 0) returns 0 for any line,
        // which would count every ERROR line as a match.
        own_line = own_line || (!c.logged_prefix.empty() && m.rfind(c.logged_prefix, 0) == 0);
    }
    EXPECT_EQ(own_line, !c.logged_prefix.empty()) << log;
}

// Placed in front of a faulty entry, it gives the scan a valid disk and partition to collect
// before it meets the fault.
const std::string GOOD_DISK = R"({"name":"sdb","type":"disk","children":[{"name":"sdb1","type":"part","fstype":"ext4"}]})";

// Output that is no JSON fails with the parse error; JSON of the wrong shape fails with the
// processing error. A missing blockdevices key is still a success with nothing found, whereas the
// key with an object in place of an array is a failure. Numbers are not converted: "size":8 is a
// fault. The parse error is worded with blanks around lsblk in the log and without them in the
// result.
INSTANTIATE_TEST_SUITE_P(
    Canned, ScanDocuments,
    ::testing::Values(
        DocumentCase{"EmptyArray", R"({"blockdevices": []})", 0, true, "", ""},
        DocumentCase{"NoBlockdevicesKey", R"({"something": 1})", 0, true, "", ""},
        DocumentCase{"NotJson", "lsblk: unknown column\n", 0, false, "解析lsblk输出失败: ", "解析 lsblk 输出失败: "},
        DocumentCase{"TruncatedJson", R"({"blockdevices": [{"name":"sda")", 0, false, "解析lsblk输出失败: ",
                     "解析 lsblk 输出失败: "},
        DocumentCase{"EmptyOutput", "", 0, false, "解析lsblk输出失败: ", "解析 lsblk 输出失败: "},
        DocumentCase{"TopLevelArray", "[]", 0, false, "处理分区数据时发生未知错误: ", "处理分区数据时发生未知错误: "},
        DocumentCase{"BlockdevicesNotAnArray", R"({"blockdevices": {}})", 0, false, "处理分区数据时发生未知错误: ",
                     "处理分区数据时发生未知错误: "},
        // Records gathered before the fault are dropped.
        DocumentCase{"SizeAsNumber", document(GOOD_DISK + R"(,{"name":"sdc","type":"disk","size":8})"), 0, false,
                     "处理分区数据时发生未知错误: ", "处理分区数据时发生未知错误: "},
        DocumentCase{"DeviceNotAnObject", document(GOOD_DISK + R"(,"sdc")"), 0, false,
                     "处理分区数据时发生未知错误: ", "处理分区数据时发生未知错误: "},
        DocumentCase{"NullName", document(GOOD_DISK + R"(,{"name":null,"type":"disk"})"), 0, false,
                     "处理分区数据时发生未知错误: ", "处理分区数据时发生未知错误: "},
        DocumentCase{"ChildrenNotAnArray", document(R"({"name":"sdb","type":"disk","children":{"a":1}})"), 0, false,
                     "处理分区数据时发生未知错误: ", "处理分区数据时发生未知错误: "}),
    [](const auto& info) { return info.param.name; });

TEST(ScanFailures, FailedLsblkReturnsItsStandardErrorAndLogsNothingMore) {
    // Uses FakeTools directly, because this lsblk has to write to standard error, while CannedScan
    // provides one that prints a document.
    FakeTools tools(FakeTools::PathMode::ONLY);
    tools.add_passthrough_sudo();
    tools.add("lsblk", "echo 'lsblk: cannot open /sys/dev/block' >&2\nexit 32");
    LogCapture capture;
    ScanResult result = scan_partitions();
    EXPECT_FALSE(result.success);
    // Taken over unchanged, including the line feed that echo adds.
    EXPECT_EQ(result.error, "lsblk: cannot open /sys/dev/block\n");
    EXPECT_TRUE(capture.contains("返回码: 32", LogLevel::ERROR)) << capture.dump();
    EXPECT_FALSE(capture.contains("扫描完成: 发现 0 个磁盘, 0 个分区, 0 个EFI分区"));
    EXPECT_TRUE(result.disks.empty() && result.partitions.empty() && result.efi_partitions.empty());
}

TEST(ScanFailures, MissingSudoGivesTheRunnersText) {
    // No fake is added at all, so the first command the scan starts, sudo, cannot be found.
    FakeTools tools(FakeTools::PathMode::ONLY);
    LogCapture capture;
    ScanResult result = scan_partitions();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "命令未找到: sudo");
    EXPECT_TRUE(capture.contains("✗ 命令未找到: sudo", LogLevel::ERROR)) << capture.dump();
}

TEST(ScanFailures, BannerComesBeforeTheCommand) {
    // An empty device list is enough, as the lines looked at are logged before any output is read.
    CannedScan scan(R"({"blockdevices": []})");
    scan.run();
    const auto messages = scan.capture().messages();
    // Fatal, since begin() + 5 below must not pass the end of the list.
    ASSERT_GE(messages.size(), 5u) << scan.capture().dump();
    const std::string separator(60, '=');
    // The separator of 60 equals signs stands before and after the two lines of text, so the
    // command is the fifth message.
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5),
              (std::vector<std::string>{separator, "扫描系统分区", "详情: 使用 lsblk 获取磁盘和分区信息", separator,
                                        "执行命令: sudo lsblk -J -o NAME,FSTYPE,SIZE,MOUNTPOINT,UUID,PARTLABEL,LABEL,TYPE,PARTTYPE,PATH"}));
}

// --- A real partitioned loop device ------------------------------------------

int run_sh(const std::string& script) {
    // Gives back the status of the shell, so 0 means that the script succeeded.
    return grub_repair::testing::run_quiet({"sh", "-c", script});
}

// udev fills the database that lsblk reads file systems and labels from.
std::string start_udev() {
    // A daemon that already answers is left as it is. The empty string returned here means
    // "ready"; anything else is the reason to skip.
    if (run_sh("udevadm control --ping >/dev/null 2>&1") == 0) return "";
    if (run_sh("/lib/systemd/systemd-udevd --daemon >/dev/null 2>&1") != 0) return "systemd-udevd could not be started";
    // The daemon goes to the background, so a successful start does not mean that it answers yet.
    // Up to 50 pings with 100000 microseconds between them wait about 5 seconds, and one last ping
    // decides.
    for (int i = 0; i < 50 && run_sh("udevadm control --ping >/dev/null 2>&1") != 0; ++i) ::usleep(100000);
    return run_sh("udevadm control --ping >/dev/null 2>&1") == 0 ? "" : "systemd-udevd does not answer";
}

// Returns the first obstacle found, or an empty string. udev comes last, so no daemon is started
// on a machine where the test is skipped for want of a tool.
std::string real_scan_unavailable_reason() {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) return why;
    for (const char* tool : {"lsblk", "blkid", "btrfs", "mkfs.btrfs", "mkfs.vfat", "udevadm"}) {
        if (run_sh(std::string("command -v ") + tool + " >/dev/null") != 0) return std::string(tool) + " is not installed";
    }
    return start_udev();
}

TEST(ScanRealDevices, LoopDiskWithEspExt4AndBtrfs) {
    if (auto why = real_scan_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    using namespace grub_repair::testing;
    // Partition numbers start at 1 and follow this list: the ESP, then two Linux partitions. The
    // 400 comes back as the disk size "400M" below.
    LoopImage image(400, PartitionTable::gpt, {{40, GPT_ESP}, {64, GPT_LINUX}, {0, GPT_LINUX}});
    image.format_vfat(1, "efi");
    image.format_ext4(2, "rootfs");
    image.format_btrfs(3, {"@", "@home"});
    // The partitions were formatted after they appeared, so udev has to look at them again. Settle
    // waits until it is done; without that, lsblk could still report missing types and labels.
    ASSERT_EQ(run_sh("udevadm trigger --action=change " + image.device() + " " + image.partition(1) + " " +
                     image.partition(2) + " " + image.partition(3) + " && udevadm settle --timeout=30"),
              0);

    // The real lsblk on this loop device only, shown as a disk; sudo runs it as is.
    FakeTools tools(FakeTools::PathMode::PREPEND);
    tools.add_passthrough_sudo();
    // The real program is called by its full path, since plain lsblk would find this script again.
    // The scan gives loop devices no records, so sed rewrites the first "loop" type to "disk"; the
    // range from 0 to the first match limits it to that one, and the empty pattern reuses the same
    // expression.
    tools.add("lsblk", "/usr/bin/lsblk \"$@\" " + image.device() +
                           " | /usr/bin/sed '0,/\"type\": *\"loop\"/s//\"type\": \"disk\"/'");
    LogCapture capture;
    ScanResult result = scan_partitions();
    ASSERT_TRUE(result.success) << result.error << "\n" << capture.dump();

    // Fatal, because the lines below index into the lists.
    ASSERT_EQ(names_of(result.disks), std::vector<std::string>{image.device()}) << capture.dump();
    EXPECT_EQ(result.disks[0].text("size"), "400M");
    ASSERT_EQ(names_of(result.partitions),
              (std::vector<std::string>{image.partition(1), image.partition(2), image.partition(3)}))
        << capture.dump();
    const PartitionInfo& esp = result.partitions[0];
    const PartitionInfo& ext4 = result.partitions[1];
    const PartitionInfo& btrfs = result.partitions[2];
    EXPECT_EQ(esp.fstype(), "vfat");
    EXPECT_EQ(esp.text("label"), "efi");
    // lsblk prints type GUIDs in lower case, so this also shows on real output that the record
    // holds them in upper case.
    EXPECT_EQ(esp.text("parttype"), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    // The image sets a file system label but no partition name, and lsblk reports the missing name
    // as null, not as an empty text.
    EXPECT_TRUE(esp.is_null("partlabel")) << describe(as_map(esp));
    EXPECT_TRUE(esp.is_null("mountpoint"));
    EXPECT_EQ(ext4.fstype(), "ext4");
    EXPECT_EQ(ext4.text("label"), "rootfs");
    EXPECT_EQ(ext4.text("parttype"), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    // The key is absent and not false: it is added for Btrfs partitions alone.
    EXPECT_FALSE(ext4.has("is_btrfs"));
    EXPECT_EQ(btrfs.fstype(), "btrfs");
    EXPECT_TRUE(btrfs.flag("is_btrfs"));
    EXPECT_EQ(btrfs.list("subvolumes"), (std::vector<std::string>{"@", "@home"}));
    // Falls back to an empty text, so a record without a UUID fails here. Each of the three file
    // systems gets one when it is made.
    for (const auto& p : result.partitions) EXPECT_FALSE(p.text_or("uuid", "").empty()) << p.name();
    ASSERT_EQ(names_of(result.efi_partitions), std::vector<std::string>{image.partition(1)});

    // The probes of one device, on the same real file systems.
    EXPECT_EQ(detect_filesystem_type(image.partition(1)), "vfat");
    // Asks about a single device without a scan, and has to agree with the fstype that the scan
    // reported above for the same partition.
    EXPECT_EQ(detect_filesystem_type(image.partition(2)), "ext4");
    EXPECT_EQ(detect_filesystem_type(image.partition(3)), "btrfs");
}

}  // namespace
