// Reaching the files of the mounted target from the host.
//
// The installed system is outside input: its symbolic links must resolve as
// they would for the target's own programs (an absolute link points into the
// target, ".." stops at the target's root), never onto the live system.
// Every path below is a path of the target ("/etc/os-release"), resolved
// with openat2(RESOLVE_IN_ROOT) below an open handle on the target's root.
//
// The live system's /dev, /dev/pts, /proc, /sys and /run are bound into a
// mounted target, so a link inside the target can still lead onto them
// ("/boot/loader/entries/x.conf -> /dev/sda"). Reads and writes of file
// contents therefore accept only regular files (directories for listings)
// that lie on the target's own file systems, checked on the opened file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace grub_repair {

// Every text file the tool reads from a target is far smaller than this.
inline constexpr size_t MAX_TARGET_TEXT_BYTES = 1 << 20;

// An open handle on the directory that target paths resolve below. Opened
// once per target and shared by every lookup; it keeps the file system
// busy, so it must be closed before that file system is unmounted.
class TargetRoot {
public:
    TargetRoot() = default;
    // Opens the target's root. A path that cannot be opened gives a handle
    // whose every lookup fails with the reason.
    explicit TargetRoot(std::string path);
    // The live system's own root: its files may lie on any file system.
    static TargetRoot live(std::string path);
    ~TargetRoot();
    TargetRoot(TargetRoot&& other) noexcept;
    TargetRoot& operator=(TargetRoot&& other) noexcept;
    TargetRoot(const TargetRoot&) = delete;
    TargetRoot& operator=(const TargetRoot&) = delete;

    // Host path of the root, as it was given.
    const std::string& path() const { return path_; }
    // The directory descriptor, or -errno when it could not be opened.
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Whether an opened file lies on one of the target's own file systems
    // (not on a live pseudo file system bound into it).
    bool holds(const struct stat& st) const;
    void close();

    // Called with the target path before every write, copy, link, removal
    // or directory creation through this handle, so a caller can keep what
    // was there first. Not called for handles without a watch.
    using WriteWatch = std::function<void(const std::string& path)>;
    void set_write_watch(WriteWatch watch) { write_watch_ = std::move(watch); }
    void notify_write(const std::string& path) const {
        if (write_watch_) write_watch_(path);
    }

private:
    std::string path_;
    int fd_ = -9;  // -EBADF
    std::vector<dev_t> foreign_devices_;
    WriteWatch write_watch_;
};

// Host path of a target path, for log lines: root + "/" + path less its leading "/".
std::string host_path(const std::string& root, const std::string& target_path);

// Opens a target path; returns the descriptor or -errno. Symbolic links,
// the last component's included, are followed inside the target. No check
// of the file's kind or file system: for callers that look before they use.
int open_in_target(const TargetRoot& root, const std::string& path, int flags, mode_t mode = 0);

// stat() inside the target; follow_last=false gives lstat() of the last component.
std::optional<struct stat> stat_in_target(const TargetRoot& root, const std::string& path,
                                          bool follow_last = true);
bool target_exists(const TargetRoot& root, const std::string& path);
bool target_is_dir(const TargetRoot& root, const std::string& path);
bool target_is_file(const TargetRoot& root, const std::string& path);

// Where the target path really lies, as a host path (links resolved inside
// the target); no value when it does not exist.
std::optional<std::string> resolve_in_target(const TargetRoot& root, const std::string& path);

// Reads a whole regular file of the target's own file systems, at most
// `max_bytes` long; opening never blocks (a FIFO is refused, not waited
// for). On failure returns no value and sets *error to the reason.
std::optional<std::string> read_target_file(const TargetRoot& root, const std::string& path,
                                            std::string* error = nullptr,
                                            size_t max_bytes = MAX_TARGET_TEXT_BYTES);

// Names in a directory of the target (no "." and ".."), unsorted. No value on failure.
std::optional<std::vector<std::string>> list_target_dir(const TargetRoot& root, const std::string& path,
                                                        std::string* error = nullptr);

// Creates the directory and its missing parents inside the target.
bool make_target_dirs(const TargetRoot& root, const std::string& path, mode_t mode = 0755,
                      std::string* error = nullptr);

enum class ExistingFile { Replace, Keep };

// Writes a whole file inside the target: the data goes to a temporary file
// beside the destination, is flushed to disk and renamed over it (a
// symbolic link in its place is replaced, never written through). With
// ExistingFile::Keep an existing destination is left alone and the call
// fails with "File exists".
bool write_target_file(const TargetRoot& root, const std::string& path, const std::string& content,
                       mode_t mode = 0644, std::string* error = nullptr,
                       ExistingFile existing = ExistingFile::Replace);

// Removes a file or symbolic link (not a directory) of the target.
bool remove_target_entry(const TargetRoot& root, const std::string& path, std::string* error = nullptr);

// Removes an empty directory of the target.
bool remove_target_dir(const TargetRoot& root, const std::string& path, std::string* error = nullptr);

// Whether every directory on the way to `path` (as far as it exists) is a
// real directory, not a symbolic link: for paths that come from a file on
// the target, where a link in the middle would point a write elsewhere.
bool target_dirs_are_plain(const TargetRoot& root, const std::string& path);

// Reads a symbolic link of the target itself (the last component is not followed).
std::optional<std::string> read_target_link(const TargetRoot& root, const std::string& path);
// Creates a symbolic link inside the target with the given content.
bool make_target_symlink(const TargetRoot& root, const std::string& link_text, const std::string& path,
                         std::string* error = nullptr);

// Copies a regular file: source and destination are target paths of
// possibly different roots (the same root twice for a copy inside the
// target, TargetRoot::live("/") for a file of the live system). Keeps the
// source's permission bits and times and replaces an existing destination
// the way write_target_file does, so an interrupted copy never leaves a
// half-written file.
bool copy_file_to_target(const TargetRoot& src_root, const std::string& src_path, const TargetRoot& dst_root,
                         const std::string& dst_path, std::string* error = nullptr);

}  // namespace grub_repair
