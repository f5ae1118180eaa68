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

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// The part of `text` before `separator` (all of it when it is not there).
std::string before(const std::string& text, const std::string& separator) {
    return text.substr(0, text.find(separator));
}

// The part of `text` after the first `separator` ("" when it is not there).
std::string after(const std::string& text, const std::string& separator) {
    const size_t at = text.find(separator);
    return at == std::string::npos ? std::string() : text.substr(at + separator.size());
}

// An option ("--disk") or a positional argument ("DEV") as a user reads it.
std::string named(const std::string& name) {
    return starts_with(name, "-") ? "选项 " + name : "参数 " + name;
}

// CLI11 words its errors in English; each kind a parse can end with is
// said here in Chinese, with the option or value its English text names.
std::string translated(const CLI::ParseError& error) {
    const std::string text = error.what();
    if (dynamic_cast<const CLI::RequiredError*>(&error)) {
        if (text == "A subcommand" || starts_with(text, "Requires at least")) return "缺少子命令";
        if (text.find(" is required") != std::string::npos) return "缺少" + named(before(text, " is required"));
        return "缺少必需的选项";
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&error)) {
        return before(text, " excludes ") + " 和 " + after(text, " excludes ") + " 不能同时使用";
    }
    if (dynamic_cast<const CLI::RequiresError*>(&error)) {
        return before(text, " requires ") + " 需要同时给出 " + after(text, " requires ");
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        if (text.find(" missing") != std::string::npos) return named(before(text, ":")) + " 缺少值";
        if (text.find("flag override") != std::string::npos) {
            return named(before(text, " was given")) + " 是开关，不接受值";
        }
        // "Expected exactly 2 arguments to --x, got 1" or "--x: At least 2 required ..."
        const std::string name = starts_with(text, "Expected ") ? before(after(text, " arguments to "), ",")
                                                                 : before(text, ":");
        return named(name) + " 的值的个数不对";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error)) {
        if (starts_with(text, "Could not convert: ")) {
            const std::string what = after(text, "Could not convert: ");
            return named(before(what, " = ")) + " 的值无效: " + after(what, " = ");
        }
        if (starts_with(text, "The value ")) {
            return named(after(text, " is not an allowed value for ")) + " 的值无效: " +
                   before(after(text, "The value "), " is not an allowed value for ");
        }
        if (text.find("too many inputs for a flag") != std::string::npos) return named(before(text, ":")) + " 只能给一次";
        return named(before(text, ":")) + " 的值应为 true 或 false";
    }
    if (dynamic_cast<const CLI::ValidationError*>(&error)) {
        // Our own checks word their reasons in Chinese: "--until: 未知的阶段: x".
        return named(before(text, ": ")) + " 的值无效: " + after(text, ": ");
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) return "多余的参数: " + after(text, ": ");
    return "无法解析命令行";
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
    return translated(error);
}

std::string usage_hint(const CLI::App& app) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    const std::string command = chosen.empty() ? "grub-repair-cli" : "grub-repair-cli " + chosen.front()->get_name();
    return "运行 " + command + " --help 查看用法";
}

}  // namespace grub_repair::cli
