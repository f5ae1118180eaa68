// The boot report: collected on a worker thread (it mounts file systems
// read-only and can take seconds), handed to the GUI thread when done.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "window_calls.h"
#include "window_link.h"

namespace grub_repair {

class ReportController {
public:
    ReportController(WindowLink link, ReportSource source);
    ~ReportController();

    // GUI thread: collects one report and hands it to `deliver` on the GUI
    // thread.
    void start(std::function<void(const WindowReport&)> deliver);

private:
    WindowLink link_;
    ReportSource source_;
    std::thread worker_;
};

}  // namespace grub_repair
