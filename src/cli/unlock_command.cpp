#include "unlock_command.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>

#include "cli_app.h"
#include "core/log.h"
#include "core/secret_memory.h"
#include "core/text_util.h"
#include "stop_signals.h"

namespace grub_repair::cli {
namespace {

// The terminal's settings while its echo is off, for restore_terminal_echo.
struct termios saved_terminal {};
std::atomic<bool> echo_is_off{false};

// One line of standard input without its line feed; no value at its end.
// Read a byte at a time from the descriptor itself: no stream buffer keeps
// a copy, nothing after the line is taken from later readers (the repair's
// questions), and a buffer that grows is wiped before it is given back.
std::optional<std::string> read_line() {
    std::optional<std::string> line(std::in_place);  // returned as it is: no moved-from copy
    line->reserve(256);
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line->empty()) line.reset();  // else a last line without its line feed
            return line;
        }
        if (c == '\n') return line;
        if (line->size() == line->capacity()) {
            std::string bigger;
            bigger.reserve(line->capacity() * 2);
            bigger.assign(*line);
            wipe_secret(*line);
            line->swap(bigger);
        }
        line->push_back(c);
        wipe_secret(&c, 1);
    }
}

// Asks at the terminal with echo off. The prompt comes once the echo is
// off, so nothing typed after it is shown (or thrown away by the switch).
std::optional<std::string> ask_terminal(const std::string& device) {
    struct termios quiet {};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
    if (terminal) {
        quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        echo_is_off = true;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::cerr << "请输入 " << device << " 的密码: " << std::flush;
    std::optional<std::string> line = read_line();
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        echo_is_off = false;
    }
    return line;
}

// Unlocks one container, asking again after a wrong passphrase when it is
// typed. Returns the exit status.
int unlock_one(UnlockedContainers& unlocked, const std::string& device, bool from_stdin, UnlockResult& result) {
    const int tries = from_stdin ? 1 : PASSPHRASE_TRIES;
    const SecretHold held;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        std::optional<std::string> passphrase = from_stdin ? read_line() : ask_terminal(device);
        if (!passphrase) {
            log_error("没有读到 " + device + " 的密码" + (from_stdin ? "（标准输入每个加密卷一行）" : ""));
            return EXIT_USAGE;
        }
        result = unlocked.unlock(device, *passphrase);
        wipe_secret(*passphrase);
        if (result.status == UnlockStatus::Opened || result.status == UnlockStatus::AlreadyOpen) return EXIT_OK;
        if (result.status != UnlockStatus::WrongPassphrase) return EXIT_FAILED;
        if (attempt < tries) log_info("请重试（" + std::to_string(attempt) + "/" + std::to_string(tries) + "）");
    }
    return EXIT_FAILED;
}

int run_unlock(const std::string& device, bool from_stdin) {
    if (!from_stdin && !::isatty(STDIN_FILENO)) {
        log_error("标准输入不是终端，无法输入密码；请使用 --passphrase-stdin");
        return EXIT_USAGE;
    }
    UnlockedContainers unlocked;
    // A stop at the prompt gives the terminal its echo back; a stop while
    // cryptsetup opens the container waits for it and closes what it opened
    // (close_all waits for the unlock under way). Once the result is
    // reported, the work is done and a stop changes nothing.
    std::mutex stop_mutex;
    bool reported = false;
    StopSignalWatch watch(
        [&](int sig, StopSignalWatch&) {
            std::lock_guard<std::mutex> lock(stop_mutex);  // held until the end: no report after this
            if (reported) return;
            restore_terminal_echo();
            announce_stop(std::string("收到信号 ") + stop_signal_name(sig) + "，停止解锁，关闭已打开的加密卷");
            unlocked.close_all();
            _exit(EXIT_INTERRUPTED);
        },
        EXIT_INTERRUPTED);
    std::vector<UnlockResult> results;
    const int status = unlock_devices(unlocked, {device}, from_stdin, results);
    if (status != EXIT_OK) return status;
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        reported = true;
    }
    const UnlockResult& result = results.front();
    std::cout << (result.status == UnlockStatus::AlreadyOpen ? "已是解锁状态: " : "已解锁: ") << device << " -> "
              << result.mapping_path << "\n新设备:\n";
    for (const std::string& dev : result.new_devices) std::cout << "  " << dev << "\n";
    for (const OpenedContainer& opened : unlocked.opened()) {
        std::string how;
        for (auto vg = opened.volume_groups.rbegin(); vg != opened.volume_groups.rend(); ++vg)
            how += volume_group_off_text(*vg) + " && ";
        std::cout << "用完后关闭: " << how << "cryptsetup close " << opened.mapping << "\n";
    }
    std::cout << std::flush;
    return EXIT_OK;
}

}  // namespace

void restore_terminal_echo() {
    if (echo_is_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

int unlock_devices(UnlockedContainers& unlocked, const std::vector<std::string>& devices, bool from_stdin,
                   std::vector<UnlockResult>& results) {
    for (const std::string& device : devices) {
        UnlockResult result;
        const int status = unlock_one(unlocked, device, from_stdin, result);
        if (status != EXIT_OK) {
            unlocked.close_all();
            return status;
        }
        results.push_back(std::move(result));
    }
    return EXIT_OK;
}

void add_unlock_command(CLI::App& app, int& exit_code) {
    auto device = std::make_shared<std::string>();
    auto from_stdin = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand(
        "unlock", "解锁 LUKS 加密卷并激活其中的卷组，保持打开（密码从终端输入，不回显）");
    sub->add_option("DEV", *device, "LUKS 加密卷（如 /dev/sda3）")->required()->type_name("");
    sub->add_flag("--passphrase-stdin", *from_stdin, "从标准输入读取密码（一行）");
    sub->callback([&exit_code, device, from_stdin] { exit_code = run_unlock(*device, *from_stdin); });
}

}  // namespace grub_repair::cli
