/*
 * Overwrites secrets in memory and keeps the process undumpable while holds are alive. The holds
 * share one counter and one saved flag under a mutex.
 */
#include "core/secret_memory.h"

#include <string.h>
#include <sys/prctl.h>

#include <mutex>

namespace grub_repair {
namespace {

std::mutex hold_mutex;
int holders = 0;
int dumpable_before = 1;

}  // namespace

void wipe_secret(void* data, size_t size) {
    // explicit_bzero is not optimised away, as a memset before freeing could be.
    if (data && size) ::explicit_bzero(data, size);
}

void wipe_secret(std::string& secret) {
    // data() has capacity() + 1 bytes, the terminating zero included.
    wipe_secret(secret.data(), secret.capacity());
    secret.clear();
}

SecretHold::SecretHold() {
    std::lock_guard<std::mutex> lock(hold_mutex);
    if (holders++ == 0) {
        const int before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        // A failed query counts as 1, the normal dumpable state.
        dumpable_before = before < 0 ? 1 : before;
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

SecretHold::~SecretHold() {
    std::lock_guard<std::mutex> lock(hold_mutex);
    if (--holders == 0) ::prctl(PR_SET_DUMPABLE, dumpable_before, 0, 0, 0);
}

}  // namespace grub_repair
