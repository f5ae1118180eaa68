// `grub-repair-cli unlock` and `repair --unlock` with stand-in cryptsetup,
// lsblk, pvs, vgchange and udevadm (this machine has no device-mapper):
// what is printed, what the stand-ins were asked to do and in which order,
// and that the passphrase shows on no output, in no argument vector and in
// no kept log file.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "fake_luks_tools.h"
#include "fake_tools.h"
#include "loop_image.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using grub_repair::testing::CliOptions;
using grub_repair::testing::CliProcess;
using grub_repair::testing::CliResult;
using grub_repair::testing::FakeContainer;
using grub_repair::testing::FakeLuksTools;
using grub_repair::testing::FakeTools;
using grub_repair::testing::TempDir;
using grub_repair::testing::volume_group_uuid;

const std::string PASSPHRASE = "c0rrect horse \xe7\x94\xb5\xe6\xb1\xa0 Stapl3";
const FakeContainer VDB3{"/dev/vdb3", "4f1c2d3e-aaaa-4bbb-8ccc-0123456789ab", "vg0", {"root", "swap"}};
const FakeContainer VDC1{"/dev/vdc1", "5e2d3c4b-dddd-4eee-8fff-ba9876543210", "", {}};

// Runs the program with `input` on its standard input (a pipe) and its
// kept logs in `log_dir`.
CliResult run_cli(const std::vector<std::string>& args, const std::string& input, const std::string& log_dir) {
    CliOptions options;
    options.input = input;
    options.env = {"GRUB_REPAIR_LOG_DIR=" + log_dir};
    return grub_repair::testing::run_cli(args, options);
}

// Every file below `dir` that holds `text`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        if (content.str().find(text) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
}

void expect_passphrase_nowhere(const CliResult& r, const FakeLuksTools& fake, const std::string& log_dir,
                               const std::string& where) {
    for (const std::string& piece : {PASSPHRASE, std::string("c0rrect"), std::string("Stapl3")}) {
        EXPECT_EQ(r.out.find(piece), std::string::npos) << where << ": " << r.out;
        EXPECT_EQ(r.err.find(piece), std::string::npos) << where << ": " << r.err;
        EXPECT_EQ(fake.calls().find(piece), std::string::npos) << where << ": " << fake.calls();
        EXPECT_EQ(files_holding(log_dir, piece), std::vector<std::string>{}) << where;
    }
}

TEST(UnlockCli, OpensLeavesOpenAndSaysHowToClose) {
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
    TempDir logs("unlock-logs");
    CliResult r = run_cli({"unlock", "/dev/vdb3", "--passphrase-stdin"}, PASSPHRASE + "\n", logs.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mapping = "luks-" + VDB3.uuid;
    EXPECT_EQ(r.out, "已解锁: /dev/vdb3 -> /dev/mapper/" + mapping + "\n新设备:\n  /dev/mapper/" + mapping +
                         "\n  /dev/mapper/vg0-root\n  /dev/mapper/vg0-swap\n用完后关闭: vgchange -an --select vg_uuid=" +
                         volume_group_uuid(VDB3) + " && cryptsetup close " + mapping + "\n");
    EXPECT_TRUE(fake.is_open(VDB3));
    EXPECT_TRUE(fake.is_active("vg0"));
    EXPECT_EQ(fake.calls().find("close"), std::string::npos) << fake.calls();
    expect_passphrase_nowhere(r, fake, logs.path(), "unlock");
}

// From standard input there is one try: a wrong passphrase, or none at
// all, ends the command with nothing opened.
TEST(UnlockCli, WrongOrMissingPassphraseFromStdinOpensNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"wrong", {"unlock", "/dev/vdb3", "--passphrase-stdin"}, "nicht " + PASSPHRASE + "\n", 1,
         "[ERROR] 密码错误，无法解锁 /dev/vdb3\n"},
        {"none", {"unlock", "/dev/vdb3", "--passphrase-stdin"}, "", 2,
         "[ERROR] 没有读到 /dev/vdb3 的密码（标准输入每个加密卷一行）\n"},
        {"no terminal", {"unlock", "/dev/vdb3"}, PASSPHRASE + "\n", 2,
         "[ERROR] 标准输入不是终端，无法输入密码；请使用 --passphrase-stdin\n"},
        {"no LUKS", {"unlock", "/dev/vdb2", "--passphrase-stdin"}, PASSPHRASE + "\n", 1, "不是 LUKS 加密卷: /dev/vdb2"},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
        TempDir logs("unlock-logs");
        CliResult r = run_cli(c.args, c.input, logs.path());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(fake.is_open(VDB3)) << c.name;
        expect_passphrase_nowhere(r, fake, logs.path(), c.name);
    }
}

