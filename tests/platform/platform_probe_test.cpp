// EFI word size and parameters, live environment and Secure Boot probes,
// run against fixture trees below a temporary system root and a fake mokutil.
#include "platform/platform_probes.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "fake_tools.h"
#include "log_capture.h"
#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::FakeTools;
using grub_repair::testing::LogCapture;
using grub_repair::testing::TempDir;

namespace {

// Runs the platform probes against directory trees built for each case, so the answers come from
// the fixture and not from the computer's own firmware. A SystemTree redirects the system root,
// the fixture fills it, log capture starts after that, and only then is the probe called; both its
// result and its log lines are compared. The Secure Boot tests also limit the command search to
// fake tools. The processor name still comes from the host, so expectations that contain it are
// built with machine().
const char* const EFI = "sys/firmware/efi";
// Relative like EFI, since it is handed to SystemTree::file and mkdir, which work below the
// temporary root. efivarfs names a file by the variable's name, a dash and the vendor GUID.
const char* const SECURE_BOOT_FILE =
    "sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// A fixture tree used as the system root for the life of the object.
class SystemTree {
public:
    // dir_ is a member with its own initializer, so it exists before this body takes its path.
    SystemTree() { set_system_root(dir_.path()); }
    // Runs before dir_ is destroyed, so the system root stops pointing at the tree before the
    // tree's owner goes away. It goes back to "/" and not to an earlier value, so two trees must
    // not be alive at once.
    ~SystemTree() { set_system_root("/"); }
    // For fixtures that file() and mkdir() cannot make: the dangling link and the chmod calls need
    // the full path.
    const TempDir& dir() const { return dir_; }
    void file(const std::string& relative, const std::string& content) { dir_.write(relative, content); }
    void mkdir(const std::string& relative) { dir_.mkdir(relative); }

private:
    TempDir dir_{"grub-repair-sysroot"};
};

// The processor name as uname reports it, for instance x86_64. Expected log lines and rows use it
// so that the tests hold on other processors too.
std::string machine() {
    // The braces zero the struct, so the name would be an empty string if uname() failed.
    struct utsname names {};
    ::uname(&names);
    return names.machine;
}

// Counts whole lines that are equal, not lines that contain the text.
size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// --- EFI word size -------------------------------------------------------

struct WordSizeCase {
    // Becomes part of the gtest name through the lambda at the end of the table, so it must be
    // unique there and made of letters and digits.
    std::string name;
    // Called when the system root already points at the tree and before logging is captured.
    std::function<void(SystemTree&)> setup;
    std::string expected;
    std::vector<std::string> expected_lines;  // every line the probe logs, in order
    // One level for all lines of a case; only the unreadable size file sets another than DEBUG.
    LogLevel level = LogLevel::DEBUG;
};

// Says that an EFI environment was found and 64 bits are assumed. Expected where vars or efivars
// exists but the size file is missing, empty or holds neither number.
const std::string OLD_KERNEL = "检测到 EFI 环境，假设为 64 位（旧内核）";

class EfiWordSize : public ::testing::TestWithParam<WordSizeCase> {};

TEST_P(EfiWordSize, ReadsTheFirmwareOrFallsBackTo64) {
    const WordSizeCase& c = GetParam();
    SystemTree tree;
    c.setup(tree);
    // Opened after the setup, so the list compared below holds what the probe itself logs.
    LogCapture capture;
    EXPECT_EQ(get_efi_word_size(), c.expected);
    // Compares the complete list: an extra, missing or reordered line fails, and a row with {}
    // demands silence.
    EXPECT_EQ(capture.messages(), c.expected_lines) << capture.dump();
    for (const auto& line : capture.lines()) EXPECT_EQ(line.level, c.level) << line.message;
}

// The rows walk down the probe's fallbacks: the size file, then the presence of vars or efivars,
// then a plain 64. "32" is expected only where the first two characters of the file are exactly
// that; the other rows return "64" and differ just in what is logged.
INSTANTIATE_TEST_SUITE_P(
    FixtureTrees, EfiWordSize,
    ::testing::Values(
        WordSizeCase{"BiosBootHasNoEfiDirectory", [](SystemTree&) {}, "64", {"非 EFI 系统，返回 64 位作为默认值"}},
        WordSizeCase{"SixtyFourWithLineEnd", [](SystemTree& t) { t.file("sys/firmware/efi/fw_platform_size", "64\n"); },
                     "64", {"检测到 EFI 位数: 64 位"}},
        WordSizeCase{"ThirtyTwo", [](SystemTree& t) { t.file("sys/firmware/efi/fw_platform_size", "32\n"); },
                     "32", {"检测到 EFI 位数: 32 位"}},
        WordSizeCase{"OnlyTheFirstTwoCharactersCount",
                     [](SystemTree& t) { t.file("sys/firmware/efi/fw_platform_size", "321\n"); }, "32",
                     {"检测到 EFI 位数: 32 位"}},
        WordSizeCase{"GarbageFallsThroughToVars",
                     [](SystemTree& t) {
                         t.file("sys/firmware/efi/fw_platform_size", "xy\n");
                         t.mkdir("sys/firmware/efi/vars");
                     },
                     "64", {OLD_KERNEL}},
        WordSizeCase{"LeadingBlankIsNotThirtyTwo",
                     [](SystemTree& t) {
                         // The first two characters are a blank and a 3, so nothing matches and
                         // the old-kernel fallback answers. Trimming the content before the
                         // comparison would turn this row into "32".
                         t.file("sys/firmware/efi/fw_platform_size", " 32\n");
                         t.mkdir("sys/firmware/efi/efivars");
                     },
                     "64", {OLD_KERNEL}},
        WordSizeCase{"EmptyFileFallsThroughToEfivars",
                     [](SystemTree& t) {
                         t.file("sys/firmware/efi/fw_platform_size", "");
                         t.mkdir("sys/firmware/efi/efivars");
                     },
                     "64", {OLD_KERNEL}},
        WordSizeCase{"VarsOnlyIsAnOldKernel", [](SystemTree& t) { t.mkdir("sys/firmware/efi/vars"); }, "64",
                     {OLD_KERNEL}},
        WordSizeCase{"GarbageWithoutVarsIsSilent",
                     [](SystemTree& t) { t.file("sys/firmware/efi/fw_platform_size", "??"); }, "64", {}},
        WordSizeCase{"EmptyEfiDirectoryIsSilent", [](SystemTree& t) { t.mkdir(EFI); }, "64", {}},
        WordSizeCase{"UnreadableSizeFileWarns",
                     [](SystemTree& t) {
                         // Although efivars exists as well, the warning is the only line expected:
                         // a read error ends the probe instead of falling through to the
                         // old-kernel guess.
                         t.mkdir("sys/firmware/efi/fw_platform_size");  // read() fails: EISDIR
                         t.mkdir("sys/firmware/efi/efivars");
                     },
                     "64", {"读取 EFI 位数时出错: Is a directory"}, LogLevel::WARNING},
        WordSizeCase{"DanglingSizeLinkCountsAsMissing",
                     [](SystemTree& t) {
                         // The directory has to be there first, or the link could not be created.
                         // Its target does not exist, so following the link finds no file.
                         t.mkdir(EFI);
                         ::symlink("/nonexistent/fw", (t.dir().path() + "/sys/firmware/efi/fw_platform_size").c_str());
                         t.mkdir("sys/firmware/efi/vars");
                     },
                     "64", {OLD_KERNEL}}),
    [](const auto& info) { return info.param.name; });

// --- EFI parameters ------------------------------------------------------

struct RowCase {
    std::string word_size;
    std::string cpu;
    // The four columns expected from the chosen row.
    std::string target, grub_file, boot_file, shim_file;
};

TEST(EfiArchRows, PickTheRowByWordSizeThenExactProcessorName) {
    // The word size decides first: with "32" the processor does not matter, so even aarch64 gets
    // i386-efi. With "64" the name must match exactly, letter case included, which is why AARCH64
    // and arm64 end in the default row.
    const std::vector<RowCase> cases = {
        {"32", "x86_64", "i386-efi", "grubia32.efi", "bootia32.efi", "shimia32.efi"},
        {"32", "aarch64", "i386-efi", "grubia32.efi", "bootia32.efi", "shimia32.efi"},
        {"32", "i686", "i386-efi", "grubia32.efi", "bootia32.efi", "shimia32.efi"},
        {"64", "x86_64", "x86_64-efi", "grubx64.efi", "bootx64.efi", "shimx64.efi"},
        {"64", "aarch64", "arm64-efi", "grubaa64.efi", "bootaa64.efi", "shimaa64.efi"},
        {"64", "loongarch64", "loongarch64-efi", "grubloongarch64.efi", "bootloongarch64.efi",
         "shimloongarch64.efi"},
        // Unknown or differently written processors get the x86_64 row.
        {"64", "riscv64", "x86_64-efi", "grubx64.efi", "bootx64.efi", "shimx64.efi"},
        {"64", "AARCH64", "x86_64-efi", "grubx64.efi", "bootx64.efi", "shimx64.efi"},
        {"64", "arm64", "x86_64-efi", "grubx64.efi", "bootx64.efi", "shimx64.efi"},
        {"64", "", "x86_64-efi", "grubx64.efi", "bootx64.efi", "shimx64.efi"},
    };
    for (const RowCase& c : cases) {
        const EfiArchRow& row = select_efi_arch_row(c.word_size, c.cpu);
        EXPECT_EQ(row.target, c.target) << c.word_size << "/" << c.cpu;
        EXPECT_EQ(row.grub_file, c.grub_file) << c.word_size << "/" << c.cpu;
        EXPECT_EQ(row.boot_file, c.boot_file) << c.word_size << "/" << c.cpu;
        EXPECT_EQ(row.shim_file, c.shim_file) << c.word_size << "/" << c.cpu;
    }
}

TEST(EfiParametersProbe, ThirtyTwoBitFirmwareOnThisProcessorGivesTheIa32Row) {
    SystemTree tree;
    // With a 32-bit size the row no longer depends on the processor, so the file names below can
    // be literals on any host; only the log line needs machine().
    tree.file("sys/firmware/efi/fw_platform_size", "32\n");
    LogCapture capture;
    EfiParameters params = get_grub_efi_parameters();
    EXPECT_EQ(params.target, "i386-efi");
    EXPECT_EQ(params.grub_file, "grubia32.efi");
    EXPECT_EQ(params.boot_file, "bootia32.efi");
    // The order counts: the word size is probed and logged before the line that combines it with
    // the processor.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"检测到 EFI 位数: 32 位", "系统架构: " + machine() + ", EFI位数: 32"}));
}

TEST(EfiParametersProbe, BiosBootUsesTheSixtyFourBitRowOfThisProcessor) {
    // The tree stays empty: without an EFI directory the word size probe answers 64.
    SystemTree tree;
    EfiParameters params = get_grub_efi_parameters();
    // Taken from the lookup itself, so this test shows that the probe passes on "64" and the uname
    // name; the contents of the rows are checked in EfiArchRows.
    const EfiArchRow& row = select_efi_arch_row("64", machine());
    EXPECT_EQ(params.target, row.target);
    EXPECT_EQ(params.grub_file, row.grub_file);
    EXPECT_EQ(params.boot_file, row.boot_file);
    // A literal for one processor, so that the test does not merely compare two results of the
    // same lookup.
    if (machine() == "x86_64") {
        EXPECT_EQ(params.target, "x86_64-efi");
    }
}

TEST(EfiParametersProbe, EveryCallProbesAndLogsAfresh) {
    SystemTree tree;
    tree.file("sys/firmware/efi/fw_platform_size", "64\n");
    LogCapture capture;
    // The result is dropped; this call matters for its log lines and as the answer that must not
    // be reused.
    get_grub_efi_parameters();
    // Same tree, new content: a remembered word size would give a 64-bit row again below.
    tree.file("sys/firmware/efi/fw_platform_size", "32\n");
    EfiParameters second = get_grub_efi_parameters();
    EXPECT_EQ(second.target, "i386-efi") << "no cached answer";
    const auto lines = capture.messages();
    // One line per size and kind shows that both calls read the file and both report it.
    EXPECT_EQ(count(lines, "检测到 EFI 位数: 64 位"), 1u);
    EXPECT_EQ(count(lines, "检测到 EFI 位数: 32 位"), 1u);
    EXPECT_EQ(count(lines, "系统架构: " + machine() + ", EFI位数: 64"), 1u);
    EXPECT_EQ(count(lines, "系统架构: " + machine() + ", EFI位数: 32"), 1u);
}

// --- Live environment ----------------------------------------------------

struct LiveCase {
    std::string name;
    std::function<void(SystemTree&)> setup;
    bool expected;
    // Only the start of the message is compared, so text may follow it, as after a system error.
    std::string line;
};

class LiveEnvironment : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveEnvironment, DependsOnlyOnUsableEfiVariables) {
    const LiveCase& c = GetParam();
    SystemTree tree;
    c.setup(tree);
    LogCapture capture;
    EXPECT_EQ(is_live_environment(), c.expected);
    // Exactly one line is allowed, and ASSERT stops here because the first element is read next.
    ASSERT_EQ(capture.lines().size(), 1u) << capture.dump();
    EXPECT_EQ(capture.lines()[0].level, LogLevel::DEBUG);
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the expected text.
    EXPECT_EQ(capture.lines()[0].message.rfind(c.line, 0), 0u) << capture.dump();
}

