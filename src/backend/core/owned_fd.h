// A file descriptor owned by one value and closed when it goes away.
#pragma once

#include <unistd.h>

namespace grub_repair {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = other.release();
        }
        return *this;
    }
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Hands the descriptor on; the value no longer closes it.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace grub_repair
