// Real disk images on loop devices for tests that mount things: a sparse
// image file, a partition table, one loop device with its partitions, and
// file systems on them. Everything is taken down again at the end of the
// scope, also when a test fails half way: mounts below the image's own
// directories and mounts of its partitions are unmounted, the partitions
// and the loop device are detached and the image file is deleted.
//
// A Btrfs partition needs at least 110 MiB. Needs root, losetup, sfdisk,
// partx and the mkfs tools; call
// loop_images_unavailable_reason() first and skip when it is not empty:
//
//   if (auto why = loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
//   LoopImage image(64, PartitionTable::gpt, {{16, GPT_LINUX}, {0, GPT_LINUX}});
//   image.format_ext4(1);
//   image.fill_ext4(1, tree.path());
//   std::string root = image.partition(1);   // "/dev/loop3p1"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace grub_repair::testing {

// Empty when loop images can be made here, else why not.
std::string loop_images_unavailable_reason();

enum class PartitionTable { gpt, mbr };

// Partition type words as sfdisk takes them.
inline constexpr const char* GPT_LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline constexpr const char* GPT_ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr const char* GPT_BIOS_BOOT = "21686148-6449-6E6F-744E-656564454649";
inline constexpr const char* MBR_LINUX = "83";
inline constexpr const char* MBR_ESP = "ef";

struct PartitionSpec {
    std::uint64_t size_mib = 0;  // 0: the rest of the disk (last partition only)
    std::string type = GPT_LINUX;
};

class LoopImage {
public:
    // Makes a sparse image of size_mib MiB, partitions it and attaches it.
    // Throws std::runtime_error (with the failing command's output) when a
    // step fails; whatever was set up by then is taken down again.
    LoopImage(std::uint64_t size_mib, PartitionTable table, const std::vector<PartitionSpec>& partitions);
    ~LoopImage();
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;

    const std::string& image_path() const { return image_path_; }
    const std::string& device() const { return device_; }  // "/dev/loopN"
    // Device path of partition number (1-based): "/dev/loopNpK".
    std::string partition(int number) const;
    int partition_count() const { return static_cast<int>(partition_count_); }

    // File systems. `label` empty: none.
    void format_ext4(int number, const std::string& label = "");
    void format_vfat(int number, const std::string& label = "");
    // mkfs.btrfs, then creates each subvolume (nested paths like "@/var"
    // need their parents listed first).
    void format_btrfs(int number, const std::vector<std::string>& subvolumes = {}, const std::string& label = "");

    // Copies the contents of a host directory (with owners, modes, links)
    // into the root of partition `number` (any mountable file system), or
    // below `subvolume` of a Btrfs partition.
    void fill(int number, const std::string& host_dir, const std::string& subvolume = "");
    void fill_ext4(int number, const std::string& host_dir) { fill(number, host_dir); }

    // Mounts a partition below the image's own directory and returns the
    // mount point; `options` go to mount -o. Unmounted by unmount() or at
    // the end of the scope.
    std::string mount(int number, const std::string& options = "");
    void unmount(const std::string& mount_point);

private:
    void attach();
    void wait_for_partitions();
    void run_on_partition(int number, const std::vector<std::string>& command);
    void tear_down() noexcept;

    std::string dir_;         // the image's own directory below /tmp
    std::string image_path_;
    std::string device_;
    std::size_t partition_count_ = 0;
    int mount_counter_ = 0;
};

// Mount points (from /proc/self/mountinfo) at or below `prefix`, deepest first.
std::vector<std::string> mounts_below(const std::string& prefix);

// Runs a system tool (no shell) found in the system's own directories, never
// through PATH, and returns its exit status; both outputs go to `output`.
int run_quiet(const std::vector<std::string>& command, std::string* output = nullptr);

}  // namespace grub_repair::testing
