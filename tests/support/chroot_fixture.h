// A small installed system to run commands in through the real sudo and
// chroot: a directory below /tmp holding a static busybox for /bin/sh and a
// handful of harmless applets, plus stand-in scripts for the target's tools.
//
// Every stand-in appends its argument vector to a record file inside the
// tree and exits with the status and outputs the test chose. No network
// applet of busybox is ever linked in: the target's "ping" is always a
// stand-in that answers from the record, never the real thing.
//
//   ChrootFixture target;
//   target.add_stand_in("grub-install", 0, "grub-install (GRUB) 2.06\n");
//   target.add_tool("/opt/x/tool", 3, "", "broken\n", "touch /boot/made");
//   ... run_command(chroot_command(target.root(), {...})) ...
//   EXPECT_EQ(target.calls()[0].words(), (std::vector<std::string>{"grub-install", "--version"}));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "installed_system/target.h"

namespace grub_repair::testing {

// Why commands cannot run inside a fixture here (empty when they can):
// pass it to GTEST_SKIP().
std::string chroot_unavailable_reason();

struct RecordedCall {
    std::string path;               // the stand-in's path inside the target
    std::string tool;               // its last path component
    std::vector<std::string> args;  // argument words, blanks and line feeds kept
    // tool followed by args
    std::vector<std::string> words() const;
};

class ChrootFixture {
public:
    explicit ChrootFixture(const std::string& prefix = "grub-repair-chroot");
    ~ChrootFixture();
    ChrootFixture(const ChrootFixture&) = delete;
    ChrootFixture& operator=(const ChrootFixture&) = delete;

    // Host path of the tree: the "mount point" to hand to the backend.
    const std::string& root() const { return root_; }
    // The tree as the backend sees a mounted target: one value per fixture,
    // kept for its lifetime as a repair keeps its target.
    Target& mounted() const;
    // Host path of a target path ("/etc/fstab").
    std::string host(const std::string& target_path) const;

    // Writes a file of the target, creating parent directories. These helpers
    // work on host paths and throw rather than write or remove through a
    // link that leads out of the tree.
    std::string write_file(const std::string& target_path, const std::string& content,
                           unsigned mode = 0644) const;
    std::string read_file(const std::string& target_path) const;
    std::string mkdir(const std::string& target_path) const;
    bool exists(const std::string& target_path) const;
    // Removes a file, link or whole directory of the target.
    void remove(const std::string& target_path) const;
    void set_os_release(const std::string& content) const;

    // A stand-in script at any target path. It records its call, runs
    // `extra_shell` (sh code; "$@" are its arguments; it may `exit`), then
    // prints `stdout_text` and `stderr_text` and exits with `exit_status`.
    void add_tool(const std::string& target_path, int exit_status = 0, const std::string& stdout_text = "",
                  const std::string& stderr_text = "", const std::string& extra_shell = "") const;
    // The same at the tool's usual place (see default_tool_path).
    void add_stand_in(const std::string& name, int exit_status = 0, const std::string& stdout_text = "",
                      const std::string& stderr_text = "", const std::string& extra_shell = "") const;
    // Every known stand-in at its usual place, all answering 0.
    void add_all_stand_ins() const;
    // A Debian-like target the whole repair can run through: a kernel and
    // its initrd in /boot, /boot/grub, a grub-install that answers
    // --version and succeeds (fails when /.fixture/bios-fails exists, hangs
    // when /.fixture/bios-waits exists, takes two seconds and then writes
    // "finished" to /.fixture/bios-finished when /.fixture/bios-slow
    // exists), and a grub-mkconfig that writes one
    // menu entry to its -o path. The os-release is the caller's.
    void lay_out_repairable_debian() const;
    // Usual place of a known tool name ("grub-install" -> "/usr/sbin/grub-install").
    static std::string default_tool_path(const std::string& name);
    static const std::vector<std::string>& known_tools();

    // Recorded calls in the order they happened.
    std::vector<RecordedCall> calls() const;
    std::vector<RecordedCall> calls_of(const std::string& tool) const;
    void clear_calls() const;

private:
    void lay_out_base() const;
    std::string inside_host(const std::string& target_path) const;
    std::string root_;
    mutable std::unique_ptr<Target> mounted_;
};

// One command as run_command logged it: the command line, the time-out,
// the description and the outcome. Lets a test check descriptions and
// time-outs without reaching into the runner.
struct LoggedCommand {
    std::string line;         // words joined by blanks
    int timeout = -1;         // seconds
    std::string description;  // empty when no outcome line followed
    bool success = false;
};
std::vector<LoggedCommand> logged_commands(const LogCapture& log);

}  // namespace grub_repair::testing
