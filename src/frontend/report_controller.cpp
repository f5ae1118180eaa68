/*
 * Runs the report source on a worker thread and posts the result, with its receiver, through the
 * window link. Both start and the destructor join the previous thread first, since a joinable
 * std::thread may be neither overwritten nor destroyed.
 */
#include "report_controller.h"

#include <utility>

#include "run/report.h"

namespace grub_repair {

ReportSource default_report_source() {
    return [] {
        BootReport report = collect_boot_report();
        // Braces evaluate left to right, so the text is built before the findings are moved out.
        return WindowReport{report_to_text(report), std::move(report.findings)};
    };
}

ReportController::ReportController(WindowLink link, ReportSource source)
    : link_(std::move(link)), source_(std::move(source)) {}

ReportController::~ReportController() {
    if (worker_.joinable()) worker_.join();
}

void ReportController::start(std::function<void(const WindowReport&)> deliver) {
    if (worker_.joinable()) worker_.join();  // it has posted its report
    worker_ = std::thread([this, deliver = std::move(deliver)] {
        WindowReport report = source_();
        link_.post([deliver, report = std::move(report)] { deliver(report); });
    });
}

}  // namespace grub_repair
