/*
 * Carries a run's lines, dialogs and questions to the window in two ways. PostingReporter queues
 * dialogs and stage changes on the GUI thread and returns at once, blocking only for a question's
 * answer. GuiThreadReporter calls the dialogs directly, so it must be used on the GUI thread. Both
 * send lines through the link's log function.
 */
#include "window_reporter.h"

#include <QMetaObject>
#include <QThread>

#include "dialogs.h"
#include "log_keeping.h"
#include "verify_controller.h"

namespace grub_repair {



void PostingReporter::post_line(const std::string& message, LogLevel level) { link_.log(message, std::string(log_level_name(level))); }

void PostingReporter::show_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    Dialogs* dialogs = &link_.dialogs;
    if (kind == DialogKind::Information && verify_) {
        // Captures copies and the Dialogs pointer rather than `this`, so the step can run after
        // the reporter is gone; the Dialogs object must still exist then.
        link_.post([dialogs, kind, title, text, inputs = *verify_, chosen = verify_chosen_] {
            if (dialogs->offer_action(kind, title, text, VERIFY_BUTTON_TEXT) && chosen) chosen(inputs);
        });
        return;
    }
    link_.post([dialogs, kind, title, text] { dialogs->show_message(kind, title, text); });
}

bool PostingReporter::ask_yes_no(const std::string& title, const std::string& text) {
    // A blocking queued call from the GUI thread to itself would deadlock, so there the question
    // is asked directly.
    if (QThread::currentThread() == link_.gui->thread()) return link_.dialogs.ask_yes_no(title, text);
    bool answer = false;
    Dialogs* dialogs = &link_.dialogs;
    // Capturing `answer` by reference works because the blocking call returns only after the
    // lambda has run.
    QMetaObject::invokeMethod(
        link_.gui, [dialogs, &answer, title, text] { answer = dialogs->ask_yes_no(title, text); },
        Qt::BlockingQueuedConnection);
    return answer;
}

void PostingReporter::stage_entered(RepairStage stage) {
    if (on_stage) link_.post([shown = on_stage, stage] { shown(stage); });
}

void PostingReporter::show_closing_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    show_dialog(kind, title, with_log_file_note(text, log_path_));
}

void GuiThreadReporter::post_line(const std::string& message, LogLevel level) { link_.log(message, std::string(log_level_name(level))); }

void GuiThreadReporter::show_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    link_.dialogs.show_message(kind, title, text);
}

bool GuiThreadReporter::ask_yes_no(const std::string& title, const std::string& text) {
    return link_.dialogs.ask_yes_no(title, text);
}

}  // namespace grub_repair
