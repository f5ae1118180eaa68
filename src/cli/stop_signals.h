// The signals that ask the command line to stop (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) and the watch that takes them on a thread of its own, so a
// subcommand decides what a stop means instead of dying half way through
// a mount.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace grub_repair::cli {

inline constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT".
const char* stop_signal_name(int sig);

// A warning about a stop: a log line (on standard error, even with -q).
void announce_stop(const std::string& message);

// While it lives, the stop signals are blocked in every thread of the
// program (commands still start with an empty mask) and a thread of its
// own hands each one to `on_signal` with the watch, one at a time. At its end the thread
// is stopped and the mask restored; a stop signal that came in after the
// thread ended is still pending then and is taken as "interrupted": the
// destructor ends the program with `exit_code_if_pending`.
class StopSignalWatch {
public:
    using Handler = std::function<void(int sig, StopSignalWatch& watch)>;
    StopSignalWatch(Handler on_signal, int exit_code_if_pending);
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

    // For the handler: waits up to `milliseconds` for the next stop signal.
    // Returns it, 0 when none came, -1 when the watch is ending (the
    // handler should return).
    int wait_next(int milliseconds);

private:
    void watch();

    Handler on_signal_;
    int exit_code_if_pending_;
    sigset_t set_{};
    sigset_t old_mask_{};
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace grub_repair::cli
