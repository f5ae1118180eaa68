/*
 * Finds out whether Secure Boot is on by asking two sources in turn. check_secure_boot_status()
 * tries mokutil first and reads the firmware's SecureBoot variable only if that gave no answer.
 * Each source returns no value when it cannot tell, and exceptions are caught inside it, so a
 * failing source leads on to the next. If both fail, is_efi_booted() only decides which message is
 * logged; the state returned is the same, with `supported` false.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/command_runner.h"
#include "core/log.h"
#include "platform/platform_probes.h"
#include "platform/system_root.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {

constexpr int MOKUTIL_TIMEOUT = 10;  // seconds
// efivarfs file of the UEFI global variable SecureBoot: four attribute bytes,
// then the data; the first data byte is 1 when Secure Boot is on.
constexpr const char* SECURE_BOOT_VARIABLE =
    "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Both sources end here, so a state that was found is logged once and has `supported` set.
SecureBootState report(bool enabled) {
    log_info(enabled ? "Secure Boot 状态: 已启用" : "Secure Boot 状态: 已禁用");
    return {true, enabled};
}

std::optional<SecureBootState> from_mokutil() {
    try {
        CommandResult result = run_command({"mokutil", "--sb-state"}, "检查 Secure Boot 状态", MOKUTIL_TIMEOUT,
                                           probe_options());
        // A tool that fails says nothing about the state, so this is no value and not "disabled".
        if (!result.success) return std::nullopt;
        std::string output = to_lower_ascii(result.stdout_text);
        // "disabled" does not contain "enabled", so this order is the whole rule.
        if (contains(output, "enabled")) return report(true);
        if (contains(output, "disabled")) return report(false);
    } catch (const std::exception&) {
    }
    // Reached when the output has neither word or the command threw; the caller then turns to the
    // variable.
    return std::nullopt;
}

// Throws on failure, unlike the other helpers here; from_efi_variable() turns that into a log line
// and no value.
std::string read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    std::string bytes;
    char buffer[256];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // close() may change errno, so the reason is kept before the descriptor is released.
            int read_errno = errno;
            ::close(fd);
            throw std::system_error(read_errno, std::generic_category(), path);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return bytes;
}

std::optional<SecureBootState> from_efi_variable() {
    try {
        const std::string path = system_path(SECURE_BOOT_VARIABLE);
        // This form of exists() can throw, for instance when a parent directory may not be
        // searched; the handler below covers it.
        if (!std::filesystem::exists(path)) return std::nullopt;
        auto enabled = secure_boot_from_variable(read_whole(path));
        if (!enabled) return std::nullopt;
        return report(*enabled);
    } catch (const std::exception& e) {
        log_debug(std::string("通过 efi 变量检查 Secure Boot 失败: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace

std::optional<bool> secure_boot_from_variable(std::string_view bytes) {
    // The value is the fifth byte, at index 4. The bytes 06 00 00 00 01 give true, 06 00 00 00 00
    // give false, and four bytes alone give no value.
    if (bytes.size() < 5) return std::nullopt;
    return static_cast<unsigned char>(bytes[4]) == 1;
}

SecureBootState check_secure_boot_status() {
    if (auto state = from_mokutil()) return *state;
    if (auto state = from_efi_variable()) return *state;
    // A BIOS boot has no Secure Boot: nothing to warn about.
    if (!is_efi_booted()) {
        log_info("Live 系统以 BIOS 启动，没有 Secure Boot");
        // `enabled` has no meaning while `supported` is false, so callers need to look at
        // `supported` first.
        return {false, false};
    }
    log_warning("无法检测 Secure Boot 状态");
    return {false, false};
}

}  // namespace grub_repair
