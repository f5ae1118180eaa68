// The command line's help text. `--help` lists the subcommands; `--help-all`
// adds a block per subcommand, headed "子命令 NAME:", with its description
// and every option, one a line. The manual page is made from `--help-all`
// by help2man, which turns each such block into a section of its own.
// Every heading and mark CLI11 would add in English ("Usage", "Options",
// "REQUIRED", ...) is in Chinese.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace grub_repair::cli {

// The group name options and subcommands are listed under.
inline constexpr const char* OPTIONS_GROUP = "选项";
inline constexpr const char* SUBCOMMANDS_GROUP = "子命令";

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();
    // The description, then a blank line before the usage line.
    std::string make_description(const CLI::App* app) const override;
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;
    std::string make_expanded(const CLI::App* sub) const override;
};

}  // namespace grub_repair::cli
