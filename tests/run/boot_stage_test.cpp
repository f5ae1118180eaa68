// Boot stages told from console text: single lines as a table, then real
// captures (SeaBIOS, OVMF, GRUB, the kernel, systemd) replayed in small
// chunks the way the serial log grows; the VGA text screen, the CPU state
// and how UEFI firmware reached the loader.
#include "run/verify/boot_stage.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace grub_repair {
namespace {

// Binary mode keeps carriage returns, escape bytes and zero bytes as captured, since the parsers
// under test depend on them. A file that can't be opened only records a failure here, because an
// ASSERT can't be used in a function that returns a value. The caller then goes on with an empty
// string.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/verify/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty stage means the line must not count as a sighting at all; error is then not compared.
struct LineCase {
    const char* line;
    std::optional<BootStage> stage;
    bool error;
};

TEST(BootStage, SingleLines) {
    // A stage tells how far the boot got, and the error flag tells whether it went wrong there. So
    // "Welcome to GRUB!" and "error: unknown filesystem." both give GrubError and differ only in
    // the flag. Wording matters as well: a failed load of Boot0001 is a NoLoader error when it
    // ends in "Access Denied", but gives no sighting when it ends in "Not Found".
    const std::vector<LineCase> cases = {
        {"SeaBIOS (version 1.16.2-debian-1.16.2-1)", std::nullopt, false},
        {"Booting from Hard Disk...", BootStage::NoLoader, false},
        {"No bootable device.", BootStage::NoLoader, true},
        {"BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0): Access Denied",
         BootStage::NoLoader, true},
        {"BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0): Not Found",
         std::nullopt, false},
        {"No bootable option or device was found.", BootStage::NoLoader, true},
        {"Shell> ", BootStage::NoLoader, true},
        {"GRUB loading.", BootStage::GrubError, false},
        {"GRUB Geom Error", BootStage::GrubError, true},
        {"Welcome to GRUB!", BootStage::GrubError, false},
        {"error: unknown filesystem.", BootStage::GrubError, true},
        {"error: no such device: 0d1c6a6e-9c3e-4c52-9a0e-5b8a1e0f0a11.", BootStage::GrubError, true},
        {"grub rescue> ", BootStage::GrubError, true},
        {"grub> ", BootStage::GrubError, true},
        {"   Use the ^ and v keys to select which entry is highlighted.", BootStage::GrubMenu, false},
        {"  Booting `Debian GNU/Linux'", BootStage::GrubMenu, false},
        {"Loading Linux 6.1.0-50-amd64 ...", BootStage::KernelLoaded, false},
        {"Loading initial ramdisk ...", BootStage::KernelLoaded, false},
        {"EFI stub: Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path", BootStage::KernelLoaded, false},
        {"[    0.000000] Linux version 6.1.0-50-amd64 (debian-kernel@lists.debian.org)", BootStage::KernelRunning,
         false},
        {"[    3.910961] Run /init as init process", BootStage::KernelRunning, false},
        {"[    4.1] Kernel panic - not syncing: VFS: Unable to mount root fs", BootStage::KernelRunning, true},
        {"Welcome to Debian GNU/Linux 12 (bookworm)!", BootStage::Userspace, false},
        {"[  OK  ] Reached target multi-user.target - Multi-User System.", BootStage::Userspace, false},
        {"e2e-target login: ", BootStage::Userspace, false},
        {"You are in emergency mode. After logging in, type \"journalctl -xb\"", BootStage::Userspace, true},
        {"(initramfs) ", BootStage::Userspace, true},
        {"Begin: Loading essential drivers ... done.", std::nullopt, false},
    };
    for (const LineCase& c : cases) {
        auto sighting = classify_console_line(c.line);
        // Both sides must agree on whether there is a sighting before either optional is
        // dereferenced below.
        ASSERT_EQ(sighting.has_value(), c.stage.has_value()) << c.line;
        if (!sighting) continue;
        EXPECT_EQ(sighting->stage, *c.stage) << c.line;
        EXPECT_EQ(sighting->error, c.error) << c.line;
    }
}

TEST(BootStage, NamesAreFixedAndParseBack) {
    // Must list one name for each entry of ALL_BOOT_STAGES, in the same order: the loop walks the
    // stages and indexes this list without a bounds check.
    const std::vector<std::string> names = {"no_loader",     "grub_error",     "grub_menu",
                                            "kernel_loaded", "kernel_running", "userspace"};
    size_t i = 0;
    for (BootStage stage : ALL_BOOT_STAGES) {
        EXPECT_EQ(boot_stage_name(stage), names[i]);
        EXPECT_EQ(parse_boot_stage(names[i]), stage);
        ++i;
    }
    // The start of a valid name, here of kernel_loaded and kernel_running, is not accepted.
    EXPECT_FALSE(parse_boot_stage("kernel"));
    // Stages compare in boot order, so a GRUB that only started or failed ranks below one that
    // showed its menu.
    EXPECT_LT(BootStage::GrubError, BootStage::GrubMenu);
}

TEST(BootStage, CursorMovesEndLinesAndCodesCutAcrossChunksAreJoined) {
    // GRUB's menu on a serial terminal: rows drawn by cursor moves, no line feeds.
    std::string rest;
    // The move before the text and the two after it yield no empty lines of their own, so exactly
    // one line comes out, with its spaces kept.
    auto lines = console_lines("\x1b[22;1H   The highlighted entry will be executed automatically in 1s. "
                               "\x1b[5;78H\x1b[22;1H",
                               rest);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "   The highlighted entry will be executed automatically in 1s. ");
    // An escape code cut in two: nothing of it reaches the line.
    lines = console_lines("Loading Linux 6.1 ...\x1b[0", rest);
    EXPECT_TRUE(lines.empty());
    // The rest string carries the unfinished text and the half code over from the previous call.
    // Joined, they form a colour code, which is dropped without ending the line, unlike a cursor
    // move: X follows the dots directly. The carriage return and line feed together end one line,
    // not two.
    lines = console_lines(";37mX\r\n", rest);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Loading Linux 6.1 ...X");
    EXPECT_TRUE(rest.empty());
}