// Live is the answer for an efivars directory that is missing, empty or really a file. Only a
// directory with at least one entry gives false; the logged reason tells the other rows apart.
INSTANTIATE_TEST_SUITE_P(
    FixtureTrees, LiveEnvironment,
    ::testing::Values(
        LiveCase{"NoEfivars", [](SystemTree&) {}, true, "Live 环境检测: /sys/firmware/efi/efivars 不存在"},
        LiveCase{"EfiWithoutEfivars", [](SystemTree& t) { t.mkdir("sys/firmware/efi/vars"); }, true,
                 "Live 环境检测: /sys/firmware/efi/efivars 不存在"},
        LiveCase{"EmptyEfivars", [](SystemTree& t) { t.mkdir("sys/firmware/efi/efivars"); }, true,
                 "Live 环境检测: efivars 目录为空"},
        LiveCase{"EfivarsWithVariables",
                 [](SystemTree& t) { t.file("sys/firmware/efi/efivars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c", "x"); },
                 false, "Live 环境检测: 看起来不是 Live 环境"},
        // Not a directory: no usable variables, answered like a missing one.
        LiveCase{"EfivarsIsAFile", [](SystemTree& t) { t.file("sys/firmware/efi/efivars", ""); }, true,
                 "Live 环境检测: 无法列出 efivars: Not a directory"}),
    [](const auto& info) { return info.param.name; });

