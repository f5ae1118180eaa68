#include "shell_command.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_app.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/text_util.h"
#include "stop_signals.h"
#include "storage/filesystem_probes.h"
#include "storage/target_mount.h"
#include "installed_system/distro_detect.h"
#include "installed_system/resolv_conf.h"

namespace grub_repair::cli {
namespace {

struct ShellArgs {
    std::string root, boot, esp, subvolume;
    std::vector<std::string> command;
};

// The environment inside the target: nothing of the live system's but the
// terminal type and the language.
const char* const TARGET_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const KEPT_VARIABLES[] = {"TERM", "LANG"};
const char* const CHROOT_CANDIDATES[] = {"/usr/sbin/chroot", "/usr/bin/chroot", "/sbin/chroot", "/bin/chroot"};

std::atomic<pid_t> running_child{0};
std::atomic<int> received_signal{0};

// SIGINT, SIGTERM, SIGHUP (a dropped session) or SIGQUIT: passed on to the
// command, and the target is unmounted once it has ended. A signal from
// the terminal already reached the command (same process group), so only
// one sent to this process alone is passed on.
void on_signal(int sig, siginfo_t* info, void*) {
    received_signal.store(sig);
    const pid_t child = running_child.load();
    if (child > 0 && info && info->si_code <= 0) ::kill(child, sig);
}

class SignalForwarding {
public:
    SignalForwarding() {
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: waitpid sees EINTR and goes on waiting
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &sa, &old_[i]);
    }
    ~SignalForwarding() {
        for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &old_[i], nullptr);
    }
    SignalForwarding(const SignalForwarding&) = delete;
    SignalForwarding& operator=(const SignalForwarding&) = delete;

private:
    struct sigaction old_[std::size(STOP_SIGNALS)] {};
};

std::optional<std::string> given(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

std::string chroot_program() {
    for (const char* candidate : CHROOT_CANDIDATES)
        if (::access(candidate, X_OK) == 0) return candidate;
    return "";
}

std::vector<std::string> target_environment() {
    std::vector<std::string> env{TARGET_PATH, "HOME=/root"};
    for (const char* name : KEPT_VARIABLES) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// Runs the command through chroot with the terminal of this program and
// waits for it; the exit code as a shell would give it.
int run_in_target(const Target& target, const std::vector<std::string>& command) {
    const std::string chroot = chroot_program();
    if (chroot.empty()) {
        log_error("未找到 chroot 命令");
        return EXIT_FAILED;
    }
    log_info("在目标系统中运行: " + join(command, " "));

    // The command shares this program's process group and terminal; it
    // starts as it would from a shell, with our handlers left behind.
    ChildOptions options;
    options.input = ChildInput::Inherit;
    options.output = ChildOutput::Inherit;
    options.own_group = false;
    options.env = target_environment();
    ChildProcess child;
    // Signals wait until the command's pid is known, so none is lost.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    for (int sig : STOP_SIGNALS) sigaddset(&stop_signals, sig);
    ::sigprocmask(SIG_BLOCK, &stop_signals, &previous);
    const int rc = child.start(chroot, target.terminal_command(command), options);
    if (rc != 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        log_error(std::string("无法启动命令: ") + std::strerror(rc));
        return EXIT_FAILED;
    }
    running_child.store(child.pid());
    // A signal that came in before the command existed is passed on now.
    if (int sig = received_signal.load()) ::kill(child.pid(), sig);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);

    const std::optional<ExitStatus> status = child.wait();
    running_child.store(0);
    return status ? status->shell_code() : 0;
}

int run_shell(const ShellArgs& args) {
    if (!args.subvolume.empty() && !is_usable_subvolume_name(args.subvolume)) {
        log_error(unusable_subvolume_name_text(args.subvolume));
        return EXIT_USAGE;
    }
    SignalForwarding forwarding;
    received_signal.store(0);
    MountResult mounted = mount_target_system(args.root, given(args.boot), given(args.esp), given(args.subvolume));
    if (!mounted.ok) {
        log_error("挂载失败: " + mounted.error);
        return EXIT_MOUNT_FAILED;
    }
    std::optional<Target> target(std::in_place, mounted.mount_point, mounted.layout);
    // A run that died before it put the target's resolv.conf back left the
    // original kept inside the target.
    recover_left_resolv_conf(*target);
    const std::string distro = detect_distro_type(*target);
    target->close();  // its root handle would keep the root busy
    log_info("目标系统发行版: " + distro);

    int exit_code;
    if (int sig = received_signal.load()) {
        log_warning(std::string("收到信号 ") + stop_signal_name(sig) + "，不再运行命令");
        exit_code = 128 + sig;
    } else {
        exit_code = run_in_target(*target,
                                  args.command.empty() ? std::vector<std::string>{"/bin/sh"} : args.command);
        log_info("命令结束，退出码: " + std::to_string(exit_code));
    }

    OpResult unmounted = unmount_target_system(mounted.mount_point);
    if (!unmounted.error.empty()) log_warning(unmounted.error);
    if (!unmounted.ok) return EXIT_UNMOUNT_FAILED;
    return exit_code;
}

}  // namespace

void add_shell_command(CLI::App& app, int& exit_code) {
    auto args = std::make_shared<ShellArgs>();
    CLI::App* sub = app.add_subcommand("shell", "挂载目标系统，在其中运行命令（默认为 /bin/sh），结束后卸载");
    sub->add_option("--root", args->root, "目标系统的根分区，例如 /dev/sda2")->required()->type_name("DEV");
    sub->add_option("--boot", args->boot, "独立的 /boot 分区")->type_name("DEV");
    sub->add_option("--esp", args->esp, "EFI 系统分区")->type_name("DEV");
    sub->add_option("--subvol", args->subvolume, "根分区为 Btrfs 时使用的子卷")->type_name("NAME");
    sub->add_option("command", args->command, "在目标系统中运行的命令及其参数（写在 -- 之后）")->type_name("COMMAND");
    sub->callback([args, &exit_code] { exit_code = run_shell(*args); });
}

}  // namespace grub_repair::cli
