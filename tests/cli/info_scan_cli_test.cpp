// `grub-repair-cli info` and `scan` as child processes: what reaches
// standard output and standard error, and the exit statuses.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "fake_tools.h"
#include "loop_image.h"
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

// The kernel's count of a device's bytes on this machine (null when it has
// no such device): what scan --json must give beside lsblk's text.
json kernel_bytes(const std::string& device) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    if (ec) return nullptr;
    std::ifstream size("/sys/class/block/" + real.filename().string() + "/size");
    std::uint64_t sectors = 0;
    if (!(size >> sectors)) return nullptr;
    return sectors * 512;
}

// Checks and removes each record's "size_bytes", leaving lsblk's own keys.
void take_size_bytes(json& records) {
    for (json& record : records) {
        ASSERT_TRUE(record.contains("size_bytes")) << record.dump();
        EXPECT_EQ(record["size_bytes"], kernel_bytes(record.at("name").get<std::string>())) << record.dump();
        record.erase("size_bytes");
    }
}

TEST(ScanJson, OneObjectWithExactlyTheKeysOfEachRecord) {
    FakeTools tools(FakeTools::PathMode::ONLY);
    install_scan_fakes(tools, read_file(MIXED));
    CliResult run = run_cli({"scan", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;

    json doc;
    ASSERT_NO_THROW(doc = json::parse(run.out)) << "standard output must be pure JSON:\n" << run.out;
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.size(), 3u);
    for (const char* list : {"disks", "partitions", "efi_partitions"}) take_size_bytes(doc[list]);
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

// The byte count is the kernel's, not lsblk's rounded text: a real 65 MiB
// device gives 68157440 whatever lsblk prints; a device that is not there
// gives null.
TEST(ScanJson, SizeBytesAreTheKernelsCount) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    grub_repair::testing::LoopImage image(65, grub_repair::testing::PartitionTable::gpt, {{0, grub_repair::testing::GPT_LINUX}});
    FakeTools tools(FakeTools::PathMode::ONLY);
    install_scan_fakes(tools, R"({"blockdevices": [
        {"name":"x", "path":")" + image.device() + R"(", "size":"65M", "type":"disk", "children": [
            {"name":"xp1", "path":")" + image.partition(1) + R"(", "fstype":null, "size":"64M", "type":"part"}]},
        {"name":"sdzz", "path":"/dev/sdzz-not-here", "size":"1G", "type":"disk"}]})");
    CliResult run = run_cli({"scan", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = json::parse(run.out);
    ASSERT_EQ(doc.at("disks").size(), 2u) << run.out;
    EXPECT_EQ(doc["disks"][0].at("size"), "65M");
    EXPECT_EQ(doc["disks"][0].at("size_bytes"), 65u << 20);
    EXPECT_TRUE(doc["disks"][1].at("size_bytes").is_null()) << run.out;
    ASSERT_EQ(doc.at("partitions").size(), 1u) << run.out;
    EXPECT_EQ(doc["partitions"][0].at("size_bytes"), kernel_bytes(image.partition(1)));
    EXPECT_FALSE(doc["partitions"][0].at("size_bytes").is_null());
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
        {{"info", "--json", "--table"}, 2, "未知的选项: --table"},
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

// CLI11's own English words: headings and marks of its help, and the
// phrases of its parse errors. None of them reaches the user.
const std::vector<std::string> CLI11_ENGLISH = {
    "Usage", "Options", "OPTIONS", "Positionals", "Subcommands", "SUBCOMMAND", "SUBCOMMANDS", "REQUIRED",
    "Excludes", "Needs", "Env", "TEXT", "INT", "UINT", "FLOAT", "BOOLEAN", "POSITIVE", "NONNEGATIVE",
    "required", "expected", "convert", "Expected", "excludes", "requires", "missing", "allowed", "following",
    "argument", "arguments", "Value", "range", "Run", "information", "subcommand",
};

// The English words of CLI11 that stand as words of their own in `text`
// (not inside an option name such as --passphrase-stdin or a value).
std::vector<std::string> english_words_in(const std::string& text) {
    std::vector<std::string> found;
    std::regex word("(^|[^-A-Za-z_])([A-Za-z]+)(?=$|[^-A-Za-z_])");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
        const std::string w = (*it)[2].str();
        if (std::find(CLI11_ENGLISH.begin(), CLI11_ENGLISH.end(), w) != CLI11_ENGLISH.end()) found.push_back(w);
    }
    return found;
}

// Each kind of parse error CLI11 can end with, said in Chinese, with the
// subcommand's own --help named, exit status 2 and nothing run.
TEST(CliUsage, ParseErrorsAreChineseAndNameTheSubcommandsHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line of standard error
    };
    const std::string stages = "（应为 no_loader、grub_error、grub_menu、kernel_loaded、kernel_running 或 userspace）";
    const std::vector<Case> cases = {
        {{"repair", "--root"}, "选项 --root 缺少值"},
        {{"verify"}, "缺少选项 --disk"},
        {{"unlock"}, "缺少参数 DEV"},
        {{"unlock", "/dev/sda3", "/dev/sda4"}, "多余的参数: /dev/sda4"},
        {{"repair", "--uefi", "--bios"}, "--uefi 和 --bios 不能同时使用"},
        {{"-q", "-v", "info"}, "--quiet 和 --verbose 不能同时使用"},
        {{"repair", "--yes=maybe"}, "选项 --yes 的值无效: maybe"},
        {{"repair", "--passphrase-stdin"}, "--passphrase-stdin 需要同时给出 --unlock"},
        {{"verify", "--disk", "/dev/sda", "--until", "booted"}, "选项 --until 的值无效: booted" + stages},
        {{"verify", "--disk", "/dev/sda", "--timeout", "0"}, "选项 --timeout 的值无效: 0（应为 1 到 86400 之间的整数秒）"},
        // Once said as "not in range 0.000000 to 1797693134862315708145274237317043567981...".
        {{"verify", "--disk", "/dev/sda", "--timeout", "99999999999999999999"},
         "选项 --timeout 的值无效: 99999999999999999999（应为 1 到 86400 之间的整数秒）"},
        {{"verify", "--disk", "/dev/sda", "--timeout", "12s"}, "选项 --timeout 的值无效: 12s（应为 1 到 86400 之间的整数秒）"},
    };
    FakeTools tools(FakeTools::PathMode::ONLY);  // nothing may run
    for (const Case& c : cases) {
        CliResult run = run_cli(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run.status, 2) << joined << "\n" << run.err;
        EXPECT_EQ(run.out, "") << joined;
        std::string sub = c.args.front() == "-q" ? c.args.back() : c.args.front();
        EXPECT_EQ(run.err, "grub-repair-cli: " + c.message + "\n运行 grub-repair-cli " + sub + " --help 查看用法\n")
            << joined;
        EXPECT_EQ(english_words_in(run.err), std::vector<std::string>{}) << joined << "\n" << run.err;
    }
}

