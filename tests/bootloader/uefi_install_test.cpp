/*
 * Drives install_uefi_grub against a fixture target whose grub-install is a shell script that
 * succeeds on one chosen run, then compares the recorded calls, the collected errors and the log
 * with table rows. One table covers the order of attempts, another covers when the Secure Boot
 * wording opens the manual placement. The remaining tests call the EFI report, the closing hints
 * and prepare_uefi directly. Each test builds its own target before the call under test and opens
 * a LogCapture before it, since the expectations read both afterwards.
 */
#include "bootloader/uefi_install.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "chroot_fixture.h"
#include "command_log.h"
#include "installed_system/grub_tools.h"
#include "log_capture.h"
#include "row_name.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using grub_repair::testing::logged_runs;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using grub_repair::testing::PrintTo;  // table rows print as their names

// words_of and the script in add_grub_install spell out the same target and image names as
// literals, so a change here has to be made there too.
const EfiParameters X64{"x86_64-efi", "grubx64.efi", "bootx64.efi"};
const std::string INSTALL = "/usr/sbin/grub-install";

// The no_nvram form is the standard one with a single word added, while removable drops the
// bootloader id altogether.
enum class Form { standard, removable, no_nvram };

// Word order matters, because the result is compared with the recorded arguments as a whole
// vector. For example no_nvram with id "Linux" gives the target, the directory,
// --bootloader-id=Linux, --force and --no-nvram, in that order.
std::vector<std::string> words_of(Form form, const std::string& id = "GRUB") {
    std::vector<std::string> w = {"--target=x86_64-efi", "--efi-directory=/boot/efi"};
    if (form == Form::removable) {
        w.insert(w.end(), {"--removable", "--force"});
    } else {
        w.insert(w.end(), {"--bootloader-id=" + id, "--force"});
        if (form == Form::no_nvram) w.push_back("--no-nvram");
    }
    return w;
}

// grub-install stand-in: run number `succeed_on` (1-based; 0: none) succeeds
// and leaves its image where the real tool would; every other run fails
// with "run N: <error_words>".
void add_grub_install(const ChrootFixture& target, int succeed_on, const std::string& error_words = "failed") {
    // Each run is a new process, so the count lives in a file inside the target and is raised
    // before the outcome is decided. With succeed_on 2, the first run writes 1, prints "run 1:
    // failed" to stderr and exits 1; the second writes 2 and creates its image. A third would fail
    // again, and 0 never matches because counting starts at 1. error_words lands inside a
    // double-quoted shell string, so it must hold no quotes, dollar signs or backticks.
    std::string code =
        "n=$(cat /.fixture/grub-install-runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > /.fixture/grub-install-runs\n"
        "if [ \"$n\" != " + std::to_string(succeed_on) + " ]; then echo \"run $n: " + error_words + "\" >&2; exit 1; fi\n"
        "id=; rem=\n"
        "for a in \"$@\"; do case \"$a\" in --bootloader-id=*) id=\"${a#--bootloader-id=}\";; --removable) rem=1;; esac; done\n"
        "if [ -n \"$rem\" ]; then mkdir -p /boot/efi/EFI/Boot && echo removable > /boot/efi/EFI/Boot/bootx64.efi;\n"
        "else mkdir -p \"/boot/efi/EFI/$id\" && echo standard > \"/boot/efi/EFI/$id/grubx64.efi\"; fi\n";
    target.add_tool(INSTALL, 0, "", "", code);
    // Names the tool to the target directly; the tests then expect the recorded call path to be
    // exactly INSTALL.
    target.mounted().set_grub_tools({INSTALL, ""});
}

// succeed_on counts runs over the whole sequence, the extra live run included. With live set and
// succeed_on 2, the removable run fails first and the standard run, second in line, succeeds. An
// empty success_line means no success message is looked for.
struct LadderCase {
    const char* name;
    bool live;
    int succeed_on;
    std::vector<Form> runs;
    std::vector<std::string> errors;
    bool installed;
    std::string success_line;
};

class UefiLadder : public ::testing::TestWithParam<LadderCase> {};

