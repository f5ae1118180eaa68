// `grub-repair-cli report`: the boot report, as text or JSON, on standard
// output or into a file.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

void add_report_command(CLI::App& app, int& exit_code);

}  // namespace grub_repair::cli
