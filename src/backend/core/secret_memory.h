// A passphrase in this process's memory: overwritten once it is used, and
// no core dump (nor a ptrace of another user) while one is held.
#pragma once

#include <string>

namespace grub_repair {

// Overwrites the whole buffer of `secret` (its capacity, so that bytes a
// move or a shorter assignment left behind go too), then empties it.
void wipe_secret(std::string& secret);
// The same for a raw buffer.
void wipe_secret(void* data, size_t size);

// While at least one lives, the process is not dumpable (PR_SET_DUMPABLE
// 0): no core file, no /proc/<pid>/mem for others. The last one to end puts
// back the flag the first one found. Any thread.
class SecretHold {
public:
    SecretHold();
    ~SecretHold();
    SecretHold(const SecretHold&) = delete;
    SecretHold& operator=(const SecretHold&) = delete;
};

}  // namespace grub_repair
