// `grub-repair-cli info`: the running machine as the window shows it at the
// top (architecture, EFI word size, live environment, Secure Boot), then the
// EFI parameters chosen for it.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

void add_info_command(CLI::App& app, int& exit_code);

}  // namespace grub_repair::cli
