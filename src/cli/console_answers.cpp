#include "console_answers.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace grub_repair::cli {

LogLevel level_named(const std::string& name) {
    if (name == "debug") return LogLevel::DEBUG;
    if (name == "warning") return LogLevel::WARNING;
    if (name == "error") return LogLevel::ERROR;
    if (name == "success") return LogLevel::SUCCESS;
    if (name == "step") return LogLevel::STEP;
    return LogLevel::INFO;
}

LogLevel dialog_level(DialogKind kind) {
    switch (kind) {
        case DialogKind::Warning: return LogLevel::WARNING;
        case DialogKind::Error: return LogLevel::ERROR;
        case DialogKind::Information: break;
    }
    return LogLevel::INFO;
}

bool is_yes(std::string answer) {
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    return answer == "y" || answer == "yes";
}

bool ask_console_yes_no(const std::string& title, const std::string& text, bool assume_yes) {
    _log(title + ": " + text + " [y/N]", LogLevel::WARNING);
    if (assume_yes) {
        _log("已指定 --yes，继续", LogLevel::INFO);
        return true;
    }
    if (!::isatty(STDIN_FILENO)) {
        _log("标准输入不是终端，无法确认；如要继续请加 --yes", LogLevel::ERROR);
        return false;
    }
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return is_yes(answer);
}

}  // namespace grub_repair::cli