// Typed at a terminal: each answer is typed only once the prompt is on
// standard error, as a user would, so the terminal's echo can be seen.
// Returns the program's outcome; `echoed` gets what the terminal showed.
CliResult type_at_terminal(const std::vector<std::string>& args, const std::vector<std::string>& answers,
                           const std::string& prompt, std::string& echoed) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    auto read_echo = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) echoed.append(buffer, static_cast<size_t>(n));
    };
    CliOptions options;
    options.stdin_fd = slave;
    CliProcess cli(args, options);
    ::close(slave);  // the program keeps its copy
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // a hang ends the test's wait
    for (size_t typed = 0; typed < answers.size() && cli.outputs_open() && std::chrono::steady_clock::now() < limit;) {
        cli.read_for(std::chrono::milliseconds(20));
        read_echo();
        size_t prompts = 0;
        const std::string& err = cli.so_far().err;
        for (size_t at = err.find(prompt); at != std::string::npos; at = err.find(prompt, at + 1)) ++prompts;
        if (prompts <= typed) continue;
        const std::string line = answers[typed++] + "\n";
        if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    CliResult result = cli.finish(std::chrono::seconds(60));
    read_echo();
    ::close(master);
    return result;
}

// At a terminal: asked without echo, again after a wrong passphrase, three
// times at most.
TEST(UnlockCli, TerminalAsksWithoutEchoUpToThreeTimes) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        int status;
        int prompts;
    };
    const std::vector<Case> cases = {
        {"right at once", {PASSPHRASE}, 0, 1},
        {"wrong, then right", {"Stapl3-falsch", PASSPHRASE}, 0, 2},
        {"three times wrong", {"Stapl3-a", "Stapl3-b", "Stapl3-c", PASSPHRASE}, 1, 3},
    };
    const std::string prompt = "请输入 /dev/vdb3 的密码: ";
    for (const Case& c : cases) {
        FakeTools tools;
        FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
        TempDir logs("unlock-logs");
        ::setenv("GRUB_REPAIR_LOG_DIR", logs.path().c_str(), 1);
        std::string echoed;
        CliResult r = type_at_terminal({"unlock", "/dev/vdb3"}, c.answers, prompt, echoed);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        size_t prompts = 0;
        for (size_t at = r.err.find(prompt); at != std::string::npos; at = r.err.find(prompt, at + 1)) ++prompts;
        EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << c.name << "\n" << r.err;
        EXPECT_EQ(fake.is_open(VDB3), c.status == 0) << c.name;
        if (c.prompts > 1) {
            EXPECT_NE(r.err.find("请重试（1/3）"), std::string::npos) << c.name << "\n" << r.err;
        }
        EXPECT_EQ(echoed.find("Stapl3"), std::string::npos) << c.name << ": the terminal showed " << echoed;
        expect_passphrase_nowhere(r, fake, logs.path(), c.name);
    }
}

// The root of the repairs below: a real partition without a file system
// (its mount fails, as a run's must here), checked like any --root.
struct UnmountableRoot {
    UnmountableRoot() : image(16, grub_repair::testing::PartitionTable::mbr, {{0, grub_repair::testing::MBR_LINUX}}) {}
    std::string root() const { return image.partition(1); }
    std::string disk() const { return image.device(); }
    grub_repair::testing::LoopImage image;
};

// `repair --unlock` twice: one line a container, in order; the run (its
// root cannot be mounted here) closes both again, the last opened first.
TEST(RepairUnlockCli, OpensInOrderAndClosesInReverseAtTheEnd) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    UnmountableRoot target;
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3, VDC1}, PASSPHRASE);
    TempDir logs("unlock-logs");
    // Both containers share the passphrase here; the second line must be
    // read for the second container.
    CliResult r = run_cli({"repair", "--unlock", "/dev/vdb3", "--unlock", "/dev/vdc1", "--passphrase-stdin", "--root",
                           target.root(), "--bios", "--disk", target.disk(), "--yes"},
                          PASSPHRASE + "\n" + PASSPHRASE + "\n", logs.path());
    EXPECT_EQ(r.status, 3) << "the root cannot be mounted on this machine\n" << r.err;
    const std::string calls = fake.calls();
    const std::string open_b = "cryptsetup open --type luks --key-file=- /dev/vdb3 luks-" + VDB3.uuid;
    const std::string open_c = "cryptsetup open --type luks --key-file=- /dev/vdc1 luks-" + VDC1.uuid;
    const std::string closing = "cryptsetup close luks-" + VDC1.uuid + "\nvgchange -an --select vg_uuid=" +
                                volume_group_uuid(VDB3) + "\ncryptsetup close luks-" + VDB3.uuid + "\n";
    ASSERT_NE(calls.find(open_b), std::string::npos) << calls;
    EXPECT_LT(calls.find(open_b), calls.find(open_c)) << calls;
    EXPECT_NE(calls.find("vgchange -ay --select vg_uuid=" + volume_group_uuid(VDB3)), std::string::npos) << calls;
    EXPECT_TRUE(calls.size() > closing.size() && calls.substr(calls.size() - closing.size()) == closing) << calls;
    EXPECT_FALSE(fake.is_open(VDB3));
    EXPECT_FALSE(fake.is_open(VDC1));
    EXPECT_FALSE(fake.is_active("vg0"));
    EXPECT_NE(r.err.find("[SUCCESS] 本次解锁的加密卷已全部关闭"), std::string::npos) << r.err;
    expect_passphrase_nowhere(r, fake, logs.path(), "repair --unlock");
    EXPECT_EQ(files_holding(logs.path(), "luks-" + VDB3.uuid).size(), 1u) << "the run's kept log names what it opened";
}

