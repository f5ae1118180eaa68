// Stand-ins for outside programs: a directory of small shell scripts put in
// front of PATH for the life of the object, PATH restored afterwards.
#pragma once

#include <string>

#include "temp_dir.h"

namespace grub_repair::testing {

class FakeTools {
public:
    enum class PathMode {
        PREPEND,  // the fakes first, then the real PATH
        ONLY,     // the fakes alone: every other program counts as missing
    };

    explicit FakeTools(PathMode mode = PathMode::PREPEND);
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Writes `name` as a /bin/sh script with `body` after the "#!/bin/sh" line.
    void add(const std::string& name, const std::string& body);
    // A tool that prints `out` on standard output and exits with `status`.
    void add_printing(const std::string& name, const std::string& out, int status = 0);
    // `sudo` that runs its arguments unchanged (sudo's secure_path would
    // otherwise hide every other fake).
    void add_passthrough_sudo();
    // `mount -o ro DEV DIR` and `umount DIR` stand-ins that only note the
    // device in DIR/.fake-device (and remove it again), so a fake btrfs can
    // tell which device a temporary mount point stands for: see
    // FAKE_MOUNTED_DEVICE. Both record their calls (calls_of).
    void add_fake_mounts();
    // A file below the tools directory that scripts can cat (absolute path).
    std::string write_data(const std::string& name, const std::string& content);

    const std::string& dir() const { return bin_dir_; }
    // Each call of the tool appends its arguments as one line to this file
    // when the tool was made with add_printing.
    std::string calls_of(const std::string& name) const;
    // The file that calls_of reads, for scripts made with add() to append to.
    std::string calls_file(const std::string& name) const;

private:
    TempDir temp_;
    std::string bin_dir_;
    std::string saved_path_;
    bool had_path_ = false;
};

// Shell lines for a fake btrfs: sets $dev to the device noted by the fake
// mount in the directory "$3", or to "$3" itself when nothing was mounted.
inline constexpr const char* FAKE_MOUNTED_DEVICE =
    "if [ -f \"$3/.fake-device\" ]; then dev=$(/bin/cat \"$3/.fake-device\"); else dev=\"$3\"; fi";

// Quotes a text for a single-quoted shell word.
std::string sh_single_quote(const std::string& text);

}  // namespace grub_repair::testing
