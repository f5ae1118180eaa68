// `grub-repair-cli verify`: usage errors end with 2 before any machine
// starts; missing QEMU ends with 3 and names the packages; a real boot of
// a small disk whose MBR holds no boot code ends at the time-out with the
// firmware's last line as evidence, the disk unchanged, nothing left.
#include <filesystem>
#include <string>
#include <vector>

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
using grub_repair::testing::PartitionTable;
using grub_repair::testing::MBR_LINUX;
using grub_repair::testing::TempDir;
using grub_repair::testing::run_quiet;

// Standard input on /dev/null; `env` ("NAME=value") set for the program.
CliResult run_cli(const std::vector<std::string>& args, const std::string& env = "") {
    CliOptions options;
    if (!env.empty()) options.env = {env};
    return grub_repair::testing::run_cli(args, options);
}

// Directories and machines of verify runs, to compare before and after.
std::vector<std::string> verify_leftovers() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/tmp"))
        if (e.path().filename().string().rfind("grub_repair_verify_", 0) == 0) found.push_back(e.path());
    std::string machines;
    run_quiet({"pgrep", "-f", "-name grub-repair-verify"}, &machines);
    if (!machines.empty()) found.push_back("qemu " + machines);
    return found;
}

TEST(VerifyCli, UsageErrorsEndWithTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"verify"}, "--disk"},
        {{"verify", "--disk", "/dev/null", "--until", "booted"}, "booted"},
        {{"verify", "--disk", "/dev/null", "--uefi", "--bios"}, "--bios"},
        {{"verify", "--disk", "/dev/null", "--secure-boot", "--bios"}, "--bios"},
        {{"verify", "--disk", "/dev/null", "--timeout", "0"}, "--timeout"},
        {{"verify", "--disk", "/dev/null", "--efi-bits", "16"}, "应为 32 或 64"},
        {{"verify", "--disk", "/dev/null", "--efi-bits", "32", "--bios"}, "--bios"},
        {{"verify", "--disk", "/dev/null"}, "不是整块磁盘的设备: /dev/null"},
    };
    for (const Case& c : cases) {
        CliResult r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

std::string skip_reason() {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) return why;
    return "";
}

TEST(VerifyCli, MissingQemuEndsWithEightAndNamesThePackages) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    LoopImage image(8, PartitionTable::mbr, {{0, MBR_LINUX}});
    // A PATH with the shell and lsblk but no QEMU.
    TempDir bin("verify-bin");
    for (const char* tool : {"sh", "lsblk"}) {
        std::string where;
        ASSERT_EQ(run_quiet({"sh", "-c", std::string("command -v ") + tool}, &where), 0);
        fs::create_symlink(where.substr(0, where.find_last_not_of("\n") + 1), bin.path() + "/" + tool);
    }
    CliResult r = run_cli({"verify", "--disk", image.device(), "--bios", "--json"}, "PATH=" + bin.path());
    EXPECT_EQ(r.status, 8) << r.err;
    auto json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out;
    EXPECT_EQ(json["missing_packages"], (nlohmann::json{"qemu-system-x86", "qemu-utils"}));
    EXPECT_NE(json["message"].get<std::string>().find("请安装软件包: qemu-system-x86 qemu-utils"), std::string::npos);
}

TEST(VerifyCli, EmptyBootCodeEndsAtTheTimeOutWithNothingLeft) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    if (run_quiet({"sh", "-c", "command -v qemu-system-x86_64 && command -v qemu-img"}) != 0)
        GTEST_SKIP() << "needs qemu-system-x86_64 and qemu-img";
    const auto before_run = verify_leftovers();
    LoopImage image(8, PartitionTable::mbr, {{0, MBR_LINUX}});
    std::string sum_before, sum_after;
    run_quiet({"sha256sum", image.device()}, &sum_before);
    CliResult r = run_cli({"verify", "--disk", image.device(), "--bios", "--timeout", "15", "--json"});
    run_quiet({"sha256sum", image.device()}, &sum_after);
    EXPECT_EQ(r.status, 1) << r.err;
    auto json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out << r.err;
    // SeaBIOS jumps into the empty MBR and nothing happens after it.
    EXPECT_EQ(json["stage"], "no_loader") << r.out;
    EXPECT_EQ(json["evidence"], "Booting from Hard Disk...") << r.out;
    EXPECT_EQ(json["reached_goal"], false);
    EXPECT_EQ(json["timed_out"], true);
    EXPECT_EQ(json["firmware"], "seabios");
    EXPECT_EQ(json["boot_path"], "none");
    EXPECT_GE(json["seconds"].get<double>(), 15.0);
    EXPECT_EQ(sum_before, sum_after);
    EXPECT_EQ(verify_leftovers(), before_run);
}

}  // namespace
