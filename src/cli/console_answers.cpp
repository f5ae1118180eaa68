#include "console_answers.h"

#include <algorithm>
#include <cctype>

namespace grub_repair::cli {

LogLevel level_named(const std::string& name) {
    if (name == "debug") return LogLevel::DEBUG;
    if (name == "warning") return LogLevel::WARNING;
    if (name == "error") return LogLevel::ERROR;
    if (name == "success") return LogLevel::SUCCESS;
    if (name == "step") return LogLevel::STEP;
    return LogLevel::INFO;
}

bool is_yes(std::string answer) {
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    return answer == "y" || answer == "yes";
}

}  // namespace grub_repair::cli
