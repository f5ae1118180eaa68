#pragma once

#include <string>

namespace grub_repair {

// Outcome of a backend stage: ok flag and an error text, empty on success.
struct OpResult {
    bool ok = false;
    std::string error;
};

}  // namespace grub_repair
