/*
 * Fills the loader directory on the ESP by hand, from EFI images already present in the target. A
 * list of likely paths, extended by a walk through the ESP's EFI tree, is reduced to at most one
 * shim and one GRUB image, which are copied under the names the boot chain expects. If no GRUB
 * image is found, one is generated with grub2-mkimage, whether or not shim was copied. The order
 * of the candidate list matters, because a later match replaces an earlier one.
 */
#include "bootloader/manual_efi_install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "installed_system/target.h"
#include "core/command_runner.h"
#include "bootloader/efi_copy.h"
#include "bootloader/shim_chain.h"
#include "storage/esp_paths.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

const std::vector<std::string> VENDOR_DIRS = {"centos", "redhat", "fedora", "rocky", "almalinux", "BOOT", "boot"};
// These modules are built into the image, so it can read the partition table and the listed file
// systems before it loads anything from its prefix directory.
const std::vector<std::string> MKIMAGE_MODULES = {
    "part_gpt", "part_msdos", "fat",    "ext2",   "xfs",           "btrfs",         "normal",
    "boot",     "linux",      "configfile", "search", "search_fs_uuid", "search_fs_file"};
constexpr int MKIMAGE_TIMEOUT = 60;

// Depth first: a directory's own files, then each subdirectory's tree, in
// listing order. Symbolic links to directories are not entered. Returns
// false when a listing failed, which ends the whole walk.
bool walk_efi_files(const Target& target, const std::string& dir, std::vector<std::string>& out) {
    auto names = list_target_dir(target.root(), dir);
    if (!names) return false;
    std::vector<std::string> subdirs;
    for (const auto& name : *names) {
        const std::string path = dir + "/" + name;
        // The false asks for the link itself and not its destination. A link to a directory is
        // thus no directory here, and the target_is_dir test below keeps it from being taken as a
        // file when its name ends in .efi.
        auto st = stat_in_target(target.root(), path, false);
        if (st && S_ISDIR(st->st_mode)) {
            subdirs.push_back(path);
        } else if (!target_is_dir(target.root(), path) && has_efi_suffix(name)) {
            out.push_back(path);
        }
    }
    // Subdirectories wait until the directory's own files are in the list. When one of them fails,
    // the paths collected so far stay in `out`.
    for (const auto& sub : subdirs) {
        if (!walk_efi_files(target, sub, out)) return false;
    }
    return true;
}

struct Sources {
    std::optional<std::string> shim;
    std::optional<std::string> grub;
};

// The last existing candidate of each kind wins.
Sources classify_candidates(const Target& target, const std::vector<std::string>& candidates) {
    Sources sources;
    for (const auto& candidate : candidates) {
        if (!target_exists(target.root(), candidate)) continue;
        log_info("找到 EFI 文件: " + target.host_path(candidate));
        const std::string lowered = to_lower_ascii(candidate);
        // The whole path is searched, so shim has to be tested first: ".../EFI/grub/shimx64.efi"
        // contains both words and is a shim.
        if (contains(lowered, "shim")) {
            sources.shim = candidate;
        } else if (contains(lowered, "grub")) {
            sources.grub = candidate;
        }
    }
    return sources;
}

// A null success_format suppresses the success message. Otherwise the format takes the source and
// then the destination, and fmt::runtime is needed because it is not known at compile time.
bool copy_logged(const Target& target, const std::string& src, const std::string& dst,
                 const char* success_format) {
    std::string error;
    if (!copy_efi_image(target, src, dst, &error)) {
        log_error("手动安装 EFI 文件失败: " + error);
        return false;
    }
    if (success_format) {
        log_success(fmt::format(fmt::runtime(success_format), target.host_path(src), target.host_path(dst)));
    }
    return true;
}

