/*
 * Speaks line-separated JSON with a monitor over a Unix stream socket. `connect` opens the socket,
 * takes the greeting and then uses `execute` for the first command; `human` is a wrapper around
 * `execute`, which gets its reply through `read_message`. Bytes received past the end of one line
 * wait in `buffer_` for the next call. A failed send or read closes the socket, so `connected`
 * turns false and the caller can connect anew.
 */
#include "run/verify/qmp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace grub_repair {

QmpClient::~QmpClient() { close(); }

// May be called again on a closed client. The buffer goes too, or half a line of the old
// connection would be joined to the next one's greeting.
void QmpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

bool QmpClient::connect(const std::string& socket_path) {
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused as well, since the terminating null needs a byte: with Linux's
    // 108-byte `sun_path` the longest path is 107.
    if (socket_path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close();
        return false;
    }
    // The greeting has to be read before the first command: `execute` would take it for a reply
    // without "return" and fail. QEMU accepts no other command before qmp_capabilities.
    auto greeting = read_message(2000);
    if (!greeting || !greeting->contains("QMP") || !execute("qmp_capabilities")) {
        close();
        return false;
    }
    return true;
}

std::optional<nlohmann::json> QmpClient::read_message(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Looked at before the clock and the socket, so a line that came along with an earlier one
        // is returned without waiting.
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            auto message = nlohmann::json::parse(line, nullptr, false);
            if (message.is_discarded() || !message.is_object()) continue;
            return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[8192];
        ssize_t n = ::read(fd_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the other side closed; an unfinished line in the buffer is dropped with the
        // connection.
        if (n <= 0) {
            close();
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<nlohmann::json> QmpClient::execute(const std::string& command, const nlohmann::json& arguments,
                                                 int timeout_ms) {
    if (fd_ < 0) return std::nullopt;
    nlohmann::json request = {{"execute", command}};
    if (!arguments.is_null()) request["arguments"] = arguments;
    const std::string text = request.dump() + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // `send` may take a part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error here instead of a SIGPIPE that would end this program.
        ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close();
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    for (;;) {
        auto message = read_message(timeout_ms);
        if (!message) return std::nullopt;
        if (message->contains("event")) continue;
        if (message->contains("return")) return (*message)["return"];
        return std::nullopt;  // an error reply
    }
}

std::optional<std::string> QmpClient::human(const std::string& command_line) {
    auto reply = execute("human-monitor-command", {{"command-line", command_line}});
    if (!reply || !reply->is_string()) return std::nullopt;
    return reply->get<std::string>();
}

}  // namespace grub_repair
