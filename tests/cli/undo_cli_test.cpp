// `grub-repair-cli undo` and `backups` on real loop-device images holding
// the chroot fixture: a repair whose grub-install writes boot code, an
// embedding area and GRUB's files, then an undo that must leave every file
// of the target and the disk's first MiB (and the BIOS boot partition)
// exactly as they were; a second undo finds nothing; an undo after the
// partition table changed refuses and changes nothing; a target too full
// for the backup is refused before any write.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootloader/backup_manifest.h"
#include "chroot_fixture.h"
#include "cli_process.h"
#include "loop_image.h"
#include "tree_digest.h"

namespace {

namespace fs = std::filesystem;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::CliOptions;
using grub_repair::testing::CliResult;
using grub_repair::testing::LoopImage;
using grub_repair::testing::PartitionTable;

// Standard output and error together, as a user reads them in a terminal.
CliResult run_cli(const std::vector<std::string>& args) {
    CliOptions options;
    options.outputs_together = true;
    return grub_repair::testing::run_cli(args, options);
}

void write_bytes(const std::string& device, long long offset, const std::string& bytes) {
    std::fstream out(device, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + device);
}

// Closing a whole disk opened for writing makes udev re-read its partition
// table, which drops the partitions of a loop device that the kernel does
// not scan itself: add them again.
void settle(const LoopImage& image) {
    grub_repair::testing::run_quiet({"udevadm", "settle", "--timeout=30"});
    for (int i = 0; i < 100 && !fs::exists(image.partition(1)); ++i) {
        if (i % 10 == 0) grub_repair::testing::run_quiet({"partx", "-a", image.device()});
        ::usleep(100000);
    }
}

long long partition_start_bytes(const std::string& partition) {
    std::ifstream in("/sys/class/block/" + fs::path(partition).filename().string() + "/start");
    long long sectors = -1;
    in >> sectors;
    if (sectors < 0) throw std::runtime_error("no start of " + partition);
    return sectors * 512;
}

// grub-install as far as an undo cares: boot code into the disk's first
// sector, the core image into the embedding area, modules into /boot/grub.
const char* GRUB_INSTALL =
    "case \"$1\" in --version) echo 'grub-install (GRUB) 2.06'; exit 0;; esac\n"
    "for disk; do :; done\n"
    "mkdir -p /boot/grub/i386-pc\n"
    "echo core > /boot/grub/i386-pc/core.img\n"
    "printf 'new module' > /boot/grub/i386-pc/normal.mod\n"
    "printf 'GRUB boot code' | dd of=\"$disk\" bs=1 conv=notrunc 2>/dev/null || exit 1\n"
    "printf 'GRUB core image' | dd of=\"$disk\" bs=1 seek=\"$(cat /.fixture/embed-offset)\" conv=notrunc "
    "2>/dev/null || exit 1\n";

// The backup sets, and the stand-ins' own record of their calls (the test's
// bookkeeping, not a file of the system).
const std::vector<std::string> SKIPPED = {grub_repair::BACKUP_BASE, "/.fixture/calls"};
constexpr long long MIB = 1 << 20;

// A disk holding the fixture's Debian-like root as partition 1: GPT with a
// BIOS boot partition as 2, or MBR with the usual gap before partition 1.
// Its boot code and embedding area hold an older loader's bytes.
class UndoImage {
public:
    explicit UndoImage(PartitionTable table)
        : table_(table),
          image(96, table,
                table == PartitionTable::gpt
                    ? std::vector<grub_repair::testing::PartitionSpec>{{64}, {1, grub_repair::testing::GPT_BIOS_BOOT}, {0}}
                    : std::vector<grub_repair::testing::PartitionSpec>{{64, grub_repair::testing::MBR_LINUX},
                                                                       {0, grub_repair::testing::MBR_LINUX}}) {
        embed_offset = table == PartitionTable::gpt ? partition_start_bytes(image.partition(2)) : 512;
        target.set_os_release("ID=debian\nNAME=\"Debian GNU/Linux\"\n");
        target.lay_out_repairable_debian();
        target.add_stand_in("grub-install", 0, "", "", GRUB_INSTALL);
        target.write_file("/.fixture/embed-offset", std::to_string(embed_offset) + "\n");
        target.write_file("/boot/grub/grub.cfg", "menuentry \"older\" {\n}\n");
        target.write_file("/boot/grub/i386-pc/normal.mod", "old module");
        target.write_file("/etc/default/grub", "GRUB_TIMEOUT=5\n");
        target.mkdir("/var/backups");
        image.format_ext4(1);
        image.fill(1, target.root());
        write_bytes(image.device(), 0, "OLD LOADER CODE");
        write_bytes(image.device(), embed_offset, "OLD CORE IMAGE");
        settle(image);
    }

