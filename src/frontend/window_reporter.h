// The window's side of a repair or undo run: how the shared run shows its
// lines, dialogs and questions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "run/repair_run.h"
#include "run/verify/verify_run.h"
#include "window_link.h"

namespace grub_repair {

// For the worker: every line and dialog is posted to the GUI thread's event
// queue and shown there in posting order; posting never waits for a dialog
// to be closed. A question (not asked by the worker today) waits for its
// answer on the GUI thread.
class PostingReporter : public RepairReporter {
public:
    // `log_path`: the run's kept log file, named in the closing dialog.
    explicit PostingReporter(WindowLink link, std::string log_path = "")
        : link_(std::move(link)), log_path_(std::move(log_path)) {}
    void post_line(const std::string& message, LogLevel level) override;
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    void stage_entered(RepairStage stage) override;
    void show_closing_dialog(DialogKind kind, const std::string& title, const std::string& text) override;

    // GUI thread: each stage entered, in order.
    std::function<void(RepairStage)> on_stage;
    // The run's closing dialog after a success (its only information
    // dialog) offers to boot `inputs` in a virtual machine; `chosen` runs
    // on the GUI thread when the user takes the offer.
    void offer_verify(VerifyInputs inputs, std::function<void(const VerifyInputs&)> chosen) {
        verify_ = std::move(inputs);
        verify_chosen_ = std::move(chosen);
    }

private:
    WindowLink link_;
    std::string log_path_;
    std::optional<VerifyInputs> verify_;
    std::function<void(const VerifyInputs&)> verify_chosen_;
};

// For the start checks on the GUI thread: dialogs and questions are shown
// at once and waited for; lines are posted like all others.
class GuiThreadReporter : public RepairReporter {
public:
    explicit GuiThreadReporter(WindowLink link) : link_(std::move(link)) {}
    void post_line(const std::string& message, LogLevel level) override;
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;

private:
    WindowLink link_;
};

}  // namespace grub_repair
