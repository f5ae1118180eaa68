// Shared by the fuzz targets: the log channel's console lines go nowhere
// (a target logs thousands of lines a second), and a failed property ends
// the run with a message, which libFuzzer reports as a crash.
#pragma once

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"

namespace grub_repair::fuzz {

inline void quiet_log() {
    static const bool done = [] {
        set_log_console_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        return true;
    }();
    (void)done;
}

inline std::string_view as_text(const unsigned char* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                               \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

}  // namespace grub_repair::fuzz
