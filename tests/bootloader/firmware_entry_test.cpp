// The firmware boot entry written on the live system after a UEFI
// installation, against a stand-in efibootmgr that answers from a listing
// and records its argument vectors, and a machine root that says whether the
// live system was started by UEFI, where its EFI variables are mounted and
// which disk the ESP partition belongs to.
#include "bootloader/firmware_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>

#include "fake_tools.h"
#include "log_capture.h"
#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::FakeTools;
using grub_repair::testing::LogCapture;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

const EfiParameters X64{"x86_64-efi", "grubx64.efi", "bootx64.efi"};
const std::string ESP_GUID = "0f6ab9a3-3c49-4f1b-9a43-3f4b8f2d6e11";
const std::string OTHER_GUID = "7c1d5e2a-9b0f-4a5e-8d3c-2b6f1e0a9c44";
const std::string EFIVARS_RW = "efivarfs /sys/firmware/efi/efivars efivarfs rw,nosuid,nodev,noexec,relatime 0 0\n";

std::string hd(const std::string& guid, const std::string& file) {
    return "HD(1,GPT," + guid + ",0x800,0x32000)/File(" + file + ")";
}

// efibootmgr: every call appends its words to the calls file; -v prints the
// listing, -c the listing after the creation; a file named <option>-fails
// beside the listing makes that option fail.
const char* EFIBOOTMGR = R"(printf '%s\n' "$*" >> "$CALLS"
case "$1" in
  -v) [ -f "$DATA/v-fails" ] && { echo 'EFI variables are not supported on this system.' >&2; exit 2; }
      cat "$DATA/listing" ;;
  -c) [ -f "$DATA/c-fails" ] && { echo 'Could not prepare Boot variable: No space left on device' >&2; exit 5; }
      cat "$DATA/created" ;;
  -o) [ -f "$DATA/o-fails" ] && { echo 'Could not set BootOrder' >&2; exit 1; } ;;
  -b) [ -f "$DATA/b-fails" ] && { echo 'Could not delete variable' >&2; exit 1; } ;;
esac
exit 0
)";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The live machine and the mounted target: /dev/vdb1, partition 1 of
// /dev/vdb, mounted at <target>/boot/efi.
class FirmwareEntryTest : public ::testing::Test {
public:  // the tables' arrange functions reach in
    void SetUp() override {
        machine.mkdir("sys/firmware/efi/efivars");
        machine.write("proc/mounts", "sysfs /sys sysfs rw 0 0\n" + EFIVARS_RW);
        machine.write("sys/devices/pci0000:00/0000:00:04.0/virtio2/block/vdb/vdb1/partition", "1\n");
        machine.mkdir("sys/class/block");
        fs::create_symlink("../../devices/pci0000:00/0000:00:04.0/virtio2/block/vdb/vdb1",
                           machine.path() + "/sys/class/block/vdb1");
        set_system_root(machine.path());
        const std::string data = fs::path(tools.write_data("listing", "")).parent_path();
        tools.add("efibootmgr", replace_all(replace_all(EFIBOOTMGR, "$CALLS", tools.calls_file("efibootmgr")),
                                            "$DATA", data));
        tools.add("blkid", "echo " + ESP_GUID);
        target.mkdir("boot/efi/EFI");
    }
    void TearDown() override { set_system_root("/"); }

