/*
 * Input fills the head first, and whatever follows passes through a tail that keeps the newest
 * bytes. Trimmed bytes are counted in left_out_. Excess still waiting in the tail is counted on
 * reading, so the notice matches what text() omits.
 */
#include "core/capped_output.h"

#include <algorithm>

namespace grub_repair {

std::string output_cut_notice(std::uint64_t left_out) {
    return "\n[输出过长，中间 " + std::to_string(left_out) + " 字节已省略]\n";
}

void CappedOutput::append(const char* data, std::size_t size) {
    const std::size_t to_head = std::min(size, head_limit_ - std::min(head_limit_, head_.size()));
    head_.append(data, to_head);
    data += to_head;
    size -= to_head;
    if (size == 0) return;
    if (size >= tail_limit_) {
        // The new bytes alone fill the tail, so the old tail goes too: limit 4, 2 held, 6 arriving
        // counts 2 + 2 left out.
        left_out_ += tail_.size() + (size - tail_limit_);
        tail_.assign(data + (size - tail_limit_), tail_limit_);
        return;
    }
    tail_.append(data, size);
    // Trimmed in batches, so a stream of small reads costs no copy each.
    if (tail_.size() >= 2 * tail_limit_ || tail_.size() > tail_limit_ + (1 << 16)) {
        const std::size_t drop = tail_.size() - tail_limit_;
        left_out_ += drop;
        tail_.erase(0, drop);
    }
}

std::uint64_t CappedOutput::left_out() const {
    return left_out_ + (tail_.size() > tail_limit_ ? tail_.size() - tail_limit_ : 0);
}

std::string CappedOutput::text() const {
    if (!cut()) return head_ + tail_;
    // Skips excess not yet trimmed, leaving tail_ itself unchanged.
    return head_ + output_cut_notice(left_out()) + tail_.substr(tail_.size() - std::min(tail_.size(), tail_limit_));
}

void CappedOutput::clear() {
    head_.clear();
    tail_.clear();
    left_out_ = 0;
}

}  // namespace grub_repair
