#include "stop_signals.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"

namespace grub_repair::cli {

namespace {

// Our own wake-up of the watch thread at the end.
constexpr int WAKE_SIGNAL = SIGUSR1;

}  // namespace

const char* stop_signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
    }
    return "?";
}

void announce_stop(const std::string& message) {
    // The log is on standard error already, where the user looks.
    log_warning(message);
}

StopSignalWatch::StopSignalWatch(Handler on_signal, int exit_code_if_pending)
    : on_signal_(std::move(on_signal)), exit_code_if_pending_(exit_code_if_pending) {
    sigemptyset(&set_);
    for (int sig : STOP_SIGNALS) sigaddset(&set_, sig);
    sigaddset(&set_, WAKE_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
    thread_ = std::thread([this] { watch(); });
}

StopSignalWatch::~StopSignalWatch() {
    ending_ = true;
    pthread_kill(thread_.native_handle(), WAKE_SIGNAL);
    thread_.join();
    // A stop that came in after the watch ended is still pending: what it
    // asked to stop is over, so end as interrupted rather than drop it.
    sigset_t pending;
    sigpending(&pending);
    for (int sig : STOP_SIGNALS)
        if (sigismember(&pending, sig)) _exit(exit_code_if_pending_);
    // A wake-up that found the thread gone already must not outlive us.
    if (sigismember(&pending, WAKE_SIGNAL)) {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, WAKE_SIGNAL);
        int sig = 0;
        sigwait(&wake, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void StopSignalWatch::watch() {
    while (!ending_) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == WAKE_SIGNAL) return;
        on_signal_(sig, *this);
    }
}

int StopSignalWatch::wait_next(int milliseconds) {
    const timespec span{milliseconds / 1000, (milliseconds % 1000) * 1000L * 1000L};
    for (;;) {
        siginfo_t info;
        int sig = sigtimedwait(&set_, &info, &span);
        if (sig == WAKE_SIGNAL) {
            ending_ = true;
            return -1;
        }
        if (sig > 0) return sig;
        if (errno == EINTR) continue;
        return ending_ ? -1 : 0;
    }
}

}  // namespace grub_repair::cli
