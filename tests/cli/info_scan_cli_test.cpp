// `grub-repair-cli info` and `scan` as child processes: what reaches
// standard output and standard error, and the exit statuses.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "fake_tools.h"
#include "platform/platform_probes.h"
#include "core/text_util.h"

using namespace grub_repair;
using grub_repair::testing::CliProcess;
using grub_repair::testing::CliResult;
using grub_repair::testing::run_cli;
using grub_repair::testing::FakeTools;
using grub_repair::testing::sh_single_quote;
using nlohmann::json;

using grub_repair::testing::read_file;

namespace {

std::vector<std::string> lines_without_log(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(text)) {
        // Log lines ("[DEBUG] ...") and the blank line that a logged output's
        // own line end leaves.
        if (line.empty() || line[0] == '[') continue;
        lines.push_back(line);
    }
    return lines;
}

// The fakes of a scan: sudo passes through, lsblk prints `lsblk_output`,
// btrfs lists @ and @home for /dev/sda2 (behind a fake read-only mount).
void install_scan_fakes(FakeTools& tools, const std::string& lsblk_output, int lsblk_status = 0) {
    tools.add_passthrough_sudo();
    tools.add_fake_mounts();
    tools.add_printing("lsblk", lsblk_output, lsblk_status);
    tools.add("btrfs", std::string(grub_repair::testing::FAKE_MOUNTED_DEVICE) +
                           "\n[ \"$dev\" = /dev/sda2 ] || exit 1\n"
                           "printf 'ID 256 gen 1 top level 5 path @\\nID 257 gen 2 top level 5 path @home\\n'");
}

const std::string MIXED = TEST_DATA_DIR "/scan/mixed.json";