// Every help text, the program's and each subcommand's, and --help-all
// (the manual page's source): no heading or mark in CLI11's English.
TEST(CliUsage, EveryHelpIsChinese) {
    FakeTools tools(FakeTools::PathMode::ONLY);  // nothing may run
    CliResult top = run_cli({"--help"});
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_NE(top.out.find("用法: grub-repair-cli [选项] 子命令\n"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("\n子命令:\n"), std::string::npos) << top.out;
    std::vector<std::vector<std::string>> helps = {{"--help"}, {"--help-all"}};
    const std::vector<std::string> subcommands = {"info",   "scan", "shell",   "unlock", "repair",
                                                  "report", "undo", "backups", "verify"};
    for (const std::string& sub : subcommands) {
        EXPECT_NE(top.out.find("\n  " + sub + " "), std::string::npos) << sub << " is listed";
        helps.push_back({sub, "--help"});
    }
    for (const auto& args : helps) {
        CliResult run = run_cli(args);
        const std::string joined = args.front() + " " + args.back();
        ASSERT_EQ(run.status, 0) << joined << "\n" << run.err;
        EXPECT_NE(run.out.find("用法: grub-repair-cli"), std::string::npos) << joined << "\n" << run.out;
        EXPECT_NE(run.out.find("\n选项:\n"), std::string::npos) << joined << "\n" << run.out;
        EXPECT_EQ(english_words_in(run.out), std::vector<std::string>{}) << joined << "\n" << run.out;
    }
    CliResult verify = run_cli({"verify", "--help"});
    EXPECT_NE(verify.out.find("--disk DEV （必需）"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("--uefi 不能与之同用: --bios"), std::string::npos) << verify.out;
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
        {"SecureBoot disabled\n", "已禁用"},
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

// mokutil that fails (a BIOS boot, no EFI variables) or is not installed
// only means "no answer": with -v its lines are shown, by default they are
// counted in one last line, with -q neither. The answer is the same.
TEST(InfoCommand, FailedProbesAreCountedUnlessVerbose) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "mokutil fails" : "no mokutil");
        FakeTools tools(FakeTools::PathMode::ONLY);
        if (installed) tools.add_printing("mokutil", "EFI variables are not supported on this system\n", 1);
        const std::string failed = installed ? "[ERROR] ✗ 命令失败: 检查 Secure Boot 状态\n"
                                             : "[ERROR] ✗ 命令未找到: mokutil\n";
        CliResult verbose = run_cli({"info", "-v"});
        CliResult normal = run_cli({"info"});
        CliResult quiet = run_cli({"info", "-q"});
        for (const CliResult* run : {&verbose, &normal, &quiet}) {
            EXPECT_EQ(run->status, 0) << run->err;
            EXPECT_EQ(run->out, verbose.out);
        }
        EXPECT_NE(verbose.err.find(failed), std::string::npos) << verbose.err;
        EXPECT_EQ(verbose.err.find("项检查无结果"), std::string::npos) << verbose.err;
        EXPECT_EQ(normal.err.find("[ERROR]"), std::string::npos) << normal.err;
        EXPECT_TRUE(normal.err.size() > 40 &&
                    normal.err.substr(normal.err.rfind('\n', normal.err.size() - 2) + 1) ==
                        "[INFO] （另有 1 项检查无结果，加 -v 查看）\n")
            << normal.err;
        EXPECT_EQ(quiet.err.find("[ERROR]"), std::string::npos) << quiet.err;
        EXPECT_EQ(quiet.err.find("项检查无结果"), std::string::npos) << quiet.err;
    }
}