bool build_image(const Target& target, const std::string& efi_target, const std::string& output) {
    // The command runs through the target, so the output and the prefix are target paths. The
    // prefix /boot/grub2 is where the finished image looks for its configuration and further
    // modules.
    std::vector<std::string> words = {"grub2-mkimage", "-o", output, "-O", efi_target, "-p", "/boot/grub2"};
    words.insert(words.end(), MKIMAGE_MODULES.begin(), MKIMAGE_MODULES.end());
    CommandResult result =
        target.run(words, "使用 grub-mkimage 生成 EFI 文件", MKIMAGE_TIMEOUT);
    // A successful exit is not enough: the output file must also be there.
    if (result.success && target_exists(target.root(), output)) {
        log_success("✓ 成功生成 EFI 文件: " + target.host_path(output));
        return true;
    }
    log_error("生成 EFI 文件失败: " + result.stderr_text);
    return false;
}

}  // namespace

std::vector<std::string> manual_efi_candidates(const Target& target, const std::string& efi_target,
                                                const std::string& efi_grub_file) {
    std::vector<std::string> candidates;
    // Seven directories with four names each give 28 paths, listed whether they exist or not. Some
    // repeat, for instance when efi_grub_file is itself "grubx64.efi"; the classification just
    // sets the same value again.
    for (const auto& sub : VENDOR_DIRS) {
        for (const auto& file : {efi_grub_file, std::string("shimx64.efi"), std::string("shim.efi"),
                                 std::string("grubx64.efi")}) {
            candidates.push_back(ESP_EFI_DIR + "/" + sub + "/" + file);
        }
    }
    candidates.push_back(ESP_MOUNT + "/" + efi_grub_file);
    candidates.push_back(ESP_MOUNT + "/shimx64.efi");
    candidates.push_back("/usr/lib/grub/" + efi_target + "/grubx64.efi");
    candidates.push_back(ESP_EFI_DIR + "/centos/grubx64.efi");
    candidates.push_back(ESP_EFI_DIR + "/centos/shimx64.efi");
    candidates.push_back("/usr/share/grub2/grubx64.efi");
    // The walk comes last, so files really found on the ESP take precedence over the fixed paths.
    // Its result is not used: after a failed listing, the candidates gathered so far still count.
    if (target_exists(target.root(), ESP_EFI_DIR)) walk_efi_files(target, ESP_EFI_DIR, candidates);
    return candidates;
}

bool manual_install_efi_files(const Target& target, const std::string& efi_target,
                               const std::string& efi_grub_file, const std::string& /*efi_boot_file*/,
                               const std::string& bootloader_id) {
    log_step("手动安装 EFI 文件", "目标: " + efi_grub_file);
    const std::string target_dir = ESP_EFI_DIR + "/" + bootloader_id;
    std::string error;
    // The directory must exist before either route, as both the copies and the generated image are
    // written into it.
    if (!make_target_dirs(target.root(), target_dir, 0755, &error)) {
        log_error("创建 EFI 目录失败: " + error);
        return false;
    }
    log_info("创建/确认 EFI 目录: " + target.host_path(target_dir));

    Sources sources = classify_candidates(target, manual_efi_candidates(target, efi_target, efi_grub_file));
    // The GRUB image gets this name whatever its source was called. It is also the output path
    // when an image has to be generated.
    const std::string grub_target = target_dir + "/" + efi_grub_file;
    // Shim keeps its own name: it starts the GRUB image by that image's name.
    if (sources.grub && !copy_logged(target, *sources.grub, grub_target, "✓ 复制 GRUB: {} -> {}")) {
        return false;
    }
    if (sources.shim && !copy_logged(target, *sources.shim, target_dir + "/" + shim_chain_names(efi_grub_file).shim,
                                     "✓ 复制 Shim: {} -> {}")) {
        return false;
    }
    // A shim that was found has already been copied by now, and the outcome of the build decides
    // the result.
    if (!sources.grub) {
        // Shim alone would find no GRUB to start: build one.
        log_warning(sources.shim ? "只找到 shim，没有 GRUB 映像，尝试使用 grub-mkimage 生成..."
                                 : "未找到现有 EFI 文件，尝试使用 grub-mkimage 生成...");
        return build_image(target, efi_target, grub_target);
    }
    return true;
}

}  // namespace grub_repair
