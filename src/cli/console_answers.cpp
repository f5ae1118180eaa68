/*
 * Asks the y/N question through the log and reduces the reply to yes, no or nobody to ask. --yes,
 * a missing terminal and end of input are settled before any reply text is examined.
 */
#include "console_answers.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace grub_repair::cli {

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
    // For an all-blank answer the search gives npos and everything is erased; the next line's npos
    // + 1 is then 0, which is valid on an empty string. " Yes \r" ends up as "yes".
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    return answer == "y" || answer == "yes";
}

ConsoleAnswer ask_console(const std::string& title, const std::string& text, bool assume_yes) {
    log_at(title + ": " + text + " [y/N]", LogLevel::WARNING);
    if (assume_yes) {
        log_at("已指定 --yes，继续", LogLevel::INFO);
        return ConsoleAnswer::Yes;
    }
    // Tested before reading, so piped input is not taken as an answer.
    if (!::isatty(STDIN_FILENO)) {
        log_at("标准输入不是终端，无法确认；如要继续请加 --yes", LogLevel::ERROR);
        return ConsoleAnswer::NoTerminal;
    }
    std::string answer;
    if (!std::getline(std::cin, answer)) return ConsoleAnswer::No;
    return is_yes(answer) ? ConsoleAnswer::Yes : ConsoleAnswer::No;
}

bool ask_console_yes_no(const std::string& title, const std::string& text, bool assume_yes) {
    return ask_console(title, text, assume_yes) == ConsoleAnswer::Yes;
}

}  // namespace grub_repair::cli
