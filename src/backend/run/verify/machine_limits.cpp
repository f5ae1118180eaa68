#include "run/verify/machine_limits.h"

#include <algorithm>

namespace grub_repair {

void ConsoleLog::append(std::string_view text) {
    received_ += text.size();
    if (text.size() >= cap_) {
        text_.assign(text.substr(text.size() - cap_));
        return;
    }
    // Dropped in large steps, so that a flood of small pieces does not move
    // the whole buffer each time.
    if (text_.size() + text.size() > cap_) {
        const std::size_t keep = cap_ - text.size();
        const std::size_t over = text_.size() - keep;
        text_.erase(0, std::max(over, std::min(text_.size(), cap_ / 8)));
    }
    text_.append(text);
}

std::string ConsoleLog::last_lines(std::size_t count) const {
    std::size_t start = text_.size();
    // A line end at the very end does not start an empty last line.
    std::size_t search = start;
    if (search > 0 && text_[search - 1] == '\n') --search;
    for (std::size_t found = 0; found < count && search > 0; ++found) {
        const std::size_t at = text_.rfind('\n', search - 1);
        if (at == std::string::npos) {
            start = 0;
            break;
        }
        start = at + 1;
        search = at;
    }
    if (count == 0) return {};
    return text_.substr(start);
}

std::string overlay_limit_message(std::uint64_t limit_bytes) {
    return "客户机写入超过 " + std::to_string(limit_bytes / (1024 * 1024)) + " MiB（临时覆盖层的上限），已停止";
}

}  // namespace grub_repair
