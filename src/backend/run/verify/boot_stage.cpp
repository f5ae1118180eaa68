#include "run/verify/boot_stage.h"

#include <array>
#include <cstdint>
#include <regex>

#include "core/text_util.h"

namespace grub_repair {
namespace {

struct StageText {
    BootStage stage;
    std::string_view name;
    std::string_view label;
};

constexpr std::array<StageText, 6> STAGE_TEXTS{{
    {BootStage::NoLoader, "no_loader", "固件没有找到可启动的引导程序"},
    {BootStage::GrubError, "grub_error", "GRUB 启动后停住"},
    {BootStage::GrubMenu, "grub_menu", "GRUB 菜单已显示"},
    {BootStage::KernelLoaded, "kernel_loaded", "内核和 initramfs 已加载"},
    {BootStage::KernelRunning, "kernel_running", "内核正在运行"},
    {BootStage::Userspace, "userspace", "已到登录提示或应急 shell"},
}};

// A console pattern: a part of the line (or a regular expression over it)
// and what it shows.
struct LinePattern {
    BootStage stage;
    bool error;
    std::string_view text;  // plain part of the line; empty when `regex` is used
    const char* regex;
};

// Checked in order, the most telling first. Sources: SeaBIOS (its screen
// mirrored to the serial port, see verify_machine), OVMF's BdsDxe lines and
// shell, GRUB's boot.img/core.img messages, normal mode and menu, the
// kernel's EFI stub and banner, systemd, getty and the initramfs shell.
const std::vector<LinePattern>& line_patterns() {
    static const std::vector<LinePattern> patterns = {
        // userspace
        {BootStage::Userspace, true, "You are in emergency mode", nullptr},
        {BootStage::Userspace, true, "Give root password for maintenance", nullptr},
        {BootStage::Userspace, true, "Entering emergency mode", nullptr},
        {BootStage::Userspace, true, "", R"(^\(initramfs\))"},
        {BootStage::Userspace, false, "", R"(\blogin:\s*$)"},
        {BootStage::Userspace, false, "", R"(^Welcome to (?!GRUB!).+!\s*$)"},
        {BootStage::Userspace, false, "", R"(\[\s*OK\s*\] (Reached target|Started|Finished) )"},
        {BootStage::Userspace, false, "", R"(systemd\[1\]: )"},
        // kernel running
        {BootStage::KernelRunning, true, "Kernel panic - not syncing", nullptr},
        {BootStage::KernelRunning, false, "", R"((^|\] )Linux version \d)"},
        {BootStage::KernelRunning, false, "", R"(Run /\S+ as init process)"},
        // kernel and initramfs loaded
        {BootStage::KernelLoaded, false, "Loading initial ramdisk", nullptr},
        {BootStage::KernelLoaded, false, "", R"(^\s*Loading Linux )"},
        {BootStage::KernelLoaded, false, "EFI stub: ", nullptr},
        {BootStage::KernelLoaded, false, "Decompressing Linux", nullptr},
        // GRUB menu
        {BootStage::GrubMenu, false, "Use the ^ and v keys to select", nullptr},
        {BootStage::GrubMenu, false, "Press enter to boot the selected OS", nullptr},
        {BootStage::GrubMenu, false, "will be executed automatically in", nullptr},
        {BootStage::GrubMenu, false, "", R"(^\s*Booting [`'].+')"},
        // GRUB started, then stopped
        {BootStage::GrubError, true, "", R"(^\s*error: .+)"},
        {BootStage::GrubError, true, "", R"(^grub rescue>)"},
        {BootStage::GrubError, true, "", R"(^grub>)"},
        {BootStage::GrubError, true, "", R"(^GRUB\s*(Geom|Hard Disk|Read|Floppy) Error)"},
        {BootStage::GrubError, false, "Minimal BASH-like line editing is supported", nullptr},
        {BootStage::GrubError, false, "Welcome to GRUB!", nullptr},
        {BootStage::GrubError, false, "", R"(^GRUB loading)"},
        // the firmware found nothing to start
        {BootStage::NoLoader, true, "No bootable device", nullptr},
        {BootStage::NoLoader, true, "No bootable option or device was found", nullptr},
        {BootStage::NoLoader, true, "", R"(^BdsDxe: failed to load Boot\S+ .*: Access Denied)"},
        {BootStage::NoLoader, true, "Boot failed: not a bootable disk", nullptr},
        {BootStage::NoLoader, true, "", R"(^(Shell>|UEFI Interactive Shell))"},
        {BootStage::NoLoader, false, "Booting from Hard Disk", nullptr},
        {BootStage::NoLoader, false, "", R"(^BdsDxe: (loading|starting) Boot)"},
    };
    return patterns;
}

// Lines are kept to a readable length and to valid UTF-8.
std::string printable(std::string_view line) {
    std::string text = trim(line);
    if (!is_valid_utf8(text))
        for (char& c : text)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return utf8_prefix(text, 200);
}

// The final byte of a CSI code that moves to another row or clears the
// screen (ESC[H, ESC[r;cH, ESC[r;cf, ESC[2J): that starts a new line. A
// move within the row (ESC[nC, ESC[nD) or a colour does not.
bool ends_row(char final) { return final == 'H' || final == 'f' || final == 'J'; }

// SeaBIOS ("No bootable device.", then a reset after 60 s) and OVMF (the
// message, or its shell's prompt) once every boot option failed.
bool is_dead_end(std::string_view line) {
    return contains(line, "No bootable device") || contains(line, "No bootable option or device was found") ||
           starts_with(line, "Shell>");
}

}  // namespace

std::string_view boot_stage_name(BootStage stage) {
    for (const auto& s : STAGE_TEXTS)
        if (s.stage == stage) return s.name;
    return "?";
}

std::optional<BootStage> parse_boot_stage(std::string_view name) {
    for (const auto& s : STAGE_TEXTS)
        if (s.name == name) return s.stage;
    return std::nullopt;
}

std::string_view boot_stage_label(BootStage stage) {
    for (const auto& s : STAGE_TEXTS)
        if (s.stage == stage) return s.label;
    return "?";
}

std::optional<StageSighting> classify_console_line(std::string_view raw) {
    const std::string line = printable(raw);
    if (line.empty()) return std::nullopt;
    // The expressions are compiled once, in the order of the patterns.
    static const std::vector<std::optional<std::regex>> compiled = [] {
        std::vector<std::optional<std::regex>> all;
        for (const LinePattern& p : line_patterns())
            all.push_back(p.regex == nullptr ? std::nullopt : std::optional<std::regex>(std::regex(p.regex)));
        return all;
    }();
    for (size_t i = 0; i < line_patterns().size(); ++i) {
        const LinePattern& p = line_patterns()[i];
        const bool hit = compiled[i] ? std::regex_search(line, *compiled[i]) : contains(line, p.text);
        if (hit) return StageSighting{p.stage, line, p.error, is_dead_end(line)};
    }
    return std::nullopt;
}

std::vector<std::string> console_lines(std::string_view chunk, std::string& rest) {
    // What was left last time (line text without codes, perhaps the start
    // of a cut escape code) goes in front of the new chunk.
    const std::string text = rest + std::string(chunk);
    rest.clear();
    std::vector<std::string> lines;
    std::string current;
    auto end_line = [&] {
        if (!trim(current).empty()) lines.push_back(current);
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\x1b') {
            if (i + 1 >= text.size()) {
                rest = current + text.substr(i);
                return lines;
            }
            if (text[i + 1] == '[') {
                size_t j = i + 2;
                while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
                if (j - i > MAX_ESCAPE_CODE) {
                    // No terminal sends a code this long: dropped, not kept.
                    i = j < text.size() ? j : text.size() - 1;
                    continue;
                }
                if (j >= text.size()) {
                    // The code goes on in the next chunk.
                    rest = current + text.substr(i);
                    return lines;
                }
                if (ends_row(text[j])) end_line();
                i = j;
            } else {
                ++i;  // ESC c, ESC 7, ESC ( B …: two- and three-byte codes
                if ((text[i] == '(' || text[i] == ')') && i + 1 < text.size()) ++i;
            }
            continue;
        }
        if (c == '\n' || c == '\r') {
            end_line();
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') continue;
        current.push_back(c);
        if (current.size() >= MAX_CONSOLE_LINE) end_line();
    }
    rest = current;
    return lines;
}

bool looks_like_prompt(std::string_view unfinished_line) {
    const std::string text = trim(unfinished_line);
    return !text.empty() && std::string_view(">:)#$").find(text.back()) != std::string_view::npos;
}

std::vector<std::string> vga_text_rows(std::string_view screen) {
    std::vector<std::string> rows;
    constexpr size_t COLUMNS = 80, ROWS = 25;
    for (size_t r = 0; r < ROWS && (r + 1) * COLUMNS * 2 <= screen.size(); ++r) {
        std::string row;
        for (size_t c = 0; c < COLUMNS; ++c) {
            auto ch = static_cast<unsigned char>(screen[(r * COLUMNS + c) * 2]);
            row.push_back(ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : ' ');
        }
        while (!row.empty() && row.back() == ' ') row.pop_back();
        if (!trim(row).empty()) rows.push_back(row);
    }
    return rows;
}

std::optional<StageSighting> classify_cpu_state(std::string_view info_registers) {
    static const std::regex rip(R"(RIP=([0-9a-fA-F]{16}))");
    static const std::regex cpl(R"(CPL=(\d))");
    const std::string text(info_registers);
    std::smatch m;
    if (!std::regex_search(text, m, rip)) return std::nullopt;
    const std::uint64_t address = std::stoull(m[1].str(), nullptr, 16);
    const std::string rip_text = m[1].str();
    int level = 0;
    if (std::regex_search(text, m, cpl)) level = std::stoi(m[1].str());
    constexpr std::uint64_t KERNEL_TEXT_START = 0xffffffff80000000ULL;
    if (level == 0 && address >= KERNEL_TEXT_START)
        return StageSighting{BootStage::KernelRunning, "CPU 正在执行内核代码 (RIP=" + rip_text + ")", false};
    return std::nullopt;
}

std::optional<UefiStart> parse_uefi_start(std::string_view raw) {
    static const std::regex start(R"(^BdsDxe: starting (Boot[0-9A-Fa-f]{4} ".*") from (.*)$)");
    const std::string line = printable(raw);
    std::smatch m;
    if (!std::regex_search(line, m, start)) return std::nullopt;
    UefiStart result;
    result.option = m[1].str();
    result.line = line;
    const std::string path = m[2].str();
    // Firmware volumes (the built-in shell) are neither.
    if (starts_with(path, "Fv(")) return result;
    const size_t last = path.rfind('/');
    const std::string tail = last == std::string::npos ? path : path.substr(last + 1);
    result.path = starts_with(tail, "\\") || starts_with(tail, "File(") ? UefiBootPath::Entry : UefiBootPath::Fallback;
    return result;
}

std::optional<StageSighting> BootWatch::feed_line(std::string_view line, double seconds) {
    // The last start of a loader on the disk counts; the built-in shell
    // (a firmware volume) is not one.
    if (auto started = parse_uefi_start(line); started && started->path != UefiBootPath::Unknown)
        uefi_start_ = started;
    auto sighting = classify_console_line(line);
    if (!sighting) return std::nullopt;
    return feed(*sighting, seconds);
}

std::optional<StageSighting> BootWatch::feed(const StageSighting& sighting, double seconds) {
    if (sighting.error) last_error_ = sighting;
    if (!furthest_ || sighting.stage > furthest_->stage) {
        furthest_ = sighting;
        furthest_seconds_ = seconds;
        return sighting;
    }
    // At the same stage, the line naming the failure is the better
    // evidence ("error: unknown filesystem." over "Welcome to GRUB!").
    if (sighting.stage == furthest_->stage && ((sighting.error && !furthest_->error) || sighting.dead_end))
        furthest_ = sighting;
    return std::nullopt;
}

}  // namespace grub_repair