    // Every file of the root, the disk's first MiB and the BIOS boot partition.
    struct State {
        grub_repair::testing::TreeDigest files;
        std::string first_mib, embedding;
    };
    State state() {
        settle(image);
        std::string mnt = image.mount(1);
        State s;
        s.files = grub_repair::testing::tree_digest(mnt, SKIPPED);
        image.unmount(mnt);
        s.first_mib = grub_repair::testing::bytes_digest(image.device(), 0, MIB);
        s.embedding = grub_repair::testing::bytes_digest(image.device(), embed_offset, MIB / 2);
        return s;
    }
    void expect_same(const State& before, const State& now) {
        EXPECT_EQ(grub_repair::testing::tree_differences(before.files, now.files), std::vector<std::string>{});
        EXPECT_EQ(before.first_mib, now.first_mib) << "the disk's first MiB";
        EXPECT_EQ(before.embedding, now.embedding) << "the embedding area";
    }
    std::vector<std::string> devices() const { return {"--root", image.partition(1), "--disk", image.device()}; }
    std::vector<std::string> with(std::string command, std::vector<std::string> extra = {}) const {
        std::vector<std::string> words = {std::move(command)};
        for (const auto& w : devices()) words.push_back(w);
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    }

    PartitionTable table_;
    ChrootFixture target;
    LoopImage image;
    long long embed_offset = 0;
};

std::string skip_reason() {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) return why;
    return grub_repair::testing::chroot_unavailable_reason();
}

TEST(UndoCliImage, RepairThenUndoLeavesEveryByteAsBefore) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    for (PartitionTable table : {PartitionTable::gpt, PartitionTable::mbr}) {
        SCOPED_TRACE(table == PartitionTable::gpt ? "GPT with a BIOS boot partition" : "MBR");
        UndoImage t(table);
        const auto before = t.state();

        CliResult repair = run_cli(t.with("repair", {"--bios", "--yes"}));
        ASSERT_EQ(repair.status, 0) << repair.out;
        EXPECT_NE(repair.out.find("修复前的备份: /var/backups/grub-repair/"), std::string::npos) << repair.out;
        const std::string undo_line = "撤销本次修复: grub-repair-cli undo --root " + t.image.partition(1) +
                                      " --disk " + t.image.device() + "\n";
        // The closing text's last line, followed only by the kept log's name.
        EXPECT_NE(repair.out.find(undo_line + "日志文件: "), std::string::npos) << repair.out.substr(repair.out.size() - 600);
        const auto repaired = t.state();
        EXPECT_NE(before.first_mib, repaired.first_mib) << "grub-install wrote no boot code";
        EXPECT_NE(before.embedding, repaired.embedding);
        EXPECT_NE(grub_repair::testing::tree_differences(before.files, repaired.files), std::vector<std::string>{});

        // Asked without a terminal: nobody to answer (7), as for repair.
        CliResult unasked = run_cli(t.with("undo"));
        EXPECT_EQ(unasked.status, 7) << unasked.out;
        EXPECT_NE(unasked.out.find("标准输入不是终端，无法确认；如要继续请加 --yes"), std::string::npos) << unasked.out;
        // The dry listing names the disk areas and the files, and changes nothing.
        CliResult listed = run_cli(t.with("undo", {"--list"}));
        EXPECT_EQ(listed.status, 0) << listed.out;
        for (const std::string& line :
             {"写回 " + t.image.device() + " 的引导代码（440 字节）", std::string("恢复 /boot/grub/grub.cfg"),
              std::string("恢复 /boot/grub/i386-pc/normal.mod"), std::string("删除 /boot/grub/i386-pc/core.img")})
            EXPECT_NE(listed.out.find(line), std::string::npos) << line << "\n" << listed.out;
        t.expect_same(repaired, t.state());

        CliResult undo = run_cli(t.with("undo", {"--yes"}));
        ASSERT_EQ(undo.status, 0) << undo.out;
        EXPECT_NE(undo.out.find("✓ 撤销完成"), std::string::npos) << undo.out;
        t.expect_same(before, t.state());

        CliResult again = run_cli(t.with("undo", {"--yes"}));
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_NE(again.out.find("没有可撤销的修复"), std::string::npos) << again.out;
        t.expect_same(before, t.state());

        CliResult sets = run_cli({"backups", "--root", t.image.partition(1)});
        EXPECT_EQ(sets.status, 0) << sets.out;
        EXPECT_NE(sets.out.find("结果: repaired  已于 "), std::string::npos) << sets.out;
    }
}