// Holds the stage of each line that feed_line reported as an advance, in order, and the watch
// itself for questions about the final state.
struct Replay {
    std::vector<BootStage> advances;
    BootWatch watch;
};

// The capture fed in pieces of `chunk` bytes, and at its end (the console
// gone quiet) the unfinished line when it looks like a prompt, as the run
// does: prompts have no line end.
Replay replay(const std::string& text, size_t chunk) {
    Replay r;
    // Has to outlive the loop: a line or escape code cut at a chunk border is completed from here
    // on the next pass.
    std::string rest;
    // The chunk size must not be zero, or the position would never move. The last piece may be
    // shorter, as substr stops at the end of the text; an empty text skips the loop.
    for (size_t at = 0; at < text.size(); at += chunk)
        for (const std::string& line : console_lines(text.substr(at, chunk), rest))
            if (auto advanced = r.watch.feed_line(line, 0)) r.advances.push_back(advanced->stage);
    if (looks_like_prompt(rest))
        if (auto advanced = r.watch.feed_line(rest, 0)) r.advances.push_back(advanced->stage);
    return r;
}

// One capture and the state expected after all of it was fed. Evidence is compared without the
// blank after a prompt, so "grub> " is expected as "grub>".
struct CaptureCase {
    const char* file;
    std::vector<BootStage> advances;
    BootStage furthest;
    const char* evidence;
    bool dead_end;
    UefiBootPath path;
    const char* last_error;  // "" for none
};

TEST(BootStage, RealCaptures) {
    using S = BootStage;
    // The rows show that a capture may begin at a later stage, as the serial one does with
    // GrubMenu, and that an error does not vanish when the boot goes on: the fallback capture
    // reaches Userspace, is no dead end, and still reports the video mode message as its last
    // error.
    const std::vector<CaptureCase> cases = {
        {"seabios-no-bootable-device.log", {S::NoLoader}, S::NoLoader, "No bootable device.", true,
         UefiBootPath::Unknown, "No bootable device."},
        {"ovmf-no-loader-shell.log", {S::NoLoader}, S::NoLoader, "Shell>", true, UefiBootPath::Unknown, "Shell>"},
        {"ovmf-temporary-entry-grub-prompt.log", {S::NoLoader, S::GrubError}, S::GrubError, "grub>", false,
         UefiBootPath::Entry, "grub>"},
        {"grub-serial-menu-to-userspace.log", {S::GrubMenu, S::KernelLoaded, S::KernelRunning, S::Userspace},
         S::Userspace, "[    7.912628] systemd[1]: Inserted module 'autofs4'", false, UefiBootPath::Unknown, ""},
        {"ovmf-fallback-to-userspace.log",
         {S::NoLoader, S::GrubError, S::GrubMenu, S::KernelLoaded, S::KernelRunning, S::Userspace}, S::Userspace,
         "[    7.669512] systemd[1]: Inserted module 'autofs4'", false, UefiBootPath::Fallback,
         "error: no suitable video mode found."},
    };
    for (const CaptureCase& c : cases) {
        const std::string text = fixture(c.file);
        // Five bytes cut most lines and many codes apart, and the full size cuts nothing. The
        // results must not depend on where the cuts fall.
        for (size_t chunk : {size_t{5}, size_t{4096}, text.size()}) {
            SCOPED_TRACE(std::string(c.file) + " in pieces of " + std::to_string(chunk));
            Replay r = replay(text, chunk);
            EXPECT_EQ(r.advances, c.advances);
            ASSERT_TRUE(r.watch.furthest());
            EXPECT_EQ(r.watch.furthest()->stage, c.furthest);
            EXPECT_EQ(r.watch.furthest()->evidence, c.evidence);
            EXPECT_EQ(r.watch.at_dead_end(), c.dead_end);
            // A capture with no start line seen and one whose start line gave no known path both
            // compare as Unknown.
            EXPECT_EQ(r.watch.uefi_start() ? r.watch.uefi_start()->path : UefiBootPath::Unknown, c.path);
            EXPECT_EQ(r.watch.last_error() ? r.watch.last_error()->evidence : "", c.last_error);
        }
    }
}

