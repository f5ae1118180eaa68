#include "usage_error.h"

#include <vector>

namespace grub_repair::cli {
namespace {

// Words the parse left over, the application's own first, then those of
// the subcommand that was chosen.
std::vector<std::string> left_over(const CLI::App& app) {
    std::vector<std::string> words = app.remaining();
    for (const CLI::App* sub : app.get_subcommands()) {
        std::vector<std::string> more = sub->remaining();
        words.insert(words.end(), more.begin(), more.end());
    }
    return words;
}

std::string subcommand_names(const CLI::App& app) {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        names += (names.empty() ? "" : "、") + sub->get_name();
    }
    return names;
}

}  // namespace

std::string usage_error_text(const CLI::App& app, const CLI::ParseError& error) {
    const bool chose_subcommand = !app.get_subcommands().empty();
    const std::vector<std::string> words = left_over(app);
    if (!words.empty()) {
        const std::string& word = words.front();
        if (word.size() > 1 && word[0] == '-') return "未知的选项: " + word;
        if (!chose_subcommand) return "未知的子命令: " + word + "（可用: " + subcommand_names(app) + "）";
        return "多余的参数: " + word;
    }
    if (!chose_subcommand && dynamic_cast<const CLI::RequiredError*>(&error)) {
        return "缺少子命令（可用: " + subcommand_names(app) + "）";
    }
    return error.what();
}

}  // namespace grub_repair::cli