TEST(ScanJson, OneObjectWithExactlyTheKeysOfEachRecord) {
    FakeTools tools(FakeTools::PathMode::ONLY);
    install_scan_fakes(tools, read_file(MIXED));
    CliResult run = run_cli({"scan", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;

    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << "standard output must be pure JSON:\n" << run.out;
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc.at("disks"), json::parse(R"([{"name":"/dev/sda","size":"476.9G","model":""},
                                               {"name":"/dev/nvme0n1","size":"931.5G","model":""}])"));
    const json& parts = doc.at("partitions");
    ASSERT_EQ(parts.size(), 10u);
    EXPECT_EQ(parts[0], json::parse(R"({"name":"/dev/sda1","fstype":"vfat","size":"512M","mountpoint":null,
        "uuid":"ABCD-1234","partlabel":"EFI System Partition","label":null,
        "parttype":"C12A7328-F81F-11D2-BA4B-00A0C93EC93B","fsver":"","is_subvolume":false})"));
    EXPECT_EQ(parts[1].at("subvolumes"), json::parse(R"(["@", "@home"])"));
    EXPECT_EQ(parts[1].at("is_btrfs"), true);
    // The container, open; its mapping and what is inside name it.
    EXPECT_EQ(parts[2].at("is_luks"), true);
    EXPECT_EQ(parts[2].at("luks_locked"), false);
    EXPECT_EQ(parts[2].at("uuid"), "0b6c9a1e-1111-4f7a-8c55-3e2d1f0a9b8c");
    EXPECT_EQ(parts[3], json::parse(R"({"name":"/dev/mapper/luks-0b6c9a1e","fstype":"LVM2_member","size":"100G",
        "mountpoint":null,"uuid":"pv-uuid","is_luks_open":true,"parent":"","luks_container":"/dev/sda3"})"));
    EXPECT_EQ(parts[4].at("luks_container"), "/dev/sda3");
    EXPECT_EQ(parts[5], json::parse(R"({"name":"/dev/mapper/vg0-secret","fstype":"crypto_LUKS","size":"10G",
        "mountpoint":null,"uuid":"2a2b2c2d-0000-4000-8000-000000000002","partlabel":null,"label":null,
        "parttype":"","is_lvm":true,"dm_name":"vg0-secret","is_luks":true,"luks_locked":true,
        "luks_container":"/dev/sda3"})"));
    EXPECT_FALSE(parts[0].contains("luks_container"));
    EXPECT_TRUE(parts[6].at("fstype").is_null()) << "no file system is null, not \"unknown\"";
    EXPECT_FALSE(parts[6].contains("is_btrfs"));
    EXPECT_EQ(doc.at("efi_partitions"), json::array({parts[0], parts[7]}));

    EXPECT_NE(run.err.find("[INFO] 扫描完成: 发现 2 个磁盘, 10 个分区, 2 个EFI分区\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("[INFO]"), std::string::npos);
}

TEST(ScanTable, AlignedColumnsWithFlagsAndSubvolumes) {
    FakeTools tools(FakeTools::PathMode::ONLY);
    install_scan_fakes(tools, read_file(MIXED));
    CliResult run = run_cli({"scan"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[INFO] 扫描完成: 发现 2 个磁盘, 10 个分区, 2 个EFI分区\n"), std::string::npos)
        << "log lines on standard error, with or without --json";
    EXPECT_EQ(run.out.find("[INFO]"), std::string::npos) << run.out;
    const std::vector<std::string> lines = lines_without_log(run.out);

    auto find_line = [&](const std::string& start) -> std::string {
        for (const auto& l : lines) {
            if (l.rfind(start, 0) == 0) return l;
        }
        return "";
    };
    const std::string header = find_line("  设备  ");
    ASSERT_FALSE(header.empty()) << run.out;
    const std::string secret = find_line("  /dev/mapper/vg0-secret ");
    const std::string sda2 = find_line("  /dev/sda2 ");
    const std::string crypt = find_line("  /dev/mapper/luks-0b6c9a1e ");
    const std::string container = find_line("  /dev/sda3 ");
    ASSERT_FALSE(secret.empty() || sda2.empty() || crypt.empty()) << run.out;
    EXPECT_NE(secret.find(" LVM,LUKS🔒 "), std::string::npos) << "a container nobody opened is locked: " << secret;
    EXPECT_NE(container.find(" LUKS "), std::string::npos) << container;
    EXPECT_EQ(container.find("🔒"), std::string::npos) << "its mapping is open: " << container;
    EXPECT_TRUE(crypt.size() > 10 && crypt.substr(crypt.size() - 10) == " /dev/sda3") << "the container it came from: " << crypt;
    EXPECT_NE(sda2.find(" Btrfs "), std::string::npos) << sda2;
    EXPECT_NE(sda2.find(" @,@home"), std::string::npos) << sda2;
    EXPECT_NE(crypt.find(" LUKS已打开"), std::string::npos) << crypt;

    // The second column starts at the same place in the header and every row
    // of the partition table (the header's CJK text counts two columns a character).
    const size_t device_width = std::string("/dev/mapper/luks-0b6c9a1e").size();
    for (const std::string& row : {secret, sda2, crypt}) {
        EXPECT_EQ(row.find_first_not_of(' ', 2 + device_width), 2 + device_width + 2) << row;
    }
    const std::string partition_header = [&] {
        for (const auto& l : lines) {
            if (l.rfind("  设备", 0) == 0 && l.find("文件系统") != std::string::npos) return l;
        }
        return std::string();
    }();
    // "设备" is 4 columns wide, padded to the device column's 25, then two blanks.
    EXPECT_EQ(partition_header.substr(0, std::string("  设备").size() + 21 + 2), "  设备" + std::string(23, ' '))
        << partition_header;

    const auto efi_heading = std::find(lines.begin(), lines.end(), "EFI 系统分区 (2):");
    ASSERT_NE(efi_heading, lines.end()) << run.out;
    ASSERT_GE(lines.end() - efi_heading, 4);
    EXPECT_EQ(efi_heading[2].rfind("  /dev/sda1 ", 0), 0u);
    EXPECT_EQ(efi_heading[3].rfind("  /dev/nvme0n1p1 ", 0), 0u);
}

struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    std::string lsblk_output;
    int lsblk_status;
    std::string error_text;  // the last line of standard error starts with this
};

std::string last_line(const std::string& text) {
    std::vector<std::string> lines = split_lines(trim(text));
    return lines.empty() ? "" : lines.back();
}

class ScanFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ScanFailure, ErrorTextOnStandardErrorAndExitOne) {
    const FailureCase& c = GetParam();
    FakeTools tools(FakeTools::PathMode::ONLY);
    install_scan_fakes(tools, c.lsblk_output, c.lsblk_status);
    if (c.lsblk_status != 0) tools.add("lsblk", "echo 'lsblk: 无法读取设备列表' >&2\nexit 1");
    CliResult run = run_cli(c.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(last_line(run.err).rfind(c.error_text, 0), 0u) << run.err;
    if (c.args.size() > 1) {
        EXPECT_EQ(run.out, "") << "no JSON after a failed scan";
    }
}

INSTANTIATE_TEST_SUITE_P(
    FakeLsblk, ScanFailure,
    ::testing::Values(
        FailureCase{"LsblkFailsTable", {"scan"}, "", 1, "lsblk: 无法读取设备列表"},
        FailureCase{"LsblkFailsJson", {"scan", "--json"}, "", 1, "lsblk: 无法读取设备列表"},
        FailureCase{"NotJson", {"scan", "--json"}, "NAME FSTYPE\nsda\n", 0, "解析lsblk输出失败: "},
        FailureCase{"BadValue", {"scan"}, R"({"blockdevices":[{"name":"sda","type":"disk","size":[]}]})", 0,
                    "处理分区数据时发生未知错误: "}),
    [](const auto& info) { return info.param.name; });

TEST(CliUsage, HelpOnEveryLevelAndUsageErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string mentioned;  // in standard output (help) or standard error (usage errors)
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "scan"},
        {{"--help"}, 0, "info"},
        {{"scan", "--help"}, 0, "--json"},
        {{"info", "--help"}, 0, "info"},
        {{"scan", "--bogus"}, 2, "未知的选项: --bogus"},
        {{"info", "--json"}, 2, "--json"},
        {{"scan", "extra"}, 2, "多余的参数: extra"},
        {{"frobnicate"}, 2, "未知的子命令: frobnicate"},
        {{"--frobnicate"}, 2, "未知的选项: --frobnicate"},
        {{"frobnicate", "--json"}, 2, "未知的子命令: frobnicate"},
        {{}, 2, "缺少子命令（可用: info、scan、shell、unlock、repair、report、undo、backups、verify）"},
        {{"--help-all"}, 0, "子命令 repair:"},
    };
    FakeTools tools(FakeTools::PathMode::ONLY);  // nothing may run
    for (const Case& c : cases) {
        CliResult run = run_cli(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run.status, c.status) << joined << "\n" << run.out << run.err;
        EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.mentioned), std::string::npos)
            << joined << "\nout: " << run.out << "\nerr: " << run.err;
        if (c.status != 0) {
            // One error line and one hint, nothing on standard output.
            EXPECT_EQ(run.out, "") << joined;
            EXPECT_EQ(split_lines(trim(run.err)).size(), 2u) << joined << "\n" << run.err;
        }
    }
}