TEST(LiveEnvironmentDenied, UnlistableEfivarsCountsAsLive) {
    // Root passes permission checks, so the refusal shows only under another user, and only root
    // can switch to one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user in a child process";
    SystemTree tree;
    // With a variable inside, a successful listing would answer "not live"; the expected answer
    // can then come only from the refusal.
    tree.file("sys/firmware/efi/efivars/SecureBoot-x", "x");
    // The directories above efivars must stay open to the other user, beginning with the tree's
    // own root (the empty string). Otherwise the path could be refused further up and the test
    // would not reach efivars.
    for (const char* dir : {"", "/sys", "/sys/firmware", "/sys/firmware/efi"}) {
        ::chmod((tree.dir().path() + dir).c_str(), 0755);
    }
    ::chmod((tree.dir().path() + "/sys/firmware/efi/efivars").c_str(), 0700);
    // In a child that runs as nobody: opendir() is refused, the probe says live.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both ways out. Returning would destroy its copy of the
    // tree and carry on with the remaining tests in a second process.
    if (child == 0) {
        // The group goes first: after setuid() the process no longer has the right to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        bool denied_line = false;
        // Set in the child only, whose memory is separate after fork(), so the parent's logging is
        // untouched. The flag is or-ed so that a later line cannot clear it.
        set_log_callback([&](const std::string& message, LogLevel) {
            denied_line = denied_line || message == "Live 环境检测: 无法访问 efivars";
        });
        bool live = is_live_environment();
        ::_exit(live && denied_line ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only for a process that exited by itself, not for one ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop rights, 1: wrong answer or line";
}

// --- Secure Boot ---------------------------------------------------------

enum class Mokutil { ENABLED, DISABLED, BOTH_WORDS, UPPER_CASE, NEITHER, FAILS, MISSING };

struct SecureBootCase {
    std::string name;
    Mokutil mokutil;
    // nullopt leaves the file out altogether, which is a different case from a file that is too
    // short.
    std::optional<std::string> variable;  // content of the SecureBoot efivarfs file
    SecureBootState expected;
    std::string line;                     // the deciding line
    LogLevel level;
};

// Puts a fake mokutil with a fixed output in place. MISSING adds nothing, so together with
// PathMode::ONLY the command is not found.
void install_mokutil(FakeTools& tools, Mokutil mode) {
    switch (mode) {
        case Mokutil::ENABLED: tools.add_printing("mokutil", "SecureBoot enabled\n"); break;
        case Mokutil::DISABLED: tools.add_printing("mokutil", "SecureBoot disabled\n"); break;
        // Both words appear on separate lines; the table expects "enabled" to win.
        case Mokutil::BOTH_WORDS:
            tools.add_printing("mokutil", "SecureBoot enabled\nSecureBoot validation is disabled in shim\n");
            break;
        case Mokutil::UPPER_CASE: tools.add_printing("mokutil", "SECUREBOOT ENABLED\n"); break;
        case Mokutil::NEITHER:
            tools.add_printing("mokutil", "This system doesn't support Secure Boot\n");
            break;
        case Mokutil::FAILS:
            // The third argument is the exit code, which the probe test further down finds again
            // in the log as 255.
            tools.add_printing("mokutil", "EFI variables are not supported on this system\n", 255);
            break;
        case Mokutil::MISSING: break;
    }
}

class SecureBoot : public ::testing::TestWithParam<SecureBootCase> {};

TEST_P(SecureBoot, MokutilFirstThenTheEfiVariable) {
    const SecureBootCase& c = GetParam();
    SystemTree tree;
    // Must be written before the probe runs, even where mokutil answers: one row has the two
    // sources disagree to show which one wins.
    if (c.variable) tree.file(SECURE_BOOT_FILE, *c.variable);
    FakeTools tools(FakeTools::PathMode::ONLY);  // the real mokutil must never answer
    install_mokutil(tools, c.mokutil);
    LogCapture capture;
    SecureBootState state = check_secure_boot_status();
    EXPECT_EQ(state.supported, c.expected.supported);
    EXPECT_EQ(state.enabled, c.expected.enabled);
    EXPECT_TRUE(capture.contains(c.line, c.level)) << capture.dump();
    EXPECT_TRUE(capture.contains("执行命令: mokutil --sb-state", LogLevel::INFO)) << capture.dump();
    // Without a fake there is no record of calls. With one, the recorded text must be a single
    // call with this one argument.
    if (c.mokutil != Mokutil::MISSING) {
        EXPECT_EQ(tools.calls_of("mokutil"), "--sb-state\n");
    }
    // Exactly one verdict line.
    size_t verdicts = capture.messages(LogLevel::INFO).size() - 1 + capture.messages(LogLevel::WARNING).size();
    // The count leaves out the INFO line that announces the command. A known state gives 2 INFO -
    // 1 + 0 WARNING = 1, an unknown state 1 - 1 + 1 = 1. ERROR lines about a missing command are
    // not counted.
    EXPECT_EQ(verdicts, 1u) << capture.dump();
}

const std::string ON = "Secure Boot 状态: 已启用";
const std::string OFF = "Secure Boot 状态: 已禁用";
// The state could not be found out. It is a warning on a UEFI boot; with no EFI directory the BIOS
// line below takes its place.
const std::string UNKNOWN = "无法检测 Secure Boot 状态";
const std::string BIOS_BOOT = "Live 系统以 BIOS 启动，没有 Secure Boot";
// The four attribute bytes that efivarfs puts before a variable's value, so the value itself sits
// at index 4. The explicit length is needed because a C string would end at the first zero byte
// and keep only one of the four.
const std::string ATTRS = std::string("\x06\x00\x00\x00", 4);

// A clear word from mokutil decides, whatever the variable says. If mokutil fails, is missing or
// prints neither word, the byte after the attributes decides: 1 means on, 0 and 2 mean off. A
// variable of only four bytes has no such byte and counts as no answer. The last row repeats the
// situation of the one before it to check the error line about the missing command.
INSTANTIATE_TEST_SUITE_P(
    FakeMokutil, SecureBoot,
    ::testing::Values(
        SecureBootCase{"MokutilEnabled", Mokutil::ENABLED, std::nullopt, {true, true}, ON, LogLevel::INFO},
        SecureBootCase{"MokutilDisabled", Mokutil::DISABLED, std::nullopt, {true, false}, OFF, LogLevel::INFO},
        SecureBootCase{"MokutilWinsOverTheVariable", Mokutil::DISABLED, ATTRS + '\x01', {true, false}, OFF,
                       LogLevel::INFO},
        SecureBootCase{"EnabledLineWinsOverDisabledLine", Mokutil::BOTH_WORDS, std::nullopt, {true, true}, ON,
                       LogLevel::INFO},
        SecureBootCase{"LetterCaseIgnored", Mokutil::UPPER_CASE, std::nullopt, {true, true}, ON, LogLevel::INFO},
        SecureBootCase{"NeitherWordUsesTheVariableOn", Mokutil::NEITHER, ATTRS + '\x01', {true, true}, ON,
                       LogLevel::INFO},
        SecureBootCase{"FailedMokutilUsesTheVariableOff", Mokutil::FAILS, ATTRS + '\x00', {true, false}, OFF,
                       LogLevel::INFO},
        SecureBootCase{"MissingMokutilUsesTheVariable", Mokutil::MISSING, ATTRS + '\x01', {true, true}, ON,
                       LogLevel::INFO},
        SecureBootCase{"AnyByteButOneIsOff", Mokutil::MISSING, ATTRS + '\x02', {true, false}, OFF, LogLevel::INFO},
        SecureBootCase{"LongerVariableReadsIndexFour", Mokutil::NEITHER, ATTRS + "\x01\x00\x00", {true, true}, ON,
                       LogLevel::INFO},
        SecureBootCase{"FourByteVariableIsPassedOver", Mokutil::NEITHER, ATTRS, {false, false}, UNKNOWN,
                       LogLevel::WARNING},
        SecureBootCase{"NoSourceAtAllOnABiosBoot", Mokutil::MISSING, std::nullopt, {false, false}, BIOS_BOOT,
                       LogLevel::INFO},
        SecureBootCase{"MissingMokutilIsLoggedByTheRunner", Mokutil::MISSING, std::nullopt, {false, false},
                       "✗ 命令未找到: mokutil", LogLevel::ERROR}),
    [](const auto& info) { return info.param.name; });

TEST(SecureBootVariable, UnreadableVariableIsLoggedAndPassedOver) {
    SystemTree tree;
    tree.mkdir(SECURE_BOOT_FILE);  // a directory where the file should be
    FakeTools tools(FakeTools::PathMode::ONLY);
    LogCapture capture;
    SecureBootState state = check_secure_boot_status();
    EXPECT_FALSE(state.supported);
    EXPECT_FALSE(state.enabled);
    const auto debug = capture.messages(LogLevel::DEBUG);
    // Only the beginning is fixed; what follows the colon is left open.
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) {
        return m.rfind("通过 efi 变量检查 Secure Boot 失败: ", 0) == 0;
    })) << capture.dump();
    // Creating the path also created the EFI directory, so the boot counts as UEFI and the warning
    // is due, not the BIOS line.
    EXPECT_TRUE(capture.contains(UNKNOWN, LogLevel::WARNING));
}