// A root below /dev/mapper that only the unlock can make is checked after
// it: the fakes make none here, so the run is refused then, before the
// summary, and what was opened is closed again.
TEST(RepairUnlockCli, RootInsideTheContainerIsCheckedAfterTheUnlock) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    UnmountableRoot target;
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
    TempDir logs("unlock-logs");
    const std::string volume = "/dev/mapper/grub-repair-no-such-volume";
    CliResult r = run_cli({"repair", "--unlock", "/dev/vdb3", "--passphrase-stdin", "--root", volume, "--bios",
                           "--disk", target.disk(), "--yes"},
                          PASSPHRASE + "\n", logs.path());
    EXPECT_EQ(r.status, 2) << r.err;
    const size_t opened = r.err.find("✓ 已解锁 /dev/vdb3 -> /dev/mapper/luks-" + VDB3.uuid + "\n");
    const size_t refused = r.err.find("[ERROR] 错误: 解锁之后: 找不到设备 " + volume +
                                      "（--root）；运行 grub-repair-cli scan 查看可选的设备\n");
    ASSERT_NE(opened, std::string::npos) << r.err;
    ASSERT_NE(refused, std::string::npos) << r.err;
    EXPECT_LT(opened, refused);
    EXPECT_EQ(r.err.find("将修复"), std::string::npos) << "no summary:\n" << r.err;
    EXPECT_FALSE(fake.is_open(VDB3));
    expect_passphrase_nowhere(r, fake, logs.path(), "refused after the unlock");
}

// A container that cannot be unlocked stops the repair before anything
// is mounted, and the one opened before it is closed again.
TEST(RepairUnlockCli, FailedUnlockClosesWhatWasOpenedAndRepairsNothing) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    UnmountableRoot target;
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3, VDC1}, PASSPHRASE);
    TempDir logs("unlock-logs");
    CliResult r = run_cli({"repair", "--unlock", "/dev/vdb3", "--unlock", "/dev/vdc1", "--passphrase-stdin", "--root",
                           target.root(), "--bios", "--disk", target.disk(), "--yes"},
                          PASSPHRASE + "\nfalsch\n", logs.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[ERROR] 密码错误，无法解锁 /dev/vdc1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("未能解锁加密卷，未做任何修改"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("正在挂载目标系统分区"), std::string::npos) << r.err;
    EXPECT_FALSE(fake.is_open(VDB3));
    EXPECT_FALSE(fake.is_active("vg0"));
    const std::string calls = fake.calls();
    EXPECT_NE(calls.find("vgchange -an --select vg_uuid=" + volume_group_uuid(VDB3) + "\ncryptsetup close luks-" +
                         VDB3.uuid + "\n"),
              std::string::npos)
        << calls;
    expect_passphrase_nowhere(r, fake, logs.path(), "failed unlock");
}

