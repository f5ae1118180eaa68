// The command line like other system tools: for every subcommand the result
// alone on standard output and the log on standard error, -q keeping only
// warnings and errors, -v adding DEBUG; level colours only on a terminal
// and never with NO_COLOR.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/text_util.h"
#include "cli_process.h"
#include "fake_tools.h"
#include "loop_image.h"
#include "temp_dir.h"

using grub_repair::split_lines;
using grub_repair::testing::CliOptions;
using grub_repair::testing::CliResult;
using grub_repair::testing::FakeTools;

namespace {

// Runs the program; its standard error on a pipe or, with `terminal`, on
// a pseudo terminal; `no_colour` sets NO_COLOR=1.
CliResult run_cli(const std::vector<std::string>& args, bool terminal = false, bool no_colour = false) {
    CliOptions options;
    options.stderr_on_terminal = terminal;
    options.env = {no_colour ? "NO_COLOR=1" : "NO_COLOR"};
    return grub_repair::testing::run_cli(args, options);
}

// The level prefixes that begin lines of `text`.
std::set<std::string> levels_in(const std::string& text) {
    static const std::regex prefix(R"(^(?:\x1b\[[0-9;]*m)?\[(DEBUG|INFO|WARN|ERROR|SUCCESS|STEP)\])");
    std::set<std::string> found;
    for (const auto& line : split_lines(text)) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) found.insert(m[1]);
    }
    return found;
}

const char* const LSBLK = R"({"blockdevices": [{"name": "sda", "type": "disk", "fstype": null, "size": "10G",
  "children": [{"name": "sda1", "type": "part", "fstype": "ext4", "size": "10G"}]}]})";

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::set<std::string> quiet, normal, verbose;  // levels on standard error for -q, none, -v
    std::string out_start;                         // standard output begins with this ("": empty)
};

TEST(CliStreams, ResultOnStdoutLogOnStderrAtEachVerbosity) {
    FakeTools tools(FakeTools::PathMode::PREPEND);
    tools.add_passthrough_sudo();
    tools.add_printing("lsblk", LSBLK);
    tools.add_printing("mokutil", "SecureBoot disabled\n");
    const std::set<std::string> none;
    const std::string info_start = "架构: ";
    std::vector<Case> cases = {
        {"info", {"info"}, 0, none, {"INFO", "SUCCESS"}, {"INFO", "SUCCESS", "DEBUG"}, info_start},
        {"scan as a table", {"scan"}, 0, none, {"INFO", "STEP", "SUCCESS"}, {"INFO", "STEP", "SUCCESS", "DEBUG"},
         "磁盘 (1):\n"},
        {"scan as JSON", {"scan", "--json"}, 0, none, {"INFO", "STEP", "SUCCESS"},
         {"INFO", "STEP", "SUCCESS", "DEBUG"}, "{\n"},
        {"repair refused", {"repair", "--root", "/dev/grub-repair-no-such-disk", "--bios"}, 2, {"ERROR"}, {"ERROR"},
         {"ERROR"}, ""},
    };
    // The question needs devices that pass the checks: a partition and its disk.
    const std::string no_loop_images = grub_repair::testing::loop_images_unavailable_reason();
    std::unique_ptr<grub_repair::testing::LoopImage> image;
    if (no_loop_images.empty()) {
        image = std::make_unique<grub_repair::testing::LoopImage>(
            16, grub_repair::testing::PartitionTable::mbr,
            std::vector<grub_repair::testing::PartitionSpec>{{0, grub_repair::testing::MBR_LINUX}});
        cases.push_back({"repair not confirmed", {"repair", "--root", image->partition(1), "--bios", "--disk", image->device()},
                         7, {"WARN", "ERROR"}, {"INFO", "SUCCESS", "WARN", "ERROR"}, {"INFO", "SUCCESS", "WARN", "ERROR", "DEBUG"}, ""});
    }
    for (const auto& c : cases) {
        for (const char* verbosity : {"-q", "", "-v"}) {
            SCOPED_TRACE(std::string(c.name) + " " + verbosity);
            std::vector<std::string> args = c.args;
            if (*verbosity) args.push_back(verbosity);  // after the subcommand, as people type it
            CliResult r = run_cli(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            const std::string v = verbosity;
            const std::set<std::string>& expected = v == "-q" ? c.quiet : v == "-v" ? c.verbose : c.normal;
            EXPECT_EQ(levels_in(r.err), expected) << r.err;
            EXPECT_EQ(levels_in(r.out), none) << "no log line on standard output:\n" << r.out;
            if (c.out_start.empty()) {
                EXPECT_EQ(r.out, "");
            } else {
                EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
            }
            EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << "no colour when standard error is no terminal";
        }
    }
    if (!no_loop_images.empty()) GTEST_SKIP() << "the unconfirmed repair: " << no_loop_images;
}

TEST(CliStreams, VerbosityBeforeTheSubcommandAndNotBoth) {
    FakeTools tools(FakeTools::PathMode::PREPEND);
    tools.add_printing("mokutil", "SecureBoot disabled\n");
    CliResult quiet = run_cli({"-q", "info"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.rfind("架构: ", 0), 0u);
    CliResult both = run_cli({"-q", "-v", "info"});
    EXPECT_EQ(both.status, 2) << both.err;
    EXPECT_EQ(both.out, "");
}

// The summary and its question are shown even with -q: the user must see
// what they are asked to confirm.
TEST(CliStreams, QuietStillShowsTheSummaryAndQuestion) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    grub_repair::testing::LoopImage image(16, grub_repair::testing::PartitionTable::mbr,
                                          {{0, grub_repair::testing::MBR_LINUX}});
    CliResult r = run_cli({"repair", "--root", image.partition(1), "--bios", "--disk", image.device(), "-q"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err.rfind("将修复 " + image.partition(1) + " 上的系统，写入以下位置：\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("[WARN] 确认修复: 开始修复？ [y/N]\n"), std::string::npos) << r.err;
}

TEST(CliStreams, LevelColoursOnATerminalUnlessNoColor) {
    FakeTools tools(FakeTools::PathMode::PREPEND);
    tools.add_passthrough_sudo();
    tools.add_printing("lsblk", LSBLK);
    CliResult coloured = run_cli({"scan"}, true, false);
    EXPECT_EQ(coloured.status, 0);
    EXPECT_NE(coloured.err.find("\x1b[1;34m[STEP]\x1b[0m "), std::string::npos) << coloured.err;
    EXPECT_NE(coloured.err.find("\x1b[32m[SUCCESS]\x1b[0m "), std::string::npos) << coloured.err;
    EXPECT_NE(coloured.err.find("[INFO] 执行命令: "), std::string::npos) << "INFO keeps the plain colour";
    EXPECT_EQ(coloured.out.find("\x1b["), std::string::npos) << "the result is never coloured";
    CliResult plain = run_cli({"scan"}, true, true);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find("\x1b["), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("[STEP] "), std::string::npos) << plain.err;
}

}  // namespace
