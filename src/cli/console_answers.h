// What the command line's reporters share: the log level a run's line or
// dialog stands at, and the y/N question.
#pragma once

#include <string>

#include "core/log.h"
#include "run/repair_run.h"

namespace grub_repair::cli {

// "debug", "warning", "error", "success", "step"; anything else is INFO.
LogLevel level_named(const std::string& name);

// Error and warning dialogs at their own level; information at INFO.
LogLevel dialog_level(DialogKind kind);

// "y" or "yes", any case, blanks around it allowed.
bool is_yes(std::string answer);

// Asks "<title>: <text> [y/N]" in the log and reads the answer from a
// terminal; `assume_yes` (--yes) answers it. No terminal: no.
bool ask_console_yes_no(const std::string& title, const std::string& text, bool assume_yes);

// A run's lines and dialogs through the log channel's console, so the run's
// own lines and the backend's share one format and never interleave
// mid-line; the question is asked on a terminal (`assume_yes`: --yes).
class ConsoleAnswers : public RepairReporter {
public:
    explicit ConsoleAnswers(bool assume_yes) : assume_yes_(assume_yes) {}

    void post_line(const std::string& message, const std::string& level) override {
        _log(message, level_named(level));
    }
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        _log(title + ": " + text, dialog_level(kind));
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        return ask_console_yes_no(title, text, assume_yes_);
    }

private:
    bool assume_yes_;
};

}  // namespace grub_repair::cli