// The kept log of a run that unlocks begins before the unlock: the banner,
// the unlock's lines, then the summary, whether the run goes on or the
// question is not answered; the passphrase is in no file.
TEST(RepairUnlockCli, KeptLogBeginsBeforeTheUnlock) {
    struct Case {
        const char* name;
        std::vector<std::string> extra_args;
        int status;
        std::string last;  // a line the kept log holds after the summary
    };
    const std::vector<Case> cases = {
        {"confirmed with --yes", {"--yes"}, 3, "[ERROR] 修复失败: 无法挂载目标系统:"},
        {"no terminal to confirm", {}, 7, "[WARN] 已取消修复，没有写入任何内容"},
    };
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    UnmountableRoot target;
    const std::string banner = "[STEP] " + std::string(60, '=') + "\n";
    for (const Case& c : cases) {
        FakeTools tools;
        FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
        TempDir logs("unlock-logs");
        std::vector<std::string> args = {"repair", "--unlock", "/dev/vdb3", "--passphrase-stdin", "--root",
                                         target.root(), "--bios", "--disk", target.disk()};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        CliResult r = run_cli(args, PASSPHRASE + "\n", logs.path());
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        std::vector<std::string> kept;
        for (const auto& entry : fs::directory_iterator(logs.path())) kept.push_back(entry.path().string());
        ASSERT_EQ(kept.size(), 1u) << c.name << ": one kept log";
        std::ifstream in(kept.front());
        std::stringstream text;
        text << in.rdbuf();
        const std::string log = text.str();
        const size_t first_end = log.find('\n');
        ASSERT_NE(first_end, std::string::npos) << c.name;
        EXPECT_TRUE(log.compare(first_end + 1 - banner.size(), banner.size(), banner) == 0)
            << c.name << ": the banner comes first\n" << log;
        const size_t unlocking = log.find("] [STEP] 解锁加密卷");
        const size_t opened = log.find("✓ 已解锁 /dev/vdb3 -> /dev/mapper/luks-" + VDB3.uuid + "\n");
        const size_t summary = log.find("将修复 " + target.root() + " 上的系统");
        const size_t last = log.find("] " + c.last);
        const size_t closed = log.find("] [INFO] 已关闭加密卷: /dev/vdb3 (luks-" + VDB3.uuid + ")\n");
        ASSERT_NE(unlocking, std::string::npos) << c.name << "\n" << log;
        EXPECT_LT(first_end, unlocking) << c.name;
        EXPECT_LT(unlocking, opened) << c.name << "\n" << log;
        EXPECT_NE(opened, std::string::npos) << c.name << "\n" << log;
        EXPECT_LT(opened, summary) << c.name << "\n" << log;
        EXPECT_NE(summary, std::string::npos) << c.name << "\n" << log;
        EXPECT_LT(summary, last) << c.name << "\n" << log;
        EXPECT_NE(last, std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(closed, std::string::npos) << c.name << ": the closing of what was opened\n" << log;
        EXPECT_FALSE(fake.is_open(VDB3)) << c.name;
        expect_passphrase_nowhere(r, fake, logs.path(), c.name);
    }
}

// A stop while the passphrase is typed: the terminal gets its echo back,
// whichever stop signal it was, and nothing is opened.
TEST(UnlockCli, StopAtThePromptGivesTheTerminalItsEchoBack) {
    const std::string prompt = "请输入 /dev/vdb3 的密码: ";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        FakeTools tools;
        FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
        TempDir logs("unlock-logs");
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios before {};
        ASSERT_EQ(::tcgetattr(slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ECHO);
        CliOptions options;
        options.stdin_fd = slave;
        options.env = {"GRUB_REPAIR_LOG_DIR=" + logs.path()};
        CliProcess cli({"unlock", "/dev/vdb3"}, options);
        ASSERT_TRUE(cli.wait_for_log(prompt, std::chrono::seconds(20))) << cli.so_far().err;
        struct termios asking {};
        ASSERT_EQ(::tcgetattr(slave, &asking), 0);
        EXPECT_FALSE(asking.c_lflag & ECHO) << "signal " << sig << ": the echo is off while it asks";
        cli.signal(sig);
        const CliResult& r = cli.finish(std::chrono::seconds(30));
        EXPECT_EQ(r.status, 130) << "signal " << sig << "\n" << r.err;
        struct termios after {};
        ASSERT_EQ(::tcgetattr(slave, &after), 0);
        EXPECT_TRUE(after.c_lflag & ECHO) << "signal " << sig << ": the terminal is left without echo";
        EXPECT_FALSE(fake.is_open(VDB3)) << "signal " << sig;
        ::close(slave);
        ::close(master);
    }
}

// A stop while cryptsetup opens the container: the program waits for it
// and closes what it opened before it ends, so no mapping outlives it.
TEST(UnlockCli, StopDuringTheOpenClosesWhatItOpened) {
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
    fake.set_open_mode(FakeLuksTools::OpenMode::Slow);
    TempDir logs("unlock-logs");
    CliOptions options;
    options.input = PASSPHRASE + "\n";
    options.env = {"GRUB_REPAIR_LOG_DIR=" + logs.path()};
    CliProcess cli({"unlock", "/dev/vdb3", "--passphrase-stdin"}, options);
    const std::string opening = fake.data_dir() + "/opening";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(opening) && std::chrono::steady_clock::now() < limit) cli.read_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(opening)) << cli.so_far().err;
    cli.signal(SIGINT);
    const CliResult& r = cli.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("收到信号 SIGINT"), std::string::npos) << r.err;
    EXPECT_FALSE(fake.is_open(VDB3)) << fake.calls();
    EXPECT_FALSE(fake.is_active("vg0")) << fake.calls();
    const std::string calls = fake.calls();
    EXPECT_NE(calls.find("cryptsetup close luks-" + VDB3.uuid), std::string::npos) << calls;
    EXPECT_EQ(r.out, "") << "nothing is reported open";
    expect_passphrase_nowhere(r, fake, logs.path(), "stop during the open");
}

}  // namespace