// Live environments start with their own removable run (and, when it
// succeeds, the extra no-nvram run); the ladder's three runs follow.
std::vector<std::string> expected_descriptions(const LadderCase& c) {
    std::vector<std::string> d;
    if (c.live) {
        d.push_back("安装 UEFI GRUB (removable 模式)");
        // Success on the first live run ends the sequence after one no-nvram run, so none of the
        // ladder's own descriptions may follow.
        if (c.succeed_on == 1) {
            d.push_back("安装标准模式 (no-nvram)");
            return d;
        }
    }
    const char* ladder[] = {"安装 UEFI GRUB（标准模式）", "安装 UEFI GRUB（可移动模式）", "安装 UEFI GRUB（不带NVRAM）"};
    // Stops once there are as many descriptions as expected runs, with the live run already
    // counted. A live row of two runs therefore takes only ladder[0]. Rows may list at most three
    // runs, or four when live, or the index would leave the array.
    for (size_t i = 0; d.size() < c.runs.size(); ++i) d.push_back(ladder[i]);
    return d;
}

// Checks one row from several sides: the arguments the script received, the errors kept in the
// state, and the descriptions and messages in the log.
TEST_P(UefiLadder, RunsTheAttemptsInOrderAndCollectsLabelledErrors) {
    const LadderCase& c = GetParam();
    ChrootFixture target;
    target.mkdir("/boot/efi/EFI");
    add_grub_install(target, c.succeed_on);
    RepairState state;
    LogCapture log;
    // The fallback is on (the default): with it off, --removable never runs.
    install_uefi_grub({target.mounted(), {}, c.live}, X64, state);

    auto calls = target.calls_of("grub-install");
    // Has to be an ASSERT: the loop below indexes c.runs by call number, and a surplus call would
    // read past its end.
    ASSERT_EQ(calls.size(), c.runs.size()) << log.dump();
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].path, INSTALL);
        EXPECT_EQ(calls[i].args, words_of(c.runs[i])) << "run " << i + 1;
    }
    // The run number inside each message ties a label to its attempt, so two removable failures in
    // a live row stay distinguishable. The trailing newline comes from the script's echo and is
    // expected to be kept.
    EXPECT_EQ(state.install_errors, c.errors);
    EXPECT_EQ(state.grub_install_success, c.installed);
    std::vector<std::string> descriptions;
    for (const auto& run : logged_runs(log)) {
        EXPECT_EQ(run.timeout, 60) << run.command;
        descriptions.push_back(run.description);
    }
    // The live removable run and the ladder's removable run have identical arguments; only their
    // descriptions tell them apart.
    EXPECT_EQ(descriptions, expected_descriptions(c));
    if (!c.success_line.empty()) {
        EXPECT_TRUE(log.contains(c.success_line, LogLevel::SUCCESS)) << log.dump();
    }
    // Comparing with the flag also proves the line is absent when the environment is not live.
    EXPECT_EQ(log.contains("Live 环境: 优先使用 --removable 模式", LogLevel::INFO), c.live);
    // Without "Secure Boot" in any error the manual path stays closed.
    EXPECT_FALSE(log.contains("grub2-install 不支持 Secure Boot，尝试手动安装 EFI 文件...")) << log.dump();
    // The fallback copy must start after success in whichever form, and must not start when every
    // attempt failed.
    EXPECT_EQ(log.contains("安装 EFI fallback 文件..."), c.installed);
}