TEST(UndoCliImage, ChangedPartitionTableRefusesAndChangesNothing) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    UndoImage t(PartitionTable::gpt);
    CliResult repair = run_cli(t.with("repair", {"--bios", "--yes"}));
    ASSERT_EQ(repair.status, 0) << repair.out;
    std::string output;
    ASSERT_EQ(grub_repair::testing::run_quiet({"sfdisk", "--part-label", t.image.device(), "3", "moved", "--no-reread"},
                                              &output),
              0)
        << output;
    settle(t.image);
    const auto changed = t.state();
    CliResult undo = run_cli(t.with("undo", {"--yes"}));
    EXPECT_EQ(undo.status, 2) << undo.out;
    EXPECT_NE(undo.out.find("的分区布局与备份时不同，拒绝写回引导代码"), std::string::npos) << undo.out;
    t.expect_same(changed, t.state());
    // Without the disk the undo cannot put the boot code back: refused too.
    CliResult no_disk = run_cli({"undo", "--root", t.image.partition(1), "--yes"});
    EXPECT_EQ(no_disk.status, 2) << no_disk.out;
    EXPECT_NE(no_disk.out.find("请指定该磁盘 (--disk)"), std::string::npos) << no_disk.out;
    t.expect_same(changed, t.state());
}

// No room for the backup: the repair stops before its first write and says
// why; grub-install never ran.
TEST(UndoCliImage, FullTargetRefusesTheRepairBeforeAnyWrite) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    UndoImage t(PartitionTable::mbr);
    {
        std::string mnt = t.image.mount(1);
        // One large file until the first short write, then small files
        // (each needs a block of its own) until none fits any more.
        const std::string chunk(MIB, 'x');
        int fd = ::open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
        }
        ::fsync(fd);
        ::close(fd);
        for (int i = 0; i < 100000; ++i) {
            fd = ::open((mnt + "/fill-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) break;
            const bool written = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
            ::close(fd);
            if (!written) break;
        }
        t.image.unmount(mnt);
    }
    const auto before = t.state();
    CliResult repair = run_cli(t.with("repair", {"--bios", "--yes"}));
    EXPECT_EQ(repair.status, 1) << repair.out;
    EXPECT_NE(repair.out.find("备份失败，未做任何修改: "), std::string::npos) << repair.out;
    EXPECT_EQ(repair.out.find("grub-install --target=i386-pc"), std::string::npos) << repair.out;
    t.expect_same(before, t.state());
}

}  // namespace
