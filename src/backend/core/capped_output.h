// What a command prints, kept within a bound: the first and the last bytes,
// with a line in the middle that says how much was left out. A program on
// an untrusted disk (or one gone wrong) can print without end; the tool's
// memory and its log must not grow with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace grub_repair {

// Bytes kept of each of a command's outputs: this many of the head and as
// many of the tail.
inline constexpr std::size_t OUTPUT_HEAD_BYTES = 2 << 20;
inline constexpr std::size_t OUTPUT_TAIL_BYTES = 2 << 20;

// The line put where bytes were left out.
std::string output_cut_notice(std::uint64_t left_out);

class CappedOutput {
public:
    CappedOutput(std::size_t head_bytes = OUTPUT_HEAD_BYTES, std::size_t tail_bytes = OUTPUT_TAIL_BYTES)
        : head_limit_(head_bytes), tail_limit_(tail_bytes) {}

    void append(const char* data, std::size_t size);
    bool cut() const { return left_out() > 0; }
    std::uint64_t left_out() const;
    // All of it when nothing was cut; else head, notice, tail.
    std::string text() const;
    void clear();

private:
    std::size_t head_limit_;
    std::size_t tail_limit_;
    std::string head_;
    std::string tail_;  // may hold up to twice its limit between trims
    std::uint64_t left_out_ = 0;
};

}  // namespace grub_repair
