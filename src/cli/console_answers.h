// What the command line's reporters share: the log level a run's line or
// dialog stands at, and the y/N question.
#pragma once

#include <optional>
#include <string>

#include "core/log.h"
#include "run/repair_run.h"

namespace grub_repair::cli {

// Error and warning dialogs at their own level; information at INFO.
LogLevel dialog_level(DialogKind kind);

// "y" or "yes", any case, blanks around it allowed.
bool is_yes(std::string answer);

enum class ConsoleAnswer {
    Yes,
    No,          // answered no (or just Enter, or end of input)
    NoTerminal,  // nobody to ask: standard input is no terminal and no --yes
};

// Asks "<title>: <text> [y/N]" in the log and reads the answer from a
// terminal; `assume_yes` (--yes) answers it.
ConsoleAnswer ask_console(const std::string& title, const std::string& text, bool assume_yes);
// The same as yes or no: no terminal is no.
bool ask_console_yes_no(const std::string& title, const std::string& text, bool assume_yes);

// A run's lines and dialogs through the log channel's console, so the run's
// own lines and the backend's share one format and never interleave
// mid-line; the question is asked on a terminal (`assume_yes`: --yes).
class ConsoleAnswers : public RepairReporter {
public:
    explicit ConsoleAnswers(bool assume_yes) : assume_yes_(assume_yes) {}

    void post_line(const std::string& message, LogLevel level) override { log_at(message, level); }
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        log_at(title + ": " + text, dialog_level(kind));
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        const ConsoleAnswer answer = ask_console(title, text, assume_yes_);
        if (answer != ConsoleAnswer::Yes) refusal_ = answer;
        return answer == ConsoleAnswer::Yes;
    }
    // How the last question that was not answered yes ended; no value when
    // every question so far was answered yes.
    std::optional<ConsoleAnswer> refusal() const { return refusal_; }

private:
    bool assume_yes_;
    std::optional<ConsoleAnswer> refusal_;
};

}  // namespace grub_repair::cli
