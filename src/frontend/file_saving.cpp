/*
 * Writes a whole text to a file through POSIX calls, going on after short or interrupted writes
 * and turning a failed open, write or close into a reason.
 */
#include "file_saving.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/shown_values.h"

namespace grub_repair {

std::optional<std::string> save_file(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return write_error_text(errno);
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is kept before close() can change it; a write of zero bytes sets none, so EIO
            // stands in.
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return write_error_text(error);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    // A full disk or a failing device may only show at the close.
    if (::close(fd) != 0) return write_error_text(errno);
    return std::nullopt;
}

}  // namespace grub_repair
