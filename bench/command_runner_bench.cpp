// The runner's own overhead: `true` through run_command against the same
// program started by a bare posix_spawn + waitpid loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command_runner.h"
#include "core/log.h"

extern char** environ;

namespace {

void BM_BareSpawn(benchmark::State& state) {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_BareSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunCommand(benchmark::State& state) {
    // The log lines go nowhere: a terminal's speed is not the runner's.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    grub_repair::set_log_console_fd(devnull);
    for (auto _ : state) {
        auto result = grub_repair::run_command({"true"}, "基准", 10);
        if (!result.success) {
            state.SkipWithError("run_command failed");
            break;
        }
    }
    grub_repair::set_log_console_fd(STDOUT_FILENO);
    ::close(devnull);
}
BENCHMARK(BM_RunCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
