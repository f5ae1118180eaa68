// Usage errors in the user's words: the word that was not understood is
// named, and the line comes out once. CLI11's own English texts never
// reach the user.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace grub_repair::cli {

// The text of a failed parse of `app`'s command line (without a hint
// where to find help), for example "未知的子命令: frobnicate".
std::string usage_error_text(const CLI::App& app, const CLI::ParseError& error);

// Where to read the usage: the chosen subcommand's own --help, else the
// program's ("运行 grub-repair-cli repair --help 查看用法").
std::string usage_hint(const CLI::App& app);

}  // namespace grub_repair::cli