using F = Form;
// The success position moves through every slot: 1 to 3 without the live run, 1 to 4 with it, plus
// 0 for total failure. Errors list just the runs before the success.
INSTANTIATE_TEST_SUITE_P(
    Attempts, UefiLadder,
    ::testing::Values(
        LadderCase{"NotLiveAllFail", false, 0, {F::standard, F::removable, F::no_nvram},
                   {"标准模式: run 1: failed\n", "removable 模式: run 2: failed\n", "no-nvram 模式: run 3: failed\n"},
                   false, ""},
        LadderCase{"NotLiveStandard", false, 1, {F::standard}, {}, true, "✓ 标准安装成功"},
        LadderCase{"NotLiveRemovable", false, 2, {F::standard, F::removable}, {"标准模式: run 1: failed\n"}, true,
                   "✓ 可移动模式安装成功"},
        LadderCase{"NotLiveNoNvram", false, 3, {F::standard, F::removable, F::no_nvram},
                   {"标准模式: run 1: failed\n", "removable 模式: run 2: failed\n"}, true, "✓ no-nvram 模式安装成功"},
        LadderCase{"LiveAllFail", true, 0, {F::removable, F::standard, F::removable, F::no_nvram},
                   {"removable 模式: run 1: failed\n", "标准模式: run 2: failed\n", "removable 模式: run 3: failed\n",
                    "no-nvram 模式: run 4: failed\n"},
                   false, ""},
        // The extra no-nvram run fails here and still changes nothing.
        LadderCase{"LiveFirstRemovable", true, 1, {F::removable, F::no_nvram}, {}, true, "✓ removable 模式安装成功"},
        LadderCase{"LiveStandard", true, 2, {F::removable, F::standard}, {"removable 模式: run 1: failed\n"}, true,
                   "✓ 标准安装成功"},
        LadderCase{"LiveSecondRemovable", true, 3, {F::removable, F::standard, F::removable},
                   {"removable 模式: run 1: failed\n", "标准模式: run 2: failed\n"}, true, "✓ 可移动模式安装成功"},
        LadderCase{"LiveNoNvram", true, 4, {F::removable, F::standard, F::removable, F::no_nvram},
                   {"removable 模式: run 1: failed\n", "标准模式: run 2: failed\n", "removable 模式: run 3: failed\n"},
                   true, "✓ no-nvram 模式安装成功"}),
    [](const auto& info) { return info.param.name; });