// A UEFI boot where neither mokutil nor the variable answers is worth a
// warning; a BIOS boot (the table's row) is not. mokutil's failure is a
// probe's: marked so a front end may count it instead of showing it.
TEST(SecureBootVariable, UefiBootWithoutAnswerWarnsAndMokutilsFailureIsAProbe) {
    SystemTree tree;
    // The EFI directory makes it a UEFI boot, and the empty efivars leaves the variable without an
    // answer.
    tree.mkdir("sys/firmware/efi/efivars");
    FakeTools tools(FakeTools::PathMode::ONLY);
    install_mokutil(tools, Mokutil::FAILS);
    std::vector<std::pair<std::string, LogMark>> marked;
    // Keeps the mark beside the text, because the checks below are about how a line is marked. The
    // lambda refers to the local vector, so it must not stay installed after the test.
    set_marked_log_callback([&](const std::string& message, LogLevel, LogMark mark) { marked.emplace_back(message, mark); });
    const SecureBootState state = check_secure_boot_status();
    set_log_callback(nullptr);
    EXPECT_FALSE(state.supported);
    // Looks up the mark of the first line with exactly this text. A missing line has to fail by
    // itself: the Plain returned for it would otherwise satisfy the last check below.
    const auto mark_of = [&](const std::string& message) {
        for (const auto& [m, mark] : marked)
            if (m == message) return mark;
        ADD_FAILURE() << "not logged: " << message;
        return LogMark::Plain;
    };
    EXPECT_EQ(mark_of("✗ 命令失败: 检查 Secure Boot 状态"), LogMark::ProbeFailed);
    EXPECT_EQ(mark_of("返回码: 255"), LogMark::ProbeDetail);
    EXPECT_EQ(mark_of(UNKNOWN), LogMark::Plain) << "the warning itself is no probe";
}

}  // namespace