// info --json: the same facts as one object alone on standard output;
// Secure Boot true, false, or null when mokutil cannot tell.
TEST(InfoCommand, JsonHoldsTheSameFactsAsTheLines) {
    struct Case {
        const char* mokutil;
        int status;
        json secure_boot;
    };
    const Case cases[] = {
        {"SecureBoot enabled\n", 0, true},
        {"SecureBoot disabled\n", 0, false},
        {"EFI variables are not supported on this system\n", 1, nullptr},  // null unless efivarfs tells
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mokutil);
        FakeTools tools(FakeTools::PathMode::PREPEND);
        tools.add_printing("mokutil", c.mokutil, c.status);
        CliResult run = run_cli({"info", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        json doc;
        ASSERT_NO_THROW(doc = json::parse(run.out)) << "standard output must be pure JSON:\n" << run.out;
        const SecureBootState probed = check_secure_boot_status();
        const EfiParameters params = get_grub_efi_parameters();
        const json expected = {
            {"architecture", get_cpu_arch()},
            {"efi_bits", get_efi_word_size() == "32" ? 32 : 64},
            {"live_environment", is_live_environment()},
            {"secure_boot", probed.supported ? json(probed.enabled) : json(nullptr)},
            {"boot_mode", is_efi_booted() ? "uefi" : "bios"},
            {"efi_target", params.target},
            {"grub_file", params.grub_file},
            {"boot_file", params.boot_file},
        };
        EXPECT_EQ(doc, expected);
        // Without mokutil's answer the EFI variable decides, where there is one.
        if (c.status == 0) {
            EXPECT_EQ(doc["secure_boot"], c.secure_boot) << "the fake mokutil decides";
        }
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
