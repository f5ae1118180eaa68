// A client of QEMU's machine protocol (QMP) on a Unix socket: one command
// at a time, events skipped. Used to read the screen, the CPU state and
// the disk counters of the verify machine, and to press a key.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace grub_repair {

class QmpClient {
public:
    QmpClient() = default;
    ~QmpClient();
    QmpClient(const QmpClient&) = delete;
    QmpClient& operator=(const QmpClient&) = delete;

    // Connects and leaves the greeting's capability negotiation. False
    // while QEMU has not made the socket yet or when it refuses.
    bool connect(const std::string& socket_path);
    bool connected() const { return fd_ >= 0; }

    // The "return" member of the reply; no value on an error reply, a
    // closed connection or no reply within `timeout_ms`.
    std::optional<nlohmann::json> execute(const std::string& command, const nlohmann::json& arguments = nullptr,
                                          int timeout_ms = 2000);
    // A human monitor command ("info registers"); its text output.
    std::optional<std::string> human(const std::string& command_line);

    void close();

private:
    std::optional<nlohmann::json> read_message(int timeout_ms);

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace grub_repair