    void listing(const std::string& text) { tools.write_data("listing", text); }
    void created(const std::string& text) { tools.write_data("created", text); }
    void fails(const std::string& option) { tools.write_data(option + "-fails", ""); }
    Lines calls() const {
        Lines lines;
        std::string all = tools.calls_of("efibootmgr"), line;
        for (char c : all) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
    std::string esp_ = "/dev/vdb1";
    std::optional<FirmwareEntry> write() { return write(esp_); }
    std::optional<FirmwareEntry> write(const std::string& esp) {
        MountLayout layout{"/dev/vdb2", std::nullopt, std::nullopt, std::nullopt};
        if (!esp.empty()) layout.esp_device = esp;
        return write_firmware_boot_entry(Target(target.path(), layout), X64, "GRUB");
    }

    TempDir machine{"grub-repair-machine"};
    TempDir target{"grub-repair-target"};
    FakeTools tools;
    LogCapture log;
};

// ---- entries written -------------------------------------------------------

struct EntryCase {
    const char* name;
    std::vector<std::string> esp_files;  // below EFI/
    std::string listing;                 // what efibootmgr -v shows before
    std::string created;                 // what efibootmgr -c shows after
    Lines calls;                         // efibootmgr argument vectors, in order
    std::string number;                  // of the entry written
    std::string loader;
    Lines removed;                       // lines logged as removed
    std::string esp_partuuid = ESP_GUID; // what blkid says of the ESP
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class FirmwareEntryWritten : public FirmwareEntryTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(FirmwareEntryWritten, ArgumentVectorsOrderAndLog) {
    const EntryCase& c = GetParam();
    for (const auto& file : c.esp_files) target.write("boot/efi/EFI/" + file, "image");
    tools.add("blkid", "echo " + c.esp_partuuid);
    listing(c.listing);
    created(c.created);

    auto entry = write();
    ASSERT_TRUE(entry.has_value()) << log.dump();
    EXPECT_EQ(entry->number, c.number);
    EXPECT_EQ(entry->label, "GRUB");
    EXPECT_EQ(entry->loader_path, c.loader);
    EXPECT_EQ(calls(), c.calls) << log.dump();
    EXPECT_TRUE(log.contains("EFI 分区 /dev/vdb1: 磁盘 /dev/vdb，分区号 1", LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("✓ 固件启动项已写入: Boot" + c.number + " GRUB -> " + c.loader, LogLevel::SUCCESS))
        << log.dump();
    Lines removed;
    for (const auto& m : log.messages(LogLevel::INFO)) {
        const std::string prefix = "删除失效启动项（文件已不存在），原内容: ";
        if (m.rfind(prefix, 0) == 0) removed.push_back(m.substr(prefix.size()));
    }
    EXPECT_EQ(removed, c.removed);
    EXPECT_TRUE(log.messages(LogLevel::WARNING).empty()) << log.dump();
}

const std::string FIRMWARE_ENTRIES =
    "Boot0000* UiApp\tFvVol(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/FvFile(462caa21-7614-4503-836e-8ab6f4662331)\n"
    "Boot0001* UEFI QEMU HARDDISK \tPciRoot(0x0)/Pci(0x4,0x0)N.....YM....R,Y.\n";
const std::string STALE_LINE = "Boot0003* GRUB\t" + hd(ESP_GUID, "\\EFI\\GRUB\\old.efi");
const std::string OTHER_DISK_LINE = "Boot0004* GRUB\t" + hd(OTHER_GUID, "\\EFI\\GRUB\\gone.efi");
const std::string OTHER_LABEL_LINE = "Boot0005* debian\t" + hd(ESP_GUID, "\\EFI\\debian\\gone.efi");
// The ESP as partition 1 of an MBR disk with signature 0x1234abcd.
const std::string MBR_ESP = "1234abcd-01";
std::string mbr_hd(const std::string& file) { return "HD(1,MBR,0x1234abcd,0x800,0x32000)/" + file; }

INSTANTIATE_TEST_SUITE_P(
    Listings, FirmwareEntryWritten,
    ::testing::Values(
        EntryCase{"NewEntryGoesFirst",
                  {"GRUB/grubx64.efi"},
                  "BootCurrent: 0001\nTimeout: 0 seconds\nBootOrder: 0001,0000\n" + FIRMWARE_ENTRIES,
                  "BootCurrent: 0001\nBootOrder: 0002,0001,0000\nBoot0000* UiApp\nBoot0001* UEFI QEMU HARDDISK \n"
                  "Boot0002* GRUB\n",
                  {"-v", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi", "-o 0002,0001,0000"},
                  "0002",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {}},
        EntryCase{"ShimIsTheLoaderWhenPresent",
                  {"GRUB/grubx64.efi", "GRUB/shimx64.efi", "GRUB/mmx64.efi"},
                  "BootOrder: 0000\n" + FIRMWARE_ENTRIES,
                  "BootOrder: 0007,0000\n" + FIRMWARE_ENTRIES + "Boot0007* GRUB\n",
                  {"-v", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\shimx64.efi", "-o 0007,0000"},
                  "0007",
                  "\\EFI\\GRUB\\shimx64.efi",
                  {}},
        // Only the entry of this name on this ESP whose file is gone goes;
        // another disk's entry and another name stay, in their order.
        EntryCase{"StaleEntryOfThisEspIsRemoved",
                  {"GRUB/grubx64.efi"},
                  "BootOrder: 0003,0004,0005,0000\n" + FIRMWARE_ENTRIES + STALE_LINE + "\n" + OTHER_DISK_LINE + "\n" +
                      OTHER_LABEL_LINE + "\n",
                  "BootOrder: 0006,0004,0005,0000\nBoot0004* GRUB\nBoot0005* debian\nBoot0006* GRUB\n",
                  {"-v", "-b 0003 -B", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi",
                   "-o 0006,0004,0005,0000"},
                  "0006",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {STALE_LINE}},
        // An entry that already starts this loader is kept and put first
        // (FAT ignores letter case, so the path compares without it).
        EntryCase{"CurrentEntryIsReused",
                  {"GRUB/grubx64.efi"},
                  "BootOrder: 0000,0001,0009\n" + FIRMWARE_ENTRIES + "Boot0009* GRUB\t" +
                      hd(ESP_GUID, "\\efi\\grub\\GRUBX64.EFI") + "\n",
                  "",
                  {"-v", "-o 0009,0000,0001"},
                  "0009",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {}},
        EntryCase{"InactiveCurrentEntryIsActivated",
                  {"GRUB/grubx64.efi"},
                  "BootOrder: 0000\n" + FIRMWARE_ENTRIES + "Boot0009  GRUB\t" +
                      hd(ESP_GUID, "\\EFI\\GRUB\\grubx64.efi") + "\n",
                  "",
                  {"-v", "-b 0009 -a", "-o 0009,0000"},
                  "0009",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {}},
        // On an MBR disk the entry is known by the disk's signature and the
        // partition's number: the repair reuses it instead of adding another.
        EntryCase{"MbrEntryIsReused",
                  {"GRUB/grubx64.efi"},
                  "BootOrder: 0000,0009\n" + FIRMWARE_ENTRIES + "Boot0009* GRUB\t" +
                      mbr_hd("\\EFI\\GRUB\\grubx64.efi") + "\n",
                  "",
                  {"-v", "-o 0009,0000"},
                  "0009",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {},
                  MBR_ESP},
        EntryCase{"StaleMbrEntryIsRemoved",
                  {"GRUB/grubx64.efi"},
                  "BootOrder: 0003,0000\n" + FIRMWARE_ENTRIES + "Boot0003* GRUB\t" +
                      mbr_hd("File(\\EFI\\GRUB\\old.efi)") + "\n",
                  "BootOrder: 0006,0000\nBoot0006* GRUB\n",
                  {"-v", "-b 0003 -B", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi", "-o 0006,0000"},
                  "0006",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {"Boot0003* GRUB\t" + mbr_hd("File(\\EFI\\GRUB\\old.efi)")},
                  MBR_ESP},
        // efibootmgr 18 prints optional data straight after the path: the
        // entry still starts our loader, is neither stale nor doubled.
        EntryCase{"OptionalDataIsNotPartOfThePath",
                  {"GRUB/grubx64.efi"},
                  "BootOrder: 0000,0009\n" + FIRMWARE_ENTRIES + "Boot0009* GRUB\tHD(1,GPT," + ESP_GUID +
                      ",0x800,0x32000)/\\EFI\\GRUB\\grubx64.efi0000424f\n",
                  "",
                  {"-v", "-o 0009,0000"},
                  "0009",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {}},
        EntryCase{"NoBootOrderYet",
                  {"GRUB/grubx64.efi"},
                  "",
                  "BootOrder: 0000\nBoot0000* GRUB\n",
                  {"-v", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi", "-o 0000"},
                  "0000",
                  "\\EFI\\GRUB\\grubx64.efi",
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FirmwareEntryTest, OldBootOrderIsLoggedExactly) {
    target.write("boot/efi/EFI/GRUB/grubx64.efi", "image");
    listing("BootOrder: 0003,0001,000A\n" + FIRMWARE_ENTRIES);
    created("Boot000B* GRUB\n");
    ASSERT_TRUE(write().has_value()) << log.dump();
    EXPECT_TRUE(log.contains("原 BootOrder: 0003,0001,000A", LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("新 BootOrder: 000B,0003,0001,000A", LogLevel::INFO)) << log.dump();
}

// ---- nothing written: a warning, never more --------------------------------

struct SkipCase {
    const char* name;
    std::function<void(FirmwareEntryTest&)> arrange;
    std::string warning_prefix;
    Lines calls;  // efibootmgr calls made before giving up
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class FirmwareEntrySkipped : public FirmwareEntryTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(FirmwareEntrySkipped, WarnsAndWritesNothingMore) {
    const SkipCase& c = GetParam();
    target.write("boot/efi/EFI/GRUB/grubx64.efi", "image");
    listing("BootOrder: 0001,0000\n" + FIRMWARE_ENTRIES);
    created("BootOrder: 0002,0001,0000\nBoot0002* GRUB\n");
    c.arrange(*this);
    auto entry = write();
    EXPECT_FALSE(entry.has_value());
    EXPECT_EQ(calls(), c.calls) << log.dump();
    // Only the runner's report of a failed efibootmgr is an error line.
    for (const auto& m : log.messages(LogLevel::ERROR)) {
        bool runner = false;
        for (const char* p : {"✗ 命令失败: ", "返回码: ", "stdout: ", "stderr: "}) runner |= m.rfind(p, 0) == 0;
        EXPECT_TRUE(runner) << m;
    }
    bool warned = false;
    for (const auto& m : log.messages(LogLevel::WARNING)) warned |= m.rfind(c.warning_prefix, 0) == 0;
    EXPECT_TRUE(warned) << log.dump();
    for (const auto& m : log.messages(LogLevel::SUCCESS)) EXPECT_EQ(m.find("固件启动项已写入"), std::string::npos);
}

using S = FirmwareEntryTest;
INSTANTIATE_TEST_SUITE_P(
    Conditions, FirmwareEntrySkipped,
    ::testing::Values(
        SkipCase{"LiveSystemNotStartedByUefi", [](S& t) { fs::remove_all(t.machine.path() + "/sys/firmware"); },
                 "当前系统不是以 UEFI 启动", {}},
        SkipCase{"EfiVariablesReadOnly",
                 [](S& t) {
                     t.machine.write("proc/mounts",
                                           "efivarfs /sys/firmware/efi/efivars efivarfs ro,nosuid,nodev 0 0\n");
                 },
                 "EFI 变量不可写", {}},
        SkipCase{"EfiVariablesNotMounted", [](S& t) { t.machine.write("proc/mounts", "sysfs /sys sysfs rw 0 0\n"); },
                 "EFI 变量不可写", {}},
        SkipCase{"NoEspMounted", [](S& t) { t.esp_ = ""; }, "未挂载 EFI 分区", {}},
        SkipCase{"NoLoaderInTheEntryDirectory", [](S& t) { fs::remove_all(t.target.path() + "/boot/efi/EFI/GRUB"); },
                 "EFI/GRUB 中没有引导程序", {}},
        SkipCase{"EspIsNoPartition", [](S& t) { t.esp_ = "/dev/md0"; }, "无法确定 EFI 分区所在的磁盘和分区号", {}},
        SkipCase{"ListingFails", [](S& t) { t.fails("v"); },
                 "读取固件启动项失败: EFI variables are not supported on this system.", {"-v"}},
        SkipCase{"CreationFails", [](S& t) { t.fails("c"); },
                 "创建固件启动项失败: Could not prepare Boot variable: No space left on device",
                 {"-v", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi"}},
        SkipCase{"OrderFails", [](S& t) { t.fails("o"); }, "设置启动顺序失败: Could not set BootOrder",
                 {"-v", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi", "-o 0002,0001,0000"}}),
    [](const auto& info) { return info.param.name; });

// A stale entry that cannot be deleted stays in the order it had; the new
// entry is still written and put first.
TEST_F(FirmwareEntryTest, FailedRemovalIsAWarningAndKeepsTheEntryInTheOrder) {
    target.write("boot/efi/EFI/GRUB/grubx64.efi", "image");
    listing("BootOrder: 0003,0000\n" + FIRMWARE_ENTRIES + STALE_LINE + "\n");
    created("Boot0006* GRUB\n");
    fails("b");
    auto entry = write();
    ASSERT_TRUE(entry.has_value()) << log.dump();
    EXPECT_EQ(calls(), (Lines{"-v", "-b 0003 -B", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi",
                              "-o 0006,0003,0000"}));
    EXPECT_TRUE(log.contains("删除启动项 Boot0003 失败: Could not delete variable\n", LogLevel::WARNING)) << log.dump();
}

// Without the ESP's partition GUID no entry can be told to be on this ESP:
// none is removed or reused, a new one is made.
TEST_F(FirmwareEntryTest, UnknownPartitionGuidRemovesNothing) {
    tools.add("blkid", "exit 2");
    target.write("boot/efi/EFI/GRUB/grubx64.efi", "image");
    listing("BootOrder: 0003\n" + STALE_LINE + "\n");
    created("Boot0004* GRUB\n");
    ASSERT_TRUE(write().has_value()) << log.dump();
    EXPECT_EQ(calls(), (Lines{"-v", "-c -d /dev/vdb -p 1 -L GRUB -l \\EFI\\GRUB\\grubx64.efi", "-o 0004,0003"}));
}

// ---- the listing -----------------------------------------------------------

TEST(BootListing, ReadsBothEfibootmgrFormats) {
    const std::string text =
        "BootCurrent: 0001\n"
        "Timeout: 3 seconds\n"
        "BootOrder: 0004,0001\n"
        // efibootmgr 17: a tab, the path with File(...), optional data after it
        "Boot0001* debian\tHD(1,GPT," + ESP_GUID + ",0x800,0x100000)/File(\\EFI\\debian\\shimx64.efi)RC\n"
        // efibootmgr 18: two blanks, the file path straight after the HD node
        "Boot0004  Linux Boot  HD(2,GPT,7C1D5E2A-9B0F-4A5E-8D3C-2B6F1E0A9C44,0x800,0x32000)/\\EFI\\Linux\\grubx64.efi\n"
        "Boot0000* UiApp\tFvVol(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/FvFile(462caa21-7614-4503-836e-8ab6f4662331)\n";
    BootListing listing = parse_boot_listing(text);
    EXPECT_EQ(listing.boot_order, std::optional<std::string>("0004,0001"));
    ASSERT_EQ(listing.entries.size(), 3u);
    const auto& v17 = listing.entries[0];
    EXPECT_EQ(v17.number, "0001");
    EXPECT_TRUE(v17.active);
    EXPECT_EQ(v17.label, "debian");
    EXPECT_EQ(v17.partition_guid, ESP_GUID);
    EXPECT_EQ(v17.file_path, "\\EFI\\debian\\shimx64.efi");
    const auto& v18 = listing.entries[1];
    EXPECT_EQ(v18.number, "0004");
    EXPECT_FALSE(v18.active);
    EXPECT_EQ(v18.label, "Linux Boot");
    EXPECT_EQ(v18.partition_guid, OTHER_GUID);
    EXPECT_EQ(v18.file_path, "\\EFI\\Linux\\grubx64.efi");
    EXPECT_EQ(listing.entries[2].label, "UiApp");
    EXPECT_EQ(listing.entries[2].partition_guid, "");
    EXPECT_EQ(listing.entries[2].file_path, "");
    EXPECT_FALSE(parse_boot_listing("Boot0000* UiApp\n").boot_order.has_value());
}

// Other systems' entries (Windows Boot Manager, another distribution, the
// entries of other disks) keep their numbers and their relative order;
// ours goes first.
TEST(BootOrder, OursFirstOthersKeepTheirOrder) {
    const std::optional<std::string> NONE;
    const struct {
        const char* name;
        std::string ours;
        std::optional<std::string> old_order;
        Lines removed;
        Lines order;
    } rows[] = {
        {"new entry before Windows and a USB disk", "0003", "0000,0001,0002", {}, {"0003", "0000", "0001", "0002"}},
        {"ours was in the middle", "0002", "0000,0002,0001", {}, {"0002", "0000", "0001"}},
        {"ours was last behind another distribution", "0005", "0004,0000,0005", {}, {"0005", "0004", "0000"}},
        {"already first: unchanged", "0001", "0001,0000", {}, {"0001", "0000"}},
        {"stale entries of ours leave the order, the others stay in theirs", "0007", "0006,0003,0000,0004",
         {"0006", "0004"}, {"0007", "0003", "0000"}},
        {"no BootOrder before", "0000", NONE, {}, {"0000"}},
        {"empty BootOrder", "0000", "", {}, {"0000"}},
        {"lower-case hex and blanks as listed", "000a", "000b, 000c", {}, {"000A", "000B", "000C"}},
        {"a doubled number is kept once, at its first place", "0009", "0001,0002,0001,0009", {}, {"0009", "0001", "0002"}},
        {"a removed number in another case", "0001", "000A,0000", {"000a"}, {"0001", "0000"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(boot_order_with_first(r.ours, r.old_order, r.removed), r.order);
    }
}

}  // namespace
