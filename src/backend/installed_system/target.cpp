#include "installed_system/target.h"

#include "installed_system/chroot_command.h"

namespace grub_repair {

Target::Target(std::string mount_point, MountLayout layout, CommandRunner runner)
    : mount_point_(std::move(mount_point)),
      root_(mount_point_),
      layout_(std::move(layout)),
      runner_(std::move(runner)) {}

std::string Target::host_path(const std::string& target_path) const {
    return grub_repair::host_path(mount_point_, target_path);
}

namespace {

// Debian's package tools ask their questions through debconf unless
// DEBIAN_FRONTEND says no one is there to answer. sudo drops our own
// environment, so the variable is set inside the target by env(1).
bool asks_debconf_questions(const std::vector<std::string>& words) {
    return !words.empty() && (words[0] == "apt-get" || words[0] == "dpkg");
}

}  // namespace

std::vector<std::string> Target::command(const std::vector<std::string>& words) const {
    std::vector<std::string> command = chroot_cmd_prefix(mount_point_);
    if (asks_debconf_questions(words)) command.insert(command.end(), {"env", "DEBIAN_FRONTEND=noninteractive"});
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

std::vector<std::string> Target::terminal_command(const std::vector<std::string>& words) const {
    std::vector<std::string> command = bare_chroot_prefix(mount_point_);
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

CommandResult Target::run(const std::vector<std::string>& words, const std::string& description, int timeout,
                          const RunOptions& options) const {
    if (command_watch_) command_watch_(words);
    return runner_(command(words), description, timeout, options);
}

}  // namespace grub_repair
