/*
 * Builds the diagnostic report and sends it to standard output or a file. The callback runs once
 * the command line is parsed: it checks the named disks, starts watching for stop signals,
 * collects the report, turns it into JSON and renders that as JSON or text. Messages go to
 * standard error, apart from the report itself. The result comes back through the caller's
 * `exit_code`.
 */
#include "report_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_app.h"
#include "core/log.h"
#include "disk_argument.h"
#include "run/report.h"
#include "stop_signals.h"

namespace grub_repair::cli {
namespace {

struct ReportArgs {
    bool json = false;
    bool anonymize = false;
    std::string output;
    std::vector<std::string> disks;
};

// Writes the report to a new file (never through an existing link).
bool write_file(const std::string& path, const std::string& text) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "无法写入 " << path << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    // One write may take only part of the text, so the loop goes on from `done`; a signal that
    // interrupts it before any byte is written just repeats the call.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::cerr << "无法写入 " << path << ": " << std::strerror(errno) << std::endl;
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a write error only at close, so its result counts too.
    return ::close(fd) == 0;
}

int run_report(const ReportArgs& args) {
    // A disk that is not there is an error, not a disk without a system.
    for (const std::string& disk : args.disks) {
        if (auto refusal = whole_disk_refusal("--disk", disk)) {
            log_error(*refusal);
            return EXIT_USAGE;
        }
    }
    // A stop takes down the look that is open (its mount, the device's
    // read-only flag) before the program ends; the report is not written.
    StopSignalWatch watch(
        [](int sig, StopSignalWatch&) {
            announce_stop(std::string("收到信号 ") + stop_signal_name(sig) + "，停止生成报告");
            stop_boot_report();
            _exit(EXIT_INTERRUPTED);
        },
        EXIT_INTERRUPTED);
    ReportOptions options;
    options.disks = args.disks;
    BootReport report = collect_boot_report(options);
    nlohmann::ordered_json document = report_to_json(report);
    // Both output forms are made from this document, so replacing values here, before rendering,
    // covers the text as well as the JSON.
    if (args.anonymize) anonymize_report(document);
    const std::string text = args.json ? document.dump(2) + "\n" : report_json_to_text(document);
    if (args.output.empty()) {
        std::cout << text << std::flush;
        return EXIT_OK;
    }
    if (!write_file(args.output, text)) return EXIT_FAILED;
    std::cerr << "报告已写入 " << args.output << std::endl;
    return EXIT_OK;
}

}  // namespace

void add_report_command(CLI::App& app, int& exit_code) {
    // The options write into these fields during parsing, after this function has returned; the
    // callback's shared pointer keeps them alive. `exit_code` is held by reference and must
    // outlive the parse.
    auto args = std::make_shared<ReportArgs>();
    CLI::App* sub = app.add_subcommand("report", "生成诊断报告：只读查看磁盘、EFI 分区、固件启动项和已安装的系统，不写入任何磁盘");
    sub->add_flag("--json", args->json, "以 JSON 输出（格式见 /usr/share/doc/grub-repair/report-schema.md）");
    sub->add_flag("--anonymize", args->anonymize, "把 UUID、标签、序列号、主机名和用户名换成占位符");
    sub->add_option("-o,--output", args->output, "写入文件而不是标准输出")->type_name("FILE");
    sub->add_option("--disk", args->disks, "只查看这些磁盘（可多次指定；默认查看所有磁盘）")->type_name("DEV");
    sub->callback([args, &exit_code] { exit_code = run_report(*args); });
}

}  // namespace grub_repair::cli