// Text cut in mid-line must be refused, or half a log line would be judged before its remainder
// arrives. The blank after a prompt is optional.
TEST(BootStage, OnlyPromptsAreTakenWithoutALineEnd) {
    for (const char* prompt : {"grub rescue> ", "grub>", "Shell> ", "e2e-target login: ", "(initramfs) "})
        EXPECT_TRUE(looks_like_prompt(prompt)) << prompt;
    for (const char* cut : {"[    7.912628] systemd[1]: In", "Loading Linu", "", "   "})
        EXPECT_FALSE(looks_like_prompt(cut)) << cut;
}

TEST(BootStage, TemporaryEntryNamedInTheStartLine) {
    Replay r = replay(fixture("ovmf-temporary-entry-grub-prompt.log"), 64);
    ASSERT_TRUE(r.watch.uefi_start());
    // The option is the boot number with its quoted name, without the device path that follows in
    // the line.
    EXPECT_EQ(r.watch.uefi_start()->option, "Boot0004 \"grub-repair verify\"");
    auto fallback = parse_uefi_start("BdsDxe: starting Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0)");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->path, UefiBootPath::Fallback);
    // The firmware's built-in shell has a valid start line, so a result comes back, but its path
    // stays Unknown.
    auto shell = parse_uefi_start("BdsDxe: starting Boot0002 \"EFI Internal Shell\" from Fv(7CB8BDC9)/FvFile(7C04A583)");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->path, UefiBootPath::Unknown);
    // Loading is only announced here; a start needs the "starting" line.
    EXPECT_FALSE(parse_uefi_start("BdsDxe: loading Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x2,0x0)"));
}

TEST(BootStage, VgaTextScreenOfSeaBios) {
    const std::vector<std::string> rows = vga_text_rows(fixture("seabios-screen.bin"));
    // Must stop the test when there are no rows, as front() and back() need at least one.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "SeaBIOS (version 1.16.2-debian-1.16.2-1)");
    EXPECT_EQ(rows.back(), "No bootable device.");
    BootWatch watch;
    // Screen rows go through the same feed_line as serial lines, so a machine without serial
    // output is judged by the same rules.
    for (const std::string& row : rows) watch.feed_line(row, 1);
    ASSERT_TRUE(watch.furthest());
    EXPECT_TRUE(watch.at_dead_end());
    // A screen in graphics mode leaves zeros there: no rows.
    EXPECT_TRUE(vga_text_rows(std::string(4000, '\0')).empty());
}

TEST(BootStage, CpuStateShowsARunningKernelOnly) {
    // Lines of the monitor's "info registers" in SeaBIOS, in GRUB (32-bit),
    // in the kernel and in a user process.
    EXPECT_FALSE(classify_cpu_state("EAX=00000000 EBX=00000000\nEIP=0000b7b9 EFL=00000246 [---Z-P-] CPL=0 II=0"));
    // Privilege level 0 alone is not enough: firmware and GRUB run there too, at low addresses.
    EXPECT_FALSE(classify_cpu_state("RIP=000000003e8b21f0 RFL=00000246 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=0"));
    EXPECT_FALSE(classify_cpu_state("RIP=00007f3a1c2d4e10 RFL=00000202 [-------] CPL=3 II=0 A20=1 SMM=0 HLT=0"));
    // The address lies in the upper half, where the kernel lives, and the level is 0. A halted
    // processor (HLT=1) still counts, since an idle kernel halts. The RIP line is found even
    // though another register line precedes it.
    auto kernel = classify_cpu_state("RAX=0\nRIP=ffffffff81e9b0ce RFL=00000246 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=1");
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->stage, BootStage::KernelRunning);
    EXPECT_NE(kernel->evidence.find("ffffffff81e9b0ce"), std::string::npos);
}

// The first error seen within a stage replaces the harmless line as evidence, and a later error in
// that stage does not displace it. The time stays that of reaching the stage, 1 and not 2, while
// last_error moves on to the newest error, the prompt fed at 3.
TEST(BootStage, SameStageKeepsTheErrorAsEvidence) {
    BootWatch watch;
    watch.feed_line("Welcome to GRUB!", 1);
    EXPECT_FALSE(watch.feed_line("error: unknown filesystem.", 2));  // no advance
    watch.feed_line("grub rescue> ", 3);
    EXPECT_EQ(watch.furthest()->evidence, "error: unknown filesystem.");
    EXPECT_EQ(watch.furthest_seconds(), 1);
    EXPECT_EQ(watch.last_error()->evidence, "grub rescue>");
}

}  // namespace
}  // namespace grub_repair
