/*
 * Runs validate_device_path over two tables of paths and compares each answer with the expected
 * verdict. The first table settles which shapes and characters are accepted, the second how long a
 * name may be. The loops use EXPECT, so one wrong verdict does not hide the rows after it.
 */
#include "core/device_path.h"

#include <gtest/gtest.h>

using grub_repair::validate_device_path;

namespace {

struct PathCase {
    const char* path;
    bool accepted;
};

TEST(DevicePath, AcceptsOnlyPlainNodesBelowDevAndDevMapper) {
    const PathCase cases[] = {
        {"/dev/sda1", true},
        {"/dev/nvme0n1p2", true},
        {"/dev/mmcblk0p1", true},
        {"/dev/md127", true},
        {"/dev/dm-0", true},
        {"/dev/zd0", true},
        {"/dev/mapper/vg0-root", true},
        {"/dev/mapper/cryptroot", true},
        {"/dev/mapper/vg_data-lv_home", true},
        {"/dev/SDA", true},
        {"", false},
        {"/dev/", false},
        {"/dev/mapper/", false},
        {"/dev/vg0/root", false},
        {"/dev/disk/by-uuid/1234", false},
        {"sda1", false},
        {"dev/sda1", false},
        {"/dev/sda1 ", false},
        {"/dev/sda 1", false},
        {"/dev/sda.1", false},
        {"/dev/sda:1", false},
        {"/dev/sda1\n", false},
        {"/dev/../etc/passwd", false},
        {"/dev/sda1;reboot", false},
        {"/dev/sdä", false},
        {"/dev/ｓｄａ", false},
        {"//dev/sda1", false},
    };
    // The path is printed between quotes so that a trailing blank or line feed, as in two of the
    // refused rows, shows in the failure message.
    for (const auto& c : cases) EXPECT_EQ(validate_device_path(std::string(c.path)), c.accepted) << '"' << c.path << '"';
    EXPECT_FALSE(validate_device_path(std::nullopt));
}

// A device name is one directory entry, at most 255 bytes (NAME_MAX). A
// path far beyond that (a pasted blob, a hostile caller) is refused
// without exhausting the stack; the shapes around the limit still count.
TEST(DevicePath, LongPathsAreAnsweredNotCrashedOn) {
    // The limit applies to the name, not to the whole path: with 255 bytes of name the path is 260
    // bytes below /dev and 267 below /dev/mapper, and both pass, while a 256-byte name fails.
    const std::string name_255(255, 'a');
    const struct {
        const char* what;
        std::string path;
        bool accepted;
    } cases[] = {
        {"a name of 255 bytes below /dev", "/dev/" + name_255, true},
        {"a name of 255 bytes below /dev/mapper", "/dev/mapper/" + name_255, true},
        {"one byte past the name limit", "/dev/" + name_255 + "a", false},
        {"30,000 valid characters", "/dev/" + std::string(30000, 'a'), false},
        {"30,000 characters below /dev/mapper", "/dev/mapper/" + std::string(30000, 'b'), false},
        {"30,000 characters and a bad end", "/dev/" + std::string(30000, 'c') + ".", false},
        {"a megabyte", "/dev/" + std::string(1 << 20, '-'), false},
    };
    // A failure prints the description, since the path itself can be a megabyte long.
    for (const auto& c : cases) EXPECT_EQ(validate_device_path(c.path), c.accepted) << c.what;
}

}  // namespace
