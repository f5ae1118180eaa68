/*
 * Checks the text side of BLS entries with strings alone, so no chroot or target files are needed.
 * An os-release text goes through parse_os_identity and bls_title to a title, and machine-id
 * content through bls_machine_id to a file name prefix. Version, title, root device, distro type
 * and an optional subvolume go through bls_entry_text to the five lines of an entry. Results are
 * compared in full, down to blanks and newlines, except in the subvolume test, which looks at the
 * options line.
 */
#include "installed_system/bls_entry_text.h"

#include <gtest/gtest.h>

#include "row_name.h"

using namespace grub_repair;

namespace {

using grub_repair::testing::PrintTo;  // table rows print as their names

struct OsReleaseCase {
    const char* name;
    const char* os_release;
    const char* title;
};

class OsReleaseTitle : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsReleaseTitle, TitleFromNameAndVersionId) {
    EXPECT_EQ(bls_title(parse_os_identity(GetParam().os_release)), GetParam().title);
}

// A value runs from the first equals sign to the next, then loses outer blanks, then double
// quotes: "A=B" is cut to "A and ends as A, and 1=2 ends as 1. A carriage return is trimmed like a
// blank. A key must start its line and match whole, so PRETTY_NAME does not set the name and the
// title becomes Linux 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsReleaseTitle,
    ::testing::Values(
        OsReleaseCase{"QuotedNameAndVersion", "NAME=\"Rocky Linux\"\nVERSION_ID=\"9.3\"\nID=rocky\n", "Rocky Linux 9.3"},
        OsReleaseCase{"NameWithoutVersionId", "NAME=\"Fedora Linux\"\nID=fedora\n", "Fedora Linux"},
        OsReleaseCase{"EmptyTextGivesLinux", "", "Linux"},
        OsReleaseCase{"PrettyNameIsNotName", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nVERSION_ID=12\n", "Linux 12"},
        OsReleaseCase{"LaterLineWins", "NAME=First\nNAME=Second\nVERSION_ID=1\nVERSION_ID=2\n", "Second 2"},
        OsReleaseCase{"SingleQuotesStay", "NAME='Arch Linux'\n", "'Arch Linux'"},
        OsReleaseCase{"ValueEndsAtTheNextEqualsSign", "NAME=\"A=B\"\nVERSION_ID=1=2\n", "A 1"},
        OsReleaseCase{"BlanksTrimmedBeforeQuotes", "NAME=  \"CentOS Stream\"  \nVERSION_ID= \"9\"\r\n",
                      "CentOS Stream 9"},
        OsReleaseCase{"IndentedKeyIsIgnored", " NAME=Hidden\nVERSION_ID=3\n", "Linux 3"},
        OsReleaseCase{"EmptyVersionAddsNoBlank", "NAME=Void\nVERSION_ID=\"\"\n", "Void"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MachineIdCase {
    const char* name;
    // nullopt stands for a missing file, as opposed to an empty one.
    std::optional<std::string> text;
    const char* machine_id;
};

class MachineId : public ::testing::TestWithParam<MachineIdCase> {};

TEST_P(MachineId, TrimmedOrUnknown) { EXPECT_EQ(bls_machine_id(GetParam().text), GetParam().machine_id); }

// The id becomes part of a file name, so a value with a slash or a NUL is dropped as a whole, not
// repaired. The NUL row passes the length 7 (abc, the NUL, def), because a string built from the
// literal alone would stop at abc.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineId,
    ::testing::Values(
        MachineIdCase{"Plain", std::string("4c4c4544004a3510804cb4c04f565331\n"), "4c4c4544004a3510804cb4c04f565331"},
        MachineIdCase{"SurroundingBlanks", std::string("  \tabc123 \n\n"), "abc123"},
        MachineIdCase{"Missing", std::nullopt, "unknown"},
        MachineIdCase{"Empty", std::string(""), "unknown"},
        MachineIdCase{"BlanksOnly", std::string(" \n"), "unknown"},
        // Outside input that would move the entry out of its directory.
        MachineIdCase{"SlashWouldLeaveTheDirectory", std::string("../../etc/cron.d/x\n"), "unknown"},
        MachineIdCase{"NulWouldCutTheName", std::string("abc\0def", 7), "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EntryCase {
    const char* name;
    const char* distro_type;
    const char* root_device;
    const char* text;
};

class EntryText : public ::testing::TestWithParam<EntryCase> {};

// Version and title are fixed here and must agree with the expected texts below. The subvolume
// argument is left out, so no rootflags word is expected.
TEST_P(EntryText, FiveLinesByteForByte) {
    const auto& c = GetParam();
    EXPECT_EQ(bls_entry_text("5.14.0-362.el9.x86_64", "Rocky Linux 9.3", c.root_device, c.distro_type), c.text);
}

// These four lines do not depend on the root device or the distro type.
constexpr const char* HEAD =
    "title Rocky Linux 9.3 (5.14.0-362.el9.x86_64)\n"
    "version 5.14.0-362.el9.x86_64\n"
    "linux /vmlinuz-5.14.0-362.el9.x86_64\n"
    "initrd /initramfs-5.14.0-362.el9.x86_64.img\n";

// Table rows keep a c_str() pointer into this string, so it must outlive the tests and stay
// unchanged.
const std::string LVM_OPTIONS =
    std::string(HEAD) +
    "options root=/dev/mapper/cl-root ro crashkernel=auto resume=/dev/mapper/cl-swap rd.lvm.lv=cl/root "
    "rd.lvm.lv=cl/swap rhgb quiet\n";

// The LVM words name volumes of the group cl, so they go with the root /dev/mapper/cl-root alone:
// a UUID root and /dev/mapper/rhel-root drop them but keep crashkernel=auto rhgb quiet. For ubuntu
// and unknown the line ends after ro, even when the root is cl-root.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryText,
    ::testing::Values(
        EntryCase{"RedHatDefaultRootKeepsLvmWords", "centos", "/dev/mapper/cl-root", LVM_OPTIONS.c_str()},
        EntryCase{"EveryRedHatTypeUsesTheLongLine", "almalinux", "/dev/mapper/cl-root", LVM_OPTIONS.c_str()},
        EntryCase{"RedHatOtherRootDropsLvmWords", "fedora", "UUID=0a3407de-014b",
                  "title Rocky Linux 9.3 (5.14.0-362.el9.x86_64)\nversion 5.14.0-362.el9.x86_64\n"
                  "linux /vmlinuz-5.14.0-362.el9.x86_64\ninitrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                  "options root=UUID=0a3407de-014b ro crashkernel=auto rhgb quiet\n"},
        EntryCase{"RedHatRootOnAnotherVolumeGroup", "rhel", "/dev/mapper/rhel-root",
                  "title Rocky Linux 9.3 (5.14.0-362.el9.x86_64)\nversion 5.14.0-362.el9.x86_64\n"
                  "linux /vmlinuz-5.14.0-362.el9.x86_64\ninitrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                  "options root=/dev/mapper/rhel-root ro crashkernel=auto rhgb quiet\n"},
        EntryCase{"OtherFamilyShortLine", "ubuntu", "/dev/mapper/cl-root",
                  "title Rocky Linux 9.3 (5.14.0-362.el9.x86_64)\nversion 5.14.0-362.el9.x86_64\n"
                  "linux /vmlinuz-5.14.0-362.el9.x86_64\ninitrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                  "options root=/dev/mapper/cl-root ro\n"},
        EntryCase{"UnknownTypeShortLine", "unknown", "LABEL=root",
                  "title Rocky Linux 9.3 (5.14.0-362.el9.x86_64)\nversion 5.14.0-362.el9.x86_64\n"
                  "linux /vmlinuz-5.14.0-362.el9.x86_64\ninitrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                  "options root=LABEL=root ro\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A root mounted through a Btrfs subvolume: the kernel must mount the same
// one, whatever the file system's default subvolume is.
TEST(EntryText, BtrfsSubvolumeGoesIntoRootflags) {
    // A blank would split the word on the kernel command line, so for the name my root the quotes
    // go around the whole rootflags word, not just the name.
    const struct {
        const char* name;
        std::optional<std::string> subvolume;
        const char* distro_type;
        const char* options;
    } cases[] = {
        {"Ubuntu @", "@", "ubuntu", "options root=UUID=1 ro rootflags=subvol=@\n"},
        {"Fedora root keeps its own words after", "root", "fedora",
         "options root=UUID=1 ro rootflags=subvol=root crashkernel=auto rhgb quiet\n"},
        {"nested path", "@/.snapshots/1/snapshot", "opensuse",
         "options root=UUID=1 ro rootflags=subvol=@/.snapshots/1/snapshot\n"},
        {"blank in the name: one quoted word", "my root", "debian", "options root=UUID=1 ro \"rootflags=subvol=my root\"\n"},
        {"top level: nothing added", std::nullopt, "debian", "options root=UUID=1 ro\n"},
        {"empty name: nothing added", std::string(), "debian", "options root=UUID=1 ro\n"},
    };
    for (const auto& c : cases) {
        const std::string text = bls_entry_text("6.1", "Linux", "UUID=1", c.distro_type, c.subvolume);
        // The options line comes last, so cutting from the last match to the end gives that line
        // with its newline. If it were missing, rfind would return npos and substr would throw
        // out_of_range.
        EXPECT_EQ(text.substr(text.rfind("options ")), c.options) << c.name;
    }
}

}  // namespace
