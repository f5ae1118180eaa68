// The undo button: the devices chosen in the window go to one undo run on
// the worker thread. The run lists what it will restore in its question,
// which the GUI thread shows and waits for.
#include <QPushButton>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "log_view.h"
#include "window_reporter.h"

namespace grub_repair {

void GrubRepairApp::start_undo_thread() {
    WindowChoices choices = collect_choices();
    if (!choices.inputs.root) {
        GuiThreadReporter(*this).show_dialog(DialogKind::Error, "错误", "请选择目标系统的根分区！");
        return;
    }
    UndoInputs inputs;
    static_cast<DeviceChoices&>(inputs) = choices.inputs;

    set_buttons_enabled(false);
    post_to_gui([this] { log_text->clear_log(); });
    if (worker_.joinable()) worker_.join();
    repair_running_ = true;
    worker_ = std::thread([this, inputs] { _run_undo_process(inputs); });
}

void GrubRepairApp::_run_undo_process(UndoInputs inputs) {
    PostingReporter reporter(*this);
    undo_call(inputs, reporter);
    post_to_gui([this] { set_buttons_enabled(true); });
    repair_running_ = false;
}

}  // namespace grub_repair
