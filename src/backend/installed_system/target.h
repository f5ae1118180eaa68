// The mounted target as one value handed down a repair: where it is
// mounted, an open handle on its root that every file access of the target
// goes through, what was mounted there, and the GRUB tools found in it.
// Commands inside the target run through it, so the chroot prefix is added
// in one place.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/repair_stage.h"
#include "core/target_path.h"
#include "storage/mount_layout.h"

namespace grub_repair {

// Paths of GRUB's install and configuration tools inside the target; empty
// until tool discovery found them.
struct GrubToolPaths {
    std::string install;
    std::string mkconfig;
};

class Target {
public:
    // Commands inside the target go through `runner` (the real runner unless
    // a test answers them itself).
    explicit Target(std::string mount_point, MountLayout layout = {}, CommandRunner runner = run_command);

    const std::string& mount_point() const { return mount_point_; }
    const TargetRoot& root() const { return root_; }
    const MountLayout& layout() const { return layout_; }
    // Host path of a target path ("/boot/efi"), for log lines and mounts.
    std::string host_path(const std::string& target_path) const;

    const GrubToolPaths& grub_tools() const { return tools_; }
    void set_grub_tools(GrubToolPaths tools) { tools_ = std::move(tools); }

    // The chroot prefix followed by `words`; Debian's package tools get
    // DEBIAN_FRONTEND=noninteractive, so no package asks a question.
    std::vector<std::string> command(const std::vector<std::string>& words) const;
    // The chroot prefix without sudo followed by `words`, for a command that
    // gets an environment of its caller's choosing (sudo would reset it) and
    // this program's terminal: the command line's shell.
    std::vector<std::string> terminal_command(const std::vector<std::string>& words) const;
    // Runs `words` inside the target.
    CommandResult run(const std::vector<std::string>& words, const std::string& description,
                      int timeout = COMMAND_TIMEOUT, const RunOptions& options = {}) const;

    // Who hears of the repair's stages inside the target (the run that
    // mounted it); the installation code tells it as it goes.
    void set_stage_listener(StageListener listener) { stage_listener_ = std::move(listener); }
    void enter_stage(RepairStage stage) const {
        if (stage_listener_) stage_listener_(stage);
    }
    // Who hears what the repair had to leave undone that the user must
    // read at its end, not only in the log (the run that mounted it shows
    // it in the closing dialog).
    using NoticeListener = std::function<void(const std::string& text)>;
    void set_notice_listener(NoticeListener listener) { notice_listener_ = std::move(listener); }
    void tell_notice(const std::string& text) const {
        if (notice_listener_) notice_listener_(text);
    }
    // Watches of what the repair changes: every write through the root
    // handle (before it happens) and every command run inside the target.
    void set_write_watch(TargetRoot::WriteWatch watch) { root_.set_write_watch(std::move(watch)); }
    using CommandWatch = std::function<void(const std::vector<std::string>& words)>;
    void set_command_watch(CommandWatch watch) { command_watch_ = std::move(watch); }

    // Lets go of the root handle, which would keep the root file system
    // busy; file access of the target fails afterwards.
    void close() { root_.close(); }

private:
    std::string mount_point_;
    TargetRoot root_;
    MountLayout layout_;
    GrubToolPaths tools_;
    CommandRunner runner_;
    StageListener stage_listener_;
    NoticeListener notice_listener_;
    CommandWatch command_watch_;
};

}  // namespace grub_repair
