/*
 * Handles what happens before the window exists: reading the start options and, when the program
 * lacks root, running it again through pkexec. relaunch_as_root() waits for that second process
 * and returns an exit status for this one. Failures to get root are told on standard error and,
 * where a display is set, in a message box as well.
 */
#include "launcher.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <vector>

#include "core/child_process.h"

namespace grub_repair {
namespace {

// pkexec's own exit statuses.
constexpr int PKEXEC_DISMISSED = 126;
// Also returned by this launcher itself when pkexec cannot be run, cannot be waited for or did not
// give root.
constexpr int PKEXEC_NOT_AUTHORIZED = 127;

const char* const FAILURE_TITLE = "无法启动 GRUB 引导修复工具";

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (value && *value) return true;
    }
    return false;
}

void report_failure(int argc, char** argv, const std::string& text) {
    // Written and flushed before Qt starts, because QApplication ends the process when it cannot
    // reach the display, and the reason would be lost with it.
    std::fprintf(stderr, "grub-repair: %s\n", text.c_str());
    std::fflush(stderr);
    if (!display_available()) return;
    QApplication application(argc, argv);
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(FAILURE_TITLE), QString::fromStdString(text));
    box.addButton(QString::fromUtf8("关闭"), QMessageBox::AcceptRole);
    box.exec();
}

// The program's own path, as the polkit action names it.
std::string own_path(const char* argv0) {
    char path[PATH_MAX];
    // readlink() adds no terminator, so one byte is kept free for it. On failure the name the
    // program was called by has to do.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return argv0;
    path[n] = '\0';
    return path;
}

}  // namespace

StartOptions read_start_options(int argc, char** argv) {
    StartOptions options;
    // Starts after the program's name. Words it does not know are passed over without an error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") options.version = true;
        if (arg == "-h" || arg == "--help") options.help = true;
        if (arg == "--quit-after-start") options.quit_after_start = true;
    }
    return options;
}

const char* start_help_text() {
    return "Usage: grub-repair [OPTIONS]\n"
           "\n"
           "修复已安装 Linux 系统的 GRUB 引导（图形界面）。\n"
           "\n"
           "Options:\n"
           "  -h,--help                   显示帮助并退出\n"
           "  --version                   显示版本并退出\n";
}

int relaunch_as_root(int argc, char** argv) {
    // pkexec started this process and yet it is not root (an action set to
    // run as another user): going round again would never end.
    if (std::getenv("PKEXEC_UID")) {
        report_failure(argc, argv, "pkexec 没有以 root 身份启动修复工具，修复工具没有启动。");
        return PKEXEC_NOT_AUTHORIZED;
    }
    std::vector<std::string> words{"pkexec", own_path(argv[0])};
    // The user's arguments follow the program's path unchanged, so "grub-repair
    // --quit-after-start" becomes "pkexec <own path> --quit-after-start".
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);

    // pkexec asks on this program's terminal or desktop and hands the
    // repair tool our environment: nothing of ours is changed for it.
    ChildOptions options;
    options.input = ChildInput::Inherit;
    options.output = ChildOutput::Inherit;
    options.own_group = false;
    options.default_signals = false;
    ChildProcess pkexec;
    const int spawn_error = pkexec.start("pkexec", words, options);
    // ENOENT gets its own message because the user can act on it, by installing pkexec or using
    // sudo.
    if (spawn_error == ENOENT) {
        report_failure(argc, argv, "需要管理员权限，但未找到 pkexec。请安装 pkexec 软件包，或在终端中运行: sudo grub-repair");
        return PKEXEC_NOT_AUTHORIZED;
    }
    if (spawn_error != 0) {
        report_failure(argc, argv, std::string("无法运行 pkexec: ") + std::strerror(spawn_error));
        return PKEXEC_NOT_AUTHORIZED;
    }
    const std::optional<ExitStatus> status = pkexec.wait();
    if (!status) return PKEXEC_NOT_AUTHORIZED;
    // `code` is read only for a child that exited by itself; one ended by a signal goes through
    // shell_code().
    if (status->signal != 0) return status->shell_code();
    const int code = status->code;
    if (code == PKEXEC_DISMISSED) {
        report_failure(argc, argv, "已取消管理员授权，修复工具没有启动。");
    } else if (code == PKEXEC_NOT_AUTHORIZED) {
        report_failure(argc, argv, "未获得管理员授权（密码错误或当前用户无权管理本机），修复工具没有启动。");
    }
    // Any other status is passed on without a message, so a caller sees the result of the elevated
    // run as if it had started that directly.
    return code;
}

}  // namespace grub_repair
