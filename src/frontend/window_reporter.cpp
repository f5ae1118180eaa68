#include "window_reporter.h"

#include <QMetaObject>
#include <QThread>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "log_keeping.h"
#include "progress_panel.h"

namespace grub_repair {

void PostingReporter::post_line(const std::string& message, const std::string& level) {
    app_.log_message(message, level);
}

void PostingReporter::show_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    GrubRepairApp* app = &app_;
    if (kind == DialogKind::Information && verify_) {
        app_.post_to_gui([app, kind, title, text, inputs = *verify_] {
            if (app->dialogs.offer_action(kind, title, text, VERIFY_BUTTON_TEXT)) app->start_verify(inputs);
        });
        return;
    }
    app_.post_to_gui([app, kind, title, text] { app->dialogs.show_message(kind, title, text); });
}

bool PostingReporter::ask_yes_no(const std::string& title, const std::string& text) {
    if (QThread::currentThread() == app_.thread()) return app_.dialogs.ask_yes_no(title, text);
    bool answer = false;
    GrubRepairApp* app = &app_;
    QMetaObject::invokeMethod(
        app, [app, &answer, title, text] { answer = app->dialogs.ask_yes_no(title, text); },
        Qt::BlockingQueuedConnection);
    return answer;
}

void PostingReporter::stage_entered(RepairStage stage) {
    GrubRepairApp* app = &app_;
    app_.post_to_gui([app, stage] { app->progress_panel->enter(stage); });
}

void PostingReporter::show_closing_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    show_dialog(kind, title, with_log_file_note(text, log_path_));
}

void GuiThreadReporter::post_line(const std::string& message, const std::string& level) {
    app_.log_message(message, level);
}

void GuiThreadReporter::show_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    app_.dialogs.show_message(kind, title, text);
}

bool GuiThreadReporter::ask_yes_no(const std::string& title, const std::string& text) {
    return app_.dialogs.ask_yes_no(title, text);
}

}  // namespace grub_repair
