// The command line's help text. `--help` lists the subcommands; `--help-all`
// adds a block per subcommand, headed "子命令 NAME:", with its description
// and every option, one a line. The manual page is made from `--help-all`
// by help2man, which turns each such block into a section of its own.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace grub_repair::cli {

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;
    std::string make_expanded(const CLI::App* sub) const override;
};

}  // namespace grub_repair::cli
