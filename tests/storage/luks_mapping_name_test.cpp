// Which name a container's mapping gets from the installed system's
// /etc/crypttab: the table covers each way a crypttab line names its
// container, lines about other containers, and names device-mapper must
// not be given.
#include "storage/luks_mapping_name.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace grub_repair;

namespace {

// Runs crypttab texts through crypttab_mapping_name for one container, VDB3, and checks which
// names may be given to device-mapper. The function gets the links of the live system through
// resolve, a fixed table, so the result does not depend on the devices of the test machine. A line
// gives its name only if its source field leads to this container and the name itself is usable;
// otherwise the result is no value.
const std::string UUID = "3a7c9e10-5b2d-4c8e-9f01-a2b3c4d5e6f7";
const std::string PARTUUID = "c0ffee00-1234-4abc-8def-00000000aa03";
const ContainerIdentity VDB3{"/dev/vdb3", UUID, PARTUUID};

// The live system's links: its own kernel names differ from the installed
// system's (/dev/vda3 there is another disk's partition here).
std::string resolve(const std::string& path) {
    // A path missing from this table resolves to the empty text, which must count as no match and
    // not as a device.
    static const std::map<std::string, std::string> links = {
        {"/dev/vdb3", "/dev/vdb3"},
        {"/dev/disk/by-id/virtio-disk0-part3", "/dev/vdb3"},
        {"/dev/disk/by-id/virtio-other-part1", "/dev/vdc1"},
        {"/dev/vda3", "/dev/vda3"},
    };
    auto it = links.find(path);
    return it == links.end() ? "" : it->second;
}

TEST(LuksMappingName, TheCrypttabNameOfThisContainerElseNone) {
    struct Case {
        const char* name;
        std::string crypttab;
        std::optional<std::string> expected;
    };
    // A device path is compared after resolving: virtio-disk0-part3 leads to /dev/vdb3 and
    // matches, while /dev/vda3 stays /dev/vda3 and does not, although the mapping is called
    // vda3_crypt. UUIDs are compared whole and without regard to case, so the first 20 characters,
    // "3a7c9e10-5b2d-4c8e-9", are not enough. A matching line with an unusable name gives nothing.
    const std::vector<Case> cases = {
        {"by UUID=", "vda3_crypt UUID=" + UUID + " none luks,discard\n", "vda3_crypt"},
        {"by UUID= in upper case", "root_crypt UUID=3A7C9E10-5B2D-4C8E-9F01-A2B3C4D5E6F7 none luks\n", "root_crypt"},
        {"by /dev/disk/by-uuid/", "cryptroot /dev/disk/by-uuid/" + UUID + " none luks\n", "cryptroot"},
        {"by PARTUUID=", "sda3_crypt PARTUUID=" + PARTUUID + " none luks\n", "sda3_crypt"},
        {"by /dev/disk/by-partuuid/", "sda3_crypt /dev/disk/by-partuuid/" + PARTUUID + " none luks\n", "sda3_crypt"},
        {"by the same device path", "vdb3_crypt /dev/vdb3 none luks\n", "vdb3_crypt"},
        {"by a link to this device", "disk_crypt /dev/disk/by-id/virtio-disk0-part3 none luks\n", "disk_crypt"},
        {"after comments, blank lines and another container",
         "# <target name> <source device> <key file> <options>\n\n"
         "data_crypt UUID=99999999-0000-4000-8000-000000000000 /etc/keys/data luks\n"
         "  vda3_crypt\tUUID=" + UUID + "\tnone\tluks\n",
         "vda3_crypt"},
        {"the first of two lines naming it", "first UUID=" + UUID + " none luks\nsecond /dev/vdb3 none luks\n",
         "first"},
        {"absent: empty crypttab", "", std::nullopt},
        {"absent: only a comment naming it", "# vda3_crypt UUID=" + UUID + " none luks\n", std::nullopt},
        {"another container only", "data_crypt UUID=99999999-0000-4000-8000-000000000000 none luks\n",
         std::nullopt},
        {"another device's path (the installed system's kernel name)", "vda3_crypt /dev/vda3 none luks\n",
         std::nullopt},
        {"a link to another device", "other /dev/disk/by-id/virtio-other-part1 none luks\n", std::nullopt},
        {"a path that does not exist here", "gone /dev/disk/by-id/missing-part3 none luks\n", std::nullopt},
        {"a UUID that only starts like this one", "near UUID=" + UUID.substr(0, 20) + " none luks\n",
         std::nullopt},
        {"a line with a name only", "vda3_crypt\n", std::nullopt},
        {"a name with a slash (would leave /dev/mapper)", "../../etc/x UUID=" + UUID + " none luks\n",
         std::nullopt},
        {"a name that reads as an option", "--force UUID=" + UUID + " none luks\n", std::nullopt},
        {"a name with a shell character", "a;b UUID=" + UUID + " none luks\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crypttab_mapping_name(c.crypttab, VDB3, resolve), c.expected) << c.name;
    }
}

// An empty PARTUUID means that the container has none, and a null resolver is allowed.
TEST(LuksMappingName, WithoutPartitionUuidOrResolverOnlyWhatIsKnownMatches) {
    const ContainerIdentity bare{"/dev/vdb3", UUID, ""};
    EXPECT_EQ(crypttab_mapping_name("x PARTUUID= none luks\n", bare, resolve), std::nullopt)
        << "an empty PARTUUID= must not match a container without one";
    // Without a resolver the link cannot be followed to /dev/vdb3, so only a path spelled exactly
    // like the device matches, as in the next check.
    EXPECT_EQ(crypttab_mapping_name("x /dev/disk/by-id/virtio-disk0-part3 none luks\n", bare, nullptr), std::nullopt);
    EXPECT_EQ(crypttab_mapping_name("x /dev/vdb3 none luks\n", bare, nullptr), "x");
}

TEST(LuksMappingName, UsableNames) {
    for (const std::string& name : std::vector<std::string>{"vda3_crypt", "luks-" + UUID, "sda5_crypt", "a.b", "root@home", "x#1+2:3=4"})
        EXPECT_TRUE(is_usable_mapping_name(name)) << name;
    // Names are limited to 127 bytes: 128 are refused here and 127 accepted below. "." and ".."
    // consist of allowed characters, as "a.b" shows, but would name directories below /dev/mapper.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "-x", "a b", "ä", std::string(128, 'a'), "a$b"})
        EXPECT_FALSE(is_usable_mapping_name(name)) << name;
    EXPECT_TRUE(is_usable_mapping_name(std::string(127, 'a')));
    // The default name has to pass the same rule; "luks-" with this UUID is among the usable names
    // above.
    EXPECT_EQ(default_mapping_name(UUID), "luks-" + UUID);
}

}  // namespace
