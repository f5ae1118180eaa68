// SHA-256 digests as lower-case hex text, for checking that a copied or
// restored file holds exactly the bytes it should.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace grub_repair {

std::string sha256_hex(std::string_view data);

// A digest fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    std::string hex();  // ends the digest

private:
    void* ctx_;
};

// Digest of everything readable from an open descriptor (from its current
// position); no value when a read fails.
std::optional<std::string> sha256_of_fd(int fd);

}  // namespace grub_repair
