// `grub-repair-cli verify`: boots a disk in a throw-away virtual machine and
// says how far the boot got.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

void add_verify_command(CLI::App& app, int& exit_code);

}  // namespace grub_repair::cli
