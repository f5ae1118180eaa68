// The one way the window shows message boxes. The program uses real modal
// boxes; tests put in a recorder that answers questions for them.
#pragma once

#include <optional>
#include <string>

#include "run/repair_run.h"

class QWidget;

namespace grub_repair {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows a message and returns once the user has closed it.
    virtual void show_message(DialogKind kind, const std::string& title, const std::string& text) = 0;
    // A yes/no question; true for yes.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    // A confirmation with its own two buttons (`accept`, `reject`; Esc is
    // `reject`); true for `accept`. By default the yes/no question.
    virtual bool confirm(const std::string& title, const std::string& text, const std::string& /*accept*/,
                         const std::string& /*reject*/) {
        return ask_yes_no(title, text);
    }
    // A message with a button for a follow-up besides "close"; true when
    // that button was chosen. Without its own box, the plain message.
    virtual bool offer_action(DialogKind kind, const std::string& title, const std::string& text,
                              const std::string& action) {
        (void)action;
        show_message(kind, title, text);
        return false;
    }
    // A passphrase, typed without being shown; no value when the user
    // cancels. Without its own box: cancelled.
    virtual std::optional<std::string> ask_passphrase(const std::string& /*title*/, const std::string& /*text*/) {
        return std::nullopt;
    }
};

// Modal QMessageBox dialogs over `parent`.
class MessageBoxDialogs : public Dialogs {
public:
    explicit MessageBoxDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void show_message(DialogKind kind, const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    bool confirm(const std::string& title, const std::string& text, const std::string& accept,
                 const std::string& reject) override;
    bool offer_action(DialogKind kind, const std::string& title, const std::string& text,
                      const std::string& action) override;
    std::optional<std::string> ask_passphrase(const std::string& title, const std::string& text) override;

private:
    QWidget* parent_;
};

}  // namespace grub_repair
