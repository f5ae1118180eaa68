/*
 * Puts a copy of the installed boot loader at the removable-media path of the ESP. The public
 * function makes sure the boot directory exists, has a GRUB image searched for below the ESP's EFI
 * directory, and then takes one of two routes: a single copy of that image, or, when shim stands
 * beside it, a series of copies that ends with shim. Paths are kept as seen inside the target, and
 * host paths appear in log messages only. The first copy that fails ends the work with false, and
 * files copied before it stay in place.
 */
#include "bootloader/efi_fallback.h"

#include <fmt/format.h>

#include <optional>
#include <vector>
#include <utility>

#include "bootloader/efi_copy.h"
#include "bootloader/shim_chain.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "storage/esp_paths.h"

namespace grub_repair {
namespace {

// The first name with an EFI suffix wins, so the listing order decides between several. A missing
// directory and a failed listing both give no value, which lets the caller go on to its next
// directory.
std::optional<std::string> first_efi_file_in(const Target& target, const std::string& dir) {
    if (!target_exists(target.root(), dir)) return std::nullopt;
    auto names = list_target_dir(target.root(), dir);
    if (!names) return std::nullopt;
    for (const auto& name : *names) {
        if (has_efi_suffix(name)) return dir + "/" + name;
    }
    return std::nullopt;
}

std::optional<std::string> find_source(const Target& target, const std::string& efi_dir,
                                       const std::string& efi_grub_file, const std::string& bootloader_id) {
    const std::string id_lower = to_lower_ascii(bootloader_id);
    // With the id "GRUB" and the file "grubx64.efi" these are EFI/GRUB/grubx64.efi and
    // EFI/grub/grubx64.efi. The exact spelling is tried first.
    const std::vector<std::string> candidates = {
        efi_dir + "/" + bootloader_id + "/" + efi_grub_file,
        efi_dir + "/" + id_lower + "/" + to_lower_ascii(efi_grub_file),
    };
    for (const auto& candidate : candidates) {
        if (target_exists(target.root(), candidate)) return candidate;
    }
    log_warning("找不到源 EFI 文件，尝试查找任何 .efi 文件");
    // The directories named after the id come before the generic ones. For the id "GRUB" the same
    // two directories appear twice, which only repeats a search that found nothing.
    for (const auto& dir : {efi_dir + "/" + bootloader_id, efi_dir + "/" + id_lower, efi_dir + "/grub",
                            efi_dir + "/GRUB"}) {
        if (auto found = first_efi_file_in(target, dir)) {
            log_info("找到替代源文件: " + target.host_path(*found));
            return found;
        }
    }
    return std::nullopt;
}

// "/boot/efi/EFI/GRUB/grubx64.efi" gives "/boot/efi/EFI/GRUB". A path without a slash comes back
// whole, because substr then runs to the end.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool copy_to_fallback(const Target& target, const std::string& src, const std::string& dst) {
    std::string error;
    if (copy_efi_image(target, src, dst, &error)) return true;
    log_error("复制 EFI fallback 文件失败: " + error);
    return false;
}

// The GRUB image's directory also holds shim: firmware that trusts only the
// Microsoft keys starts shim, never the GRUB image itself. The fallback
// directory then gets shim as its boot image with the signed GRUB, shim's
// helpers and the GRUB configuration stub beside it under their own names
// (the signed GRUB reads grub.cfg from its own directory). Shim goes last,
// so it never stands there without the GRUB image it starts.
bool install_shim_chain(const Target& target, const std::string& grub_source, const std::string& boot_dir,
                        const std::string& efi_grub_file, const std::string& efi_boot_file) {
    const std::string loader_dir = parent_of(grub_source);
    const ShimChainNames names = shim_chain_names(efi_grub_file);
    log_info("引导目录中有 shim，回退路径保留安全启动链: " + target.host_path(loader_dir));
    // GRUB is the one entry added without an existence check, since its path comes from a search
    // that found it. It is written under efi_grub_file even if the source is spelled in another
    // case.
    std::vector<std::pair<std::string, std::string>> copies = {{grub_source, boot_dir + "/" + efi_grub_file}};
    for (const auto& name : {names.mok_manager, names.fallback, std::string("grub.cfg")}) {
        // A helper that is absent is simply left out, but one that exists and cannot be copied
        // makes the whole installation fail.
        if (target_exists(target.root(), loader_dir + "/" + name)) {
            copies.emplace_back(loader_dir + "/" + name, boot_dir + "/" + name);
        }
    }
    for (const auto& [src, dst] : copies) {
        if (!copy_to_fallback(target, src, dst)) return false;
        log_info(fmt::format("  复制: {} -> {}", target.host_path(src), target.host_path(dst)));
    }
    const std::string shim = loader_dir + "/" + names.shim;
    // Shim gives up its own name here, because firmware looks for the boot image name on this
    // path.
    const std::string fallback_path = boot_dir + "/" + efi_boot_file;
    if (!copy_to_fallback(target, shim, fallback_path)) return false;
    log_success(fmt::format("✓ EFI fallback 安装成功: {} -> {}", target.host_path(shim),
                            target.host_path(fallback_path)));
    return true;
}

// Shim beside a GRUB image that carries the machine's GRUB image name.
bool is_shim_chain(const Target& target, const std::string& source, const std::string& efi_grub_file) {
    const std::string name = source.substr(source.rfind('/') + 1);
    // Case is ignored because the search also accepts lower-case spellings. An image with a
    // different name, found by the wider search, takes the single-copy route.
    if (to_lower_ascii(name) != to_lower_ascii(efi_grub_file)) return false;
    return target_exists(target.root(), parent_of(source) + "/" + shim_chain_names(efi_grub_file).shim);
}

}  // namespace

bool install_efi_fallback(const Target& target, const std::string& efi_grub_file, const std::string& efi_boot_file,
                          const std::string& bootloader_id) {
    log_step("安装 EFI Fallback", "目标文件: " + efi_boot_file);
    const std::string efi_dir = esp_efi_dir(target.root());
    const std::string boot_dir = esp_boot_dir(target.root(), efi_dir);
    // The directory is created before the source is searched for, so it can remain even when no
    // source turns up.
    if (!target_exists(target.root(), boot_dir)) {
        std::string error;
        if (!make_target_dirs(target.root(), boot_dir, 0755, &error)) {
            log_error("创建 Boot 目录失败: " + error);
            return false;
        }
        log_info("创建 Boot 目录: " + target.host_path(boot_dir));
    }
    auto source = find_source(target, efi_dir, efi_grub_file, bootloader_id);
    if (!source) {
        log_error("无法找到源 EFI 文件");
        return false;
    }
    if (is_shim_chain(target, *source, efi_grub_file)) {
        return install_shim_chain(target, *source, boot_dir, efi_grub_file, efi_boot_file);
    }
    const std::string fallback_path = boot_dir + "/" + efi_boot_file;
    std::string error;
    if (!copy_efi_image(target, *source, fallback_path, &error)) {
        log_error("复制 EFI fallback 文件失败: " + error);
        return false;
    }
    log_success(fmt::format("✓ EFI fallback 安装成功: {} -> {}", target.host_path(*source),
                            target.host_path(fallback_path)));
    return true;
}

}  // namespace grub_repair