TEST(CliUsage, VersionIsOneLineWithTheProgramsNameAndADottedNumber) {
    FakeTools tools(FakeTools::PathMode::ONLY);  // nothing may run
    CliResult run = run_cli({"--version"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex("grub-repair-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST(InfoCommand, ShowsTheProbesAnswersOneItemALineThenTheEfiParameters) {
    const std::vector<std::pair<std::string, std::string>> secure_boot = {
        {"SecureBoot enabled\n", "已启用"},
        {"SecureBoot disabled\n", "已禁用/不支持"},
    };
    for (const auto& [mokutil, shown] : secure_boot) {
        FakeTools tools(FakeTools::PathMode::PREPEND);
        tools.add_printing("mokutil", mokutil);
        CliResult run = run_cli({"info"});
        ASSERT_EQ(run.status, 0) << run.err;
        // The same probes in this process, on the same machine.
        const EfiParameters params = get_grub_efi_parameters();
        const std::vector<std::string> expected = {
            "架构: " + get_cpu_arch(),
            "EFI位数: " + get_efi_word_size() + "位",
            std::string("Live环境: ") + (is_live_environment() ? "是" : "否"),
            "Secure Boot: " + shown,
            std::string("启动模式: ") + (is_efi_booted() ? "UEFI" : "BIOS"),
            "EFI 目标: " + params.target,
            "GRUB 文件: " + params.grub_file,
            "启动文件: " + params.boot_file,
        };
        EXPECT_EQ(split_lines(trim(run.out)), expected) << "the answer alone on standard output:\n" << run.out;
        EXPECT_NE(run.err.find("[INFO] 执行命令: mokutil --sb-state\n"), std::string::npos) << run.err;
        EXPECT_EQ(tools.calls_of("mokutil"), "--sb-state\n");
    }
}

// Ctrl-C while the scan lists the subvolumes of a Btrfs partition on its
// temporary read-only mount: the scan finishes, takes the mount down and
// removes the directory, then the program ends as interrupted.
TEST(ScanInterrupt, TemporaryMountIsTakenDownBeforeTheProgramEnds) {
    FakeTools tools(FakeTools::PathMode::ONLY);
    install_scan_fakes(tools, read_file(MIXED));
    const std::string listing = tools.dir() + "/../listing-started";
    // The listing takes a second; it tells the test when it has begun.
    tools.add("btrfs", std::string(grub_repair::testing::FAKE_MOUNTED_DEVICE) +
                           "\n[ \"$dev\" = /dev/sda2 ] || exit 1\n: > " + sh_single_quote(listing) +
                           "\n/bin/sleep 1\nprintf 'ID 256 gen 1 top level 5 path @\\n'");
    CliProcess cli({"scan", "--json"});
    for (int i = 0; i < 1500 && ::access(listing.c_str(), F_OK) != 0; ++i) ::usleep(20 * 1000);
    const bool started = ::access(listing.c_str(), F_OK) == 0;
    cli.signal(SIGINT);
    const CliResult run = cli.finish();
    ASSERT_TRUE(started) << run.err;

    const std::string mount_call = split_lines(tools.calls_of("mount")).at(0);
    const std::string dir = mount_call.substr(mount_call.rfind(' ') + 1);
    ASSERT_EQ(dir.rfind("/tmp/grub_repair_look_", 0), 0u) << mount_call;
    const bool dir_left = ::access(dir.c_str(), F_OK) == 0;
    if (dir_left) std::filesystem::remove_all(dir);  // a plain directory: the mount was a stand-in
    EXPECT_FALSE(dir_left) << dir << " was left behind";
    EXPECT_EQ(tools.calls_of("umount"), dir + "\n");
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("[WARN] 收到信号 SIGINT，扫描结束并清理临时挂载后退出\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "an interrupted scan prints no result";
}

}  // namespace