// The standard run fails and the removable one succeeds. No EFI directory is made beforehand and a
// failing run creates nothing, so the warning about the missing directory has to be logged before
// the second run finishes.
TEST(UefiInstall, RemovableSuccessNamesTheFallbackImage) {
    ChrootFixture target;
    add_grub_install(target, 2);
    RepairState state;
    LogCapture log;
    install_uefi_grub({target.mounted(), {}, false}, X64, state);
    EXPECT_TRUE(log.contains("  GRUB 已安装到 /EFI/Boot/bootx64.efi", LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("✗ EFI 目录不存在: " + target.host("/boot/efi/EFI"), LogLevel::WARNING)) << log.dump();
}

// The successful run adds EFI/GRUB, yet the expected listing holds only 'debian': the contents
// must be read before grub-install runs.
TEST(UefiInstall, EfiDirectoryContentsAreListed) {
    ChrootFixture target;
    target.mkdir("/boot/efi/EFI/debian");
    add_grub_install(target, 1);
    RepairState state;
    LogCapture log;
    install_uefi_grub({target.mounted(), {.options = {.fallback = false}}, false}, X64, state);
    EXPECT_TRUE(log.contains("✓ EFI 目录存在: " + target.host("/boot/efi/EFI"), LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("  当前 EFI 目录内容: ['debian']", LogLevel::INFO)) << log.dump();
}

// manual_runs says whether the manual path is entered, installed whether it succeeds. A row with
// the first false needs the second false too, since grub-install itself never succeeds here.
struct SecureBootCase {
    const char* name;
    std::string error_words;
    bool esp_has_image;
    bool use_fallback;
    bool manual_runs;
    bool installed;
};

class SecureBootPath : public ::testing::TestWithParam<SecureBootCase> {};

// With succeed_on 0 every grub-install run fails, so any success in the state must come from the
// manual placement.
TEST_P(SecureBootPath, ManualPlacementOnlyForTheExactWords) {
    const SecureBootCase& c = GetParam();
    ChrootFixture target;
    // The image sits in another entry's directory, so it has to be found there and then placed
    // under EFI/GRUB.
    if (c.esp_has_image) target.write_file("/boot/efi/EFI/centos/grubx64.efi", "vendor grub");
    add_grub_install(target, 0, c.error_words);
    RepairState state;
    LogCapture log;
    install_uefi_grub({target.mounted(), {.options = {.fallback = c.use_fallback}}, false}, X64, state);

    EXPECT_EQ(log.contains("grub2-install 不支持 Secure Boot，尝试手动安装 EFI 文件...", LogLevel::INFO), c.manual_runs)
        << log.dump();
    EXPECT_EQ(state.grub_install_success, c.installed);
    // The manual path adds nothing; without the fallback the ladder has no --removable run.
    EXPECT_EQ(state.install_errors.size(), c.use_fallback ? 3u : 2u);
    if (c.manual_runs) {
        EXPECT_EQ(log.contains("✓ 手动 EFI 文件安装成功", LogLevel::SUCCESS), c.installed) << log.dump();
        EXPECT_EQ(log.contains("手动 EFI 文件安装失败", LogLevel::ERROR), !c.installed) << log.dump();
    }
    if (c.installed) {
        // Comparing the content shows that the image came from EFI/centos, as the script would
        // have written "standard".
        EXPECT_EQ(target.read_file("/boot/efi/EFI/GRUB/grubx64.efi"), "vendor grub");
    }
    // A manual success leads to the fallback copy as well, but only when the option allows it.
    const bool fallback = c.installed && c.use_fallback;
    EXPECT_EQ(log.contains("安装 EFI fallback 文件...", LogLevel::INFO), fallback);
    EXPECT_EQ(target.exists("/boot/efi/EFI/Boot/bootx64.efi"), fallback);
    if (fallback) {
        EXPECT_EQ(target.read_file("/boot/efi/EFI/Boot/bootx64.efi"), "vendor grub");
    }
}

// The match is case-sensitive: "secure boot" in lower case leaves the manual path closed even
// though an image is available.
INSTANTIATE_TEST_SUITE_P(
    Errors, SecureBootPath,
    ::testing::Values(
        SecureBootCase{"ExactWordsWithImage", "Secure Boot is not supported on this platform", true, true, true, true},
        SecureBootCase{"ExactWordsWithoutFallback", "Secure Boot is not supported", true, false, true, true},
        // No image and no grub2-mkimage in the target: the manual path fails.
        SecureBootCase{"ExactWordsNothingToPlace", "Secure Boot is not supported", false, true, true, false},
        SecureBootCase{"LowerCaseWords", "secure boot is not supported", true, true, false, false},
        SecureBootCase{"OtherFailure", "cannot find EFI directory", true, true, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(UefiInstall, FallbackCopyOnlyWithUseFallback) {
    for (bool use_fallback : {true, false}) {
        SCOPED_TRACE(use_fallback);
        // A fresh target per pass is required: a reused one would keep the run counter, making the
        // second pass run 2 and thus a failure, and would still hold the fallback image from the
        // first.
        ChrootFixture target;
        add_grub_install(target, 1);
        RepairState state;
        LogCapture log;
        // The id "Linux" must reach both the grub-install argument and the directory from which
        // the fallback image is copied.
        install_uefi_grub({target.mounted(), {.options = {.fallback = use_fallback, .bootloader_id = "Linux"}}, false}, X64, state);
        ASSERT_TRUE(state.grub_install_success) << log.dump();
        EXPECT_EQ(target.calls_of("grub-install")[0].args, words_of(Form::standard, "Linux"));
        EXPECT_EQ(target.exists("/boot/efi/EFI/Boot/bootx64.efi"), use_fallback) << log.dump();
        if (use_fallback) {
            EXPECT_TRUE(log.contains("✓ EFI fallback 安装成功: " + target.host("/boot/efi/EFI/Linux/grubx64.efi") +
                                         " -> " + target.host("/boot/efi/EFI/Boot/bootx64.efi"),
                                     LogLevel::SUCCESS))
                << log.dump();
        }
    }
}

// The closing lines for the user, by which image the ESP holds.
// What the hints say about Secure Boot: GRUB alone needs it off; the signed
// shim chain boots with it on.
const std::string SECURE_BOOT_OFF = "    - 安全启动 (Secure Boot) 是否已禁用";
const std::string SECURE_BOOT_SHIM =
    "    - 已安装带签名的 shim 启动链，安全启动 (Secure Boot) 可保持开启；若固件仍拒绝启动，"
    "请在固件设置中允许第三方 UEFI 证书（Microsoft UEFI CA）";

// Builds the whole expected output: four heading lines, the middle part, then six closing lines
// with the Secure Boot one fifth. An empty middle gives ten lines.
std::vector<std::string> hint_lines(const std::vector<std::string>& middle, const std::string& secure_boot) {
    // Parentheses matter here: braces would pick the character-list constructor and give the two
    // characters "<=" instead of sixty "=".
    const std::string bar(60, '=');
    std::vector<std::string> lines = {bar, "UEFI 修复完成提示", bar, "GRUB EFI 文件已安装到 EFI 分区"};
    lines.insert(lines.end(), middle.begin(), middle.end());
    // The literals are wrapped because a range-for over a braced list needs one element type, and
    // secure_boot is already a std::string.
    for (const std::string& l : {std::string(""), std::string("故障排除："), std::string("  • 如果仍无法启动，请检查："),
                                 std::string("    - BIOS 是否设置为 UEFI 启动模式（非 Legacy/CSM）"), secure_boot,
                                 std::string("    - EFI 分区格式是否为 FAT32")}) {
        lines.push_back(l);
    }
    return lines;
}

struct ReportCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below boot/efi -> content
    std::vector<std::string> report;                         // "{dir}" stands for <mp>/boot/efi
    std::vector<std::string> hints_middle;
    // Comes last with a default so that rows without a shim chain can leave it out.
    std::string secure_boot = SECURE_BOOT_OFF;
};

class EfiReportAndHints : public ::testing::TestWithParam<ReportCase> {};

// Both functions only look at files already on the ESP, so a plain temporary directory is enough
// and no tool is run.
TEST_P(EfiReportAndHints, LineByLine) {
    const ReportCase& c = GetParam();
    TempDir target("report");
    target.mkdir("boot/efi");
    for (const auto& [path, content] : c.files) target.write("boot/efi/" + path, content);
    const std::string esp = target.path() + "/boot/efi";
    std::vector<std::string> expected_report;
    // Taken by value, because the placeholder is replaced in the copy while the row stays const.
    for (std::string line : c.report) {
        auto at = line.find("{dir}");
        // The 5 is the length of "{dir}"; only the first occurrence in a line is replaced.
        if (at != std::string::npos) line.replace(at, 5, esp);
        expected_report.push_back(line);
    }

    LogCapture report_log;
    report_efi_files(Target(target.path()), "Linux");
    // Compares the full message list, so an extra, absent or reordered line fails the row.
    EXPECT_EQ(report_log.messages(), expected_report) << report_log.dump();

    LogCapture hints_log;
    show_uefi_completion_hints(Target(target.path()), "Linux", X64);
    EXPECT_EQ(hints_log.messages(), hint_lines(c.hints_middle, c.secure_boot)) << hints_log.dump();
    for (const auto& line : hints_log.lines()) {
        EXPECT_TRUE(line.level == LogLevel::INFO || line.level == LogLevel::STEP) << line.message;
    }
}

// Byte counts are the content lengths, "12345" giving 5. When both images exist the fallback hints
// win over the standard ones. An image under lower-case efi/linux is reported but adds no middle
// hints. The NeitherImage row needs a case-sensitive file system, since EFI/linux and efi/linux
// must be two directories.
INSTANTIATE_TEST_SUITE_P(
    Esps, EfiReportAndHints,
    ::testing::Values(
        ReportCase{"FallbackImagePresent",
                   {{"EFI/Linux/grubx64.efi", "12345"}, {"EFI/Linux/grub.cfg", "cfg"}, {"EFI/Boot/bootx64.efi", "123"}},
                   {"  检查目录: {dir}/EFI/Linux", "    ✓ EFI文件: grubx64.efi (5 bytes)", "  检查目录: {dir}/EFI/Boot",
                    "    ✓ EFI文件: bootx64.efi (3 bytes)"},
                   {"", "【重要】使用可移动模式安装 (EFI Fallback)", "启动方法：",
                    "  1. 在BIOS中选择 'UEFI Hard Drive' 或 'UEFI OS' 启动", "  2. 如果有多块硬盘，选择正确的硬盘",
                    "  3. 确保启动模式为 UEFI（不是 Legacy/CSM）"}},
        ReportCase{"OnlyTheStandardImage",
                   {{"EFI/Linux/grubx64.efi", "1234567"}},
                   {"  检查目录: {dir}/EFI/Linux", "    ✓ EFI文件: grubx64.efi (7 bytes)"},
                   {"", "【重要】使用标准模式安装 (/Linux/grubx64.efi)", "启动方法：",
                    "  1. 在BIOS启动菜单中选择 'Linux' 或 'Linux' 启动项", "  2. 如果没有该选项，需要手动添加启动项",
                    "     路径: \\EFI\\Linux\\grubx64.efi"}},
        // The lower-case directories are looked at too; an upper-case
        // suffix and a directory without images give the closing warning.
        ReportCase{"NeitherImage",
                   {{"EFI/linux/GRUBX64.EFI", "x"}, {"efi/linux/grub.cfg", "c"}},
                   {"  检查目录: {dir}/EFI/linux", "  检查目录: {dir}/efi/linux", "  未找到任何 .efi 文件，安装可能有问题"},
                   {}},
        ReportCase{"LowerCaseEfiDirectoryImage",
                   {{"efi/linux/grubx64.efi", "1"}},
                   {"  检查目录: {dir}/efi/linux", "    ✓ EFI文件: grubx64.efi (1 bytes)"},
                   {}},
        // The signed shim chain in the entry's directory: Secure Boot may stay on.
        // (Its GRUB image is left out here: the report's listing order is the
        // file system's.)
        ReportCase{"ShimChainInstalled",
                   {{"EFI/Linux/shimx64.efi", "123"}, {"EFI/Linux/grub.cfg", "cfg"}},
                   {"  检查目录: {dir}/EFI/Linux", "    ✓ EFI文件: shimx64.efi (3 bytes)"},
                   {},
                   SECURE_BOOT_SHIM},
        // A shim elsewhere (another system's directory) is not this chain.
        ReportCase{"ShimOfAnotherEntryOnly",
                   {{"EFI/Linux/grubx64.efi", "12"}, {"EFI/debian/shimx64.efi", "123"}},
                   {"  检查目录: {dir}/EFI/Linux", "    ✓ EFI文件: grubx64.efi (2 bytes)"},
                   {"", "【重要】使用标准模式安装 (/Linux/grubx64.efi)", "启动方法：",
                    "  1. 在BIOS启动菜单中选择 'Linux' 或 'Linux' 启动项", "  2. 如果没有该选项，需要手动添加启动项",
                    "     路径: \\EFI\\Linux\\grubx64.efi"}}),
    [](const auto& info) { return info.param.name; });

TEST(UefiPreparation, ModuleFailureBecomesTheStageError) {
    ChrootFixture target;  // no modules and an unknown distribution: nothing to install them with
    EfiParameters params;
    LogCapture log;
    OpResult result = prepare_uefi(target.mounted(), "unknown", params);
    EXPECT_FALSE(result.ok);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the reason open.
    EXPECT_EQ(result.error.rfind("UEFI 模块检查失败: ", 0), 0u) << result.error;
    EXPECT_TRUE(log.contains(result.error, LogLevel::ERROR)) << log.dump();
    // The parameters are filled in and logged even though the stage fails, and the expected line
    // is built from them so that no architecture is fixed here.
    EXPECT_TRUE(log.contains(fmt::format("EFI 参数: target={}, grub={}, boot={}", params.target, params.grub_file,
                                         params.boot_file),
                             LogLevel::INFO))
        << log.dump();
    EXPECT_FALSE(params.target.empty());
}

TEST(UefiPreparation, PresentModulesPass) {
    ChrootFixture target;
    // Asks for the parameters first, so the module directory written below matches the target
    // prepare_uefi will choose.
    EfiParameters probe = get_grub_efi_parameters();
    target.write_file("/usr/lib/grub/" + probe.target + "/modinfo.sh", "grub_target_cpu=x\n");
    EfiParameters params;
    LogCapture log;
    OpResult result = prepare_uefi(target.mounted(), "debian", params);
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_EQ(params.target, probe.target);
    // With modinfo.sh in place nothing may be run in the target, which shows that no module
    // installation was tried.
    EXPECT_TRUE(target.calls().empty());
}

}  // namespace
