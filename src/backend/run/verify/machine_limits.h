// The bounds of one verify machine, whatever the guest does: how much of
// its console is kept, how much it may write to its overlay, and how long
// QEMU may live at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace grub_repair {

// The console text kept of one run (the last part; older text is dropped).
inline constexpr std::size_t CONSOLE_KEEP_BYTES = 1024 * 1024;
// What the guest may write to its disk: the qcow2 overlay that takes the
// writes lies in /tmp, often memory. The run stops the machine when the
// overlay grows past it.
inline constexpr std::uint64_t OVERLAY_LIMIT_BYTES = 1024ULL * 1024 * 1024;
// Above the overlay limit, the largest file QEMU may write at all
// (RLIMIT_FSIZE): a last bound should the run's own check be late.
inline constexpr std::uint64_t QEMU_FILE_MARGIN_BYTES = 64ULL * 1024 * 1024;
// The hard end of QEMU, this long after the run's own time-out: a timer
// process kills it even when this program hangs.
inline constexpr std::chrono::seconds QEMU_KILL_MARGIN{30};

// The last `cap` bytes of a stream of text, and how much came in all.
class ConsoleLog {
public:
    ConsoleLog() = default;
    explicit ConsoleLog(std::size_t cap) : cap_(cap) {}
    void append(std::string_view text);
    const std::string& text() const { return text_; }
    std::uint64_t received() const { return received_; }
    // The last `count` lines of what is kept.
    std::string last_lines(std::size_t count) const;

private:
    std::size_t cap_ = CONSOLE_KEEP_BYTES;
    std::string text_;
    std::uint64_t received_ = 0;
};

// "客户机写入超过 1024 MiB（临时覆盖层的上限），已停止"
std::string overlay_limit_message(std::uint64_t limit_bytes);

}  // namespace grub_repair
