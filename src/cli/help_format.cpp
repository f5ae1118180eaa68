#include "help_format.h"

#include <sstream>

namespace grub_repair::cli {

HelpFormatter::HelpFormatter() {
    label("Usage", "用法");
    label("OPTIONS", "选项");
    label("SUBCOMMAND", "子命令");
    label("SUBCOMMANDS", "子命令");
    label("Positionals", "参数");
    label("REQUIRED", "（必需）");
    label("Env", "环境变量");
    label("Needs", "需要");
    label("Excludes", "不能与之同用");
    // CLI11's names for values without a type name of their own.
    label("TEXT", "文本");
    label("INT", "整数");
    label("UINT", "非负整数");
    label("FLOAT", "数");
    label("BOOLEAN", "是否");
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    const std::string description = Formatter::make_description(app);
    return description.empty() ? description : description + "\n";
}

std::string HelpFormatter::make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const {
    if (mode != CLI::AppFormatMode::All) return Formatter::make_subcommands(app, mode);
    // The short list first, then each subcommand in full.
    std::string out = Formatter::make_subcommands(app, CLI::AppFormatMode::Normal);
    for (const CLI::App* sub : app->get_subcommands({})) out += "\n" + make_expanded(sub);
    return out;
}

std::string HelpFormatter::make_expanded(const CLI::App* sub) const {
    std::string out = "子命令 " + sub->get_name() + ":\n";
    if (!sub->get_description().empty()) out += "  " + sub->get_description() + "\n";
    // The option lines without their group headings ("Options:") and blank
    // lines: one list under the subcommand's heading.
    std::istringstream lines(make_positionals(sub) + make_groups(sub, CLI::AppFormatMode::Sub));
    std::string options;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0) options += line + "\n";
    }
    if (!options.empty()) out += "\n" + options;
    return out;
}

}  // namespace grub_repair::cli
