// Wiping a passphrase's buffer and the no-dump hold while one is held.
#include <sys/prctl.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/secret_memory.h"

namespace grub_repair {
namespace {

// The whole buffer is zeroed, not only the current text: bytes that a move
// (of a short string) or a shorter assignment left behind go too.
TEST(WipeSecret, ZeroesTheWholeBuffer) {
    struct Case {
        const char* name;
        std::string first;   // written first
        std::string second;  // then assigned over it (shorter)
    };
    const std::vector<Case> cases = {
        {"short, kept inside the string", "luks-Pa55", "ab"},
        {"long, on the heap", std::string(200, 'K') + "-Pa55", "x"},
    };
    for (const Case& c : cases) {
        std::string secret = c.first;
        secret = c.second;  // the tail of `first` is still in the buffer
        const char* buffer = secret.data();
        const size_t capacity = secret.capacity();
        ASSERT_GE(capacity, c.first.size()) << c.name;
        ASSERT_EQ(std::string(buffer + c.second.size() + 1, c.first.size() - c.second.size() - 1),
                  c.first.substr(c.second.size() + 1))
            << c.name << ": the old tail is there before the wipe";
        wipe_secret(secret);
        EXPECT_TRUE(secret.empty()) << c.name;
        ASSERT_EQ(secret.data(), buffer) << c.name << ": the same buffer is kept";
        for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << c.name << " at " << i;
    }
}

// The process is not dumpable while any hold lives, on any thread; the last
// one puts the flag back as the first found it.
TEST(SecretHold, NoDumpWhileAnyHoldLives) {
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    {
        SecretHold outer;
        EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        std::thread other([] {
            SecretHold inner;
            EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        });
        other.join();
        EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "the outer hold still lives";
    }
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

}  // namespace
}  // namespace grub_repair
