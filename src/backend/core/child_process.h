// One child process of this program: started (by default in a process
// group of its own, every signal at its default), fed its input, waited for
// with a time-out, and ended together with everything it started. The exit
// status is decoded here and nowhere else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace grub_repair {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;    // the exit code; 0 when a signal ended it
    int signal = 0;  // the ending signal's number; 0 when it exited

    static ExitStatus from_wait_status(int status);
    bool success() const { return signal == 0 && code == 0; }
    // As a shell reports it: the exit code, or 128 plus the signal's number.
    // The one number this program gives for a child's end.
    int shell_code() const { return signal != 0 ? 128 + signal : code; }
};

enum class ChildInput { Null, Pipe, Inherit };
enum class ChildOutput {
    Pipe,     // standard output and standard error captured apart (communicate)
    File,     // both written to `output_file`
    Inherit,  // this program's own
};

// The user a child runs as, set before it starts, with no way back to
// more privileges (no set-user-ID program can raise them again).
struct ChildCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // its supplementary groups; none when empty
};

struct ChildOptions {
    ChildInput input = ChildInput::Null;
    ChildOutput output = ChildOutput::Pipe;
    std::string output_file;                       // ChildOutput::File
    std::optional<std::string> cwd;                // no value: ours
    std::optional<std::vector<std::string>> env;   // "NAME=value" entries; no value: ours
    // A process group of its own, so that a time-out or a stop reaches all it
    // starts. A program that takes over the terminal stays in ours.
    bool own_group = true;
    // Every signal at its default and none blocked, whatever this program
    // has set; otherwise the child inherits ignored signals and the mask.
    bool default_signals = true;

    // Descriptors of this program the child inherits under the same
    // numbers; every other one stays closed-on-exec.
    std::vector<int> keep_fds;
    // Runs the child as another user.
    std::optional<ChildCredentials> credentials;
    // The signal the child gets when the thread that started it ends (this
    // program killed outright, too). 0: none.
    int parent_death_signal = 0;
    // Largest file the child may write (RLIMIT_FSIZE): a write past it
    // fails and raises SIGXFSZ. 0: no limit.
    std::uint64_t max_file_bytes = 0;
    // A timer process kills the child's group this long after the start,
    // whatever this program does meanwhile (also when it hangs). 0: none;
    // needs `own_group`.
    std::chrono::seconds kill_after{0};
};

// What communicate() saw.
struct ChildRun {
    bool timed_out = false;  // it was killed (group and all) at the deadline
    ExitStatus status;       // meaningful when it did not time out
    // Empty after a time-out. Each keeps its first and last bytes
    // (core/capped_output.h), with a line that says how much was left out.
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Kills and reaps a child still running (group and all).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `argv` with `program` (a path, or a name looked up on this
    // program's PATH when it has no slash). 0, or the errno of the failure.
    int start(const std::string& program, const std::vector<std::string>& argv, const ChildOptions& options = {});

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // ChildOutput::Pipe: writes `input` (ChildInput::Pipe; closed once all is
    // written or the child stops reading, never a SIGPIPE here), reads both
    // outputs until the child ended and its pipes are done or quiet, and
    // reaps it. At the deadline the group is killed.
    ChildRun communicate(const std::string& input, int timeout_seconds);

    // Reaps the child if it has ended; no value while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits for its end; a signal handled meanwhile does not end the wait.
    // No value when it cannot be waited for.
    std::optional<ExitStatus> wait();

    // Sends `sig` to the child's process group (to the child alone when it
    // shares ours). Also after the child was reaped, for what it left.
    void signal_group(int sig) const;
    // True while a process of the child's own group is alive.
    bool group_alive() const;
    // Ends what is left in the group once the child has been reaped: SIGTERM,
    // up to `grace` to go, then SIGKILL.
    void end_group(std::chrono::milliseconds grace) const;
    // Stops a running child: SIGTERM to its group, up to `grace` to end, then
    // SIGKILL; reaped either way.
    void stop(std::chrono::milliseconds grace);

private:
    pid_t pid_ = -1;    // -1 once reaped
    pid_t group_ = -1;  // the child's own group, kept after it was reaped
    pid_t timer_ = -1;  // the process of `kill_after`, in the child's group
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    void close_fds();
    void reap_timer();
    int start_forked(const std::string& program, const std::vector<std::string>& argv, const ChildOptions& options);
};

}  // namespace grub_repair
