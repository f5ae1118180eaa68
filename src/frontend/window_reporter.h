// The window's side of a repair run: how the shared run shows its lines,
// dialogs and questions.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "run/repair_run.h"
#include "run/verify_run.h"

namespace grub_repair {

class GrubRepairApp;

// The disk a repair made bootable: the chosen disk, else the disk holding
// the ESP, /boot or the root partition. No value when none is a partition.
std::optional<std::string> disk_to_verify(const RepairInputs& inputs);

// For the worker: every line and dialog is posted to the GUI thread's event
// queue and shown there in posting order; posting never waits for a dialog
// to be closed. A question (not asked by the worker today) waits for its
// answer on the GUI thread.
class PostingReporter : public RepairReporter {
public:
    // `log_path`: the run's kept log file, named in the closing dialog.
    explicit PostingReporter(GrubRepairApp& app, std::string log_path = "")
        : app_(app), log_path_(std::move(log_path)) {}
    void post_line(const std::string& message, const std::string& level) override;
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    // The progress panel follows the stages.
    void stage_entered(RepairStage stage) override;
    void show_closing_dialog(DialogKind kind, const std::string& title, const std::string& text) override;

    // The run's closing dialog after a success (its only information
    // dialog) offers to boot this disk in a virtual machine.
    void offer_verify(VerifyInputs inputs) { verify_ = std::move(inputs); }

private:
    GrubRepairApp& app_;
    std::string log_path_;
    std::optional<VerifyInputs> verify_;
};

// For the start checks on the GUI thread: dialogs and questions are shown
// at once and waited for; lines are posted like all others.
class GuiThreadReporter : public RepairReporter {
public:
    explicit GuiThreadReporter(GrubRepairApp& app) : app_(app) {}
    void post_line(const std::string& message, const std::string& level) override;
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;

private:
    GrubRepairApp& app_;
};

}  // namespace grub_repair
