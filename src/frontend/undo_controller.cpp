/*
 * Runs one undo call at a time on a worker thread and announces its start and end as signals
 * through the link's post. A new start first waits for the earlier worker.
 */
#include "undo_controller.h"

#include <utility>

#include "window_reporter.h"

namespace grub_repair {

UndoController::UndoController(WindowLink link, UndoCall call) : link_(std::move(link)), call_(std::move(call)) {}

UndoController::~UndoController() {
    if (worker_.joinable()) worker_.join();
}

void UndoController::start(const UndoInputs& inputs) {
    link_.post([this] { emit started(); });
    if (worker_.joinable()) worker_.join();  // the previous run has posted its end
    // Set after the join, because the old worker's last step stores false.
    running_ = true;
    worker_ = std::thread([this, inputs] {
        PostingReporter reporter(link_);
        call_(inputs, reporter);
        link_.post([this] { emit finished(); });
        running_ = false;
    });
}

}  // namespace grub_repair
