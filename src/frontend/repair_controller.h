// One repair: the checks and the summary question on the GUI thread, the
// kept log, and the shared run on a worker thread that reports through the
// GUI thread's event queue.
#pragma once

#include <QObject>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "run/repair_run.h"
#include "run/run_log_file.h"
#include "run/verify/verify_run.h"
#include "window_link.h"

namespace grub_repair {

// The disk a repair made bootable: the chosen disk, else the disk holding
// the ESP, /boot or the root partition. No value when none is a partition.
std::optional<std::string> disk_to_verify(const RepairInputs& inputs);

class RepairController : public QObject {
    Q_OBJECT
public:
    // `log_directory`: where each run's log is kept.
    RepairController(WindowLink link, RepairCalls calls, std::string log_directory);
    ~RepairController() override;

    // GUI thread: checks `inputs`, shows what will be written where and,
    // when the user agrees, starts the run. False when nothing started.
    bool start(const RepairInputs& inputs);
    bool running() const { return running_.load(); }
    // Any thread: asks the running repair to stop. The command under way
    // finishes, the run stops at its next stage boundary and unmounts the
    // target (the command line's first Ctrl-C). False when no run is going
    // on or a stop was asked for already.
    bool stop();
    // Whether a stop was asked for in the running (or last) run.
    bool stop_requested() const;
    // The kept log of the running or last run; empty when none was written.
    const std::string& log_path() const { return log_path_; }

signals:
    // The run began: the view starts afresh and every line from here on
    // also goes to `kept_log` (null when it could not be opened).
    void started(std::shared_ptr<RunLogFile> kept_log);
    void stage_entered(RepairStage stage);
    // The run ended: `repaired` as the run counts it; `closed` when the
    // containers unlocked before it were closed at its end.
    void finished(bool repaired, bool closed);
    // After `finished`: the window's buttons may work again.
    void ended();
    // The user took the closing dialog's offer to boot the disk.
    void verify_chosen(const VerifyInputs& inputs);

private:
    void run(RepairInputs inputs, std::string log_path, std::shared_ptr<RepairInterrupt> interrupt);

    WindowLink link_;
    RepairCalls calls_;
    std::string log_directory_;
    std::string log_path_;
    std::atomic<bool> running_{false};
    // The interrupt of the running (or last) run; a new one for each run.
    std::shared_ptr<RepairInterrupt> interrupt_;
    std::thread worker_;
};

}  // namespace grub_repair
