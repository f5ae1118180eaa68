// Unlocking LUKS containers with stand-in cryptsetup, lsblk, pvs, vgchange
// and udevadm (this machine has no device-mapper): what is opened and
// activated, what is closed again and in which order, and that the
// passphrase reaches cryptsetup's standard input only.
#include "storage/luks_unlock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "fake_luks_tools.h"
#include "fake_tools.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::FakeContainer;
using grub_repair::testing::FakeLuksTools;
using grub_repair::testing::FakeTools;
using grub_repair::testing::LogCapture;
using grub_repair::testing::volume_group_uuid;

namespace {

// Holds a blank, an ampersand and bytes outside ASCII, so a step that split, quoted or re-encoded
// it would no longer match what the fakes were built with. The part before the ampersand is
// repeated literally in expect_no_passphrase; change the two together.
const std::string PASSPHRASE = "Tr0ub4dor&3 \xe5\xaf\x86\xe7\xa0\x81-Zyx";
// Expected values below are derived from these fields: the mapping is "luks-" plus the UUID, and a
// logical volume's node joins group and volume. Unlocking this one therefore gives three devices:
// the mapping, /dev/mapper/vg0-root and /dev/mapper/vg0-swap.
const FakeContainer VDB3{"/dev/vdb3", "0b6c9a1e-1111-4f7a-8c55-3e2d1f0a9b8c", "vg0", {"root", "swap"}};
// No group name and no volumes: a container without LVM inside, whose unlocking yields the mapping
// alone and whose closing needs no vgchange.
const FakeContainer VDC1{"/dev/vdc1", "77aa0000-2222-4bbb-8ccc-000000000001", "", {}};
// Passed to open_before in the tests that use it, so it plays the mapping that must survive
// close_all.
const FakeContainer VDD1{"/dev/vdd1", "99dd0000-3333-4eee-8fff-000000000002", "vgdata", {"home"}};

// Every place the passphrase must never show: log lines, the error text
// and the argument vectors the stand-ins recorded.
void expect_no_passphrase(const LogCapture& log, const UnlockResult& result, const FakeLuksTools& fake,
                          const std::string& where) {
    // The first word is searched for on its own because a copy that was escaped or cut at the
    // ampersand would not contain the whole passphrase. A log line holding Tr0ub4dor\&3, for
    // instance, is found by the second piece only.
    for (const std::string& piece : {PASSPHRASE, std::string("Tr0ub4dor")}) {
        for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(piece), std::string::npos) << where << ": " << line.message;
        EXPECT_EQ(result.error.find(piece), std::string::npos) << where << ": " << result.error;
        EXPECT_EQ(fake.calls().find(piece), std::string::npos) << where << ": " << fake.calls();
    }
}

TEST(LuksUnlock, OpensActivatesThenClosesInReverseOrderLeavingWhatWasOpenBefore) {
    // Locals are destroyed in reverse order, so the fakes outlive the UnlockedContainers object
    // that ran commands against them. Keep the fakes declared first.
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3, VDC1, VDD1}, PASSPHRASE);
    // Has to happen before any unlock: it is what turns the third unlock below into AlreadyOpen
    // instead of Opened.
    fake.open_before(VDD1);  // the user's own, opened before the tool ran
    LogCapture log;
    UnlockedContainers opened;

    UnlockResult first = opened.unlock("/dev/vdb3", PASSPHRASE);
    // Fatal, unlike the checks after it, because the recorded entries and the exact closing
    // sequence further down make sense only if this unlock worked.
    ASSERT_EQ(first.status, UnlockStatus::Opened) << first.error << "\n" << log.dump();
    EXPECT_EQ(first.mapping_path, "/dev/mapper/luks-" + VDB3.uuid);
    // The comparison is by order as well: the mapping comes first, then the volumes in the order
    // the container lists them.
    EXPECT_EQ(first.new_devices, (std::vector<std::string>{"/dev/mapper/luks-" + VDB3.uuid, "/dev/mapper/vg0-root",
                                                           "/dev/mapper/vg0-swap"}));
    EXPECT_TRUE(fake.is_active("vg0"));
    UnlockResult second = opened.unlock("/dev/vdc1", PASSPHRASE);
    ASSERT_EQ(second.status, UnlockStatus::Opened) << second.error;
    EXPECT_EQ(second.new_devices, (std::vector<std::string>{"/dev/mapper/luks-" + VDC1.uuid}));
    // An already open container still reports its devices, so a caller can use them, but it adds
    // no record: the count checked below stays at two after three unlocks.
    UnlockResult before = opened.unlock("/dev/vdd1", PASSPHRASE);
    EXPECT_EQ(before.status, UnlockStatus::AlreadyOpen);
    EXPECT_EQ(before.new_devices, (std::vector<std::string>{"/dev/mapper/luks-" + VDD1.uuid, "/dev/mapper/vgdata-home"}));
    ASSERT_EQ(opened.opened().size(), 2u) << "only what the tool opened is recorded";
    EXPECT_EQ(opened.opened()[0].volume_groups, (std::vector<VolumeGroup>{{"vg0", volume_group_uuid(VDB3)}}));

    // A copy taken before closing. Its length later marks where the calls made by close_all begin.
    const std::string open_calls = fake.calls();
    // The search text ends in a line feed, so it matches only if the mapping name is the last
    // argument. The "-" after --key-file= makes cryptsetup read the key from standard input, which
    // keeps it out of the argument vector.
    EXPECT_NE(open_calls.find("cryptsetup open --type luks --key-file=- /dev/vdb3 luks-" + VDB3.uuid + "\n"),
              std::string::npos) << open_calls;
    // The group is selected by UUID and not by name, since another disk may carry a group of the
    // same name.
    EXPECT_NE(open_calls.find("vgchange -ay --select vg_uuid=" + volume_group_uuid(VDB3) + "\n"), std::string::npos)
        << open_calls;
    EXPECT_EQ(open_calls.find("vg_uuid=" + volume_group_uuid(VDD1)), std::string::npos) << "nothing of the pre-opened one";

    OpResult closed = opened.close_all();
    EXPECT_TRUE(closed.ok) << closed.error;
    const std::string all = fake.calls();
    const std::string closing = all.substr(open_calls.size());
    // Last opened, first closed: VDC1 goes before VDB3 and needs no vgchange. For VDB3 the group
    // is deactivated before its mapping is closed, because active logical volumes keep the mapping
    // in use. Comparing the whole text also shows that no command was run for VDD1.
    EXPECT_EQ(closing, "cryptsetup close luks-" + VDC1.uuid + "\nvgchange -an --select vg_uuid=" +
                           volume_group_uuid(VDB3) + "\ncryptsetup close luks-" + VDB3.uuid + "\n");
    EXPECT_FALSE(fake.is_open(VDB3));
    EXPECT_FALSE(fake.is_open(VDC1));
    EXPECT_FALSE(fake.is_active("vg0"));
    EXPECT_TRUE(fake.is_open(VDD1)) << "opened before: left open";
    EXPECT_TRUE(fake.is_active("vgdata"));
    // close_all drops its records, so a second call would have nothing left to close.
    EXPECT_TRUE(opened.empty());
    expect_no_passphrase(log, first, fake, "success");
}

// Every way an unlock can fail: the passphrase shows nowhere, nothing stays
// open, and a wrong passphrase can be tried again.
TEST(LuksUnlock, FailuresLeaveNothingOpenAndNeverShowThePassphrase) {
    // One row per failure. error_start is compared with the beginning of the error text only, so
    // whatever a tool adds behind it does not matter.
    struct Case {
        const char* name;
        std::string given;  // the passphrase typed
        FakeLuksTools::OpenMode mode;
        bool with_cryptsetup;
        UnlockStatus status;
        std::string error_start;
    };
    // The wrong passphrases are near misses: one extra character, or one line feed, which shows
    // that the input is not trimmed before it is fed to cryptsetup. An empty one counts as
    // WrongPassphrase too, with a text of its own. A missing cryptsetup already shows when the
    // LUKS header is read, hence the different start of that error.
    const std::vector<Case> cases = {
        {"wrong passphrase", PASSPHRASE + "x", FakeLuksTools::OpenMode::Works, true, UnlockStatus::WrongPassphrase,
         "密码错误，无法解锁 /dev/vdb3"},
        {"passphrase with a line end", PASSPHRASE + "\n", FakeLuksTools::OpenMode::Works, true,
         UnlockStatus::WrongPassphrase, "密码错误，无法解锁 /dev/vdb3"},
        {"empty passphrase", "", FakeLuksTools::OpenMode::Works, true, UnlockStatus::WrongPassphrase, "密码为空"},
        {"cryptsetup missing", PASSPHRASE, FakeLuksTools::OpenMode::Works, false, UnlockStatus::Failed,
         "无法读取 /dev/vdb3 的 LUKS 头: 命令未找到: cryptsetup"},
        {"open hangs past its time-out", PASSPHRASE, FakeLuksTools::OpenMode::Hangs, true, UnlockStatus::Failed,
         "无法解锁 /dev/vdb3: 命令执行超时"},
        {"open fails otherwise", PASSPHRASE, FakeLuksTools::OpenMode::Fails, true, UnlockStatus::Failed,
         "无法解锁 /dev/vdb3: Cannot use device"},
    };
    for (const Case& c : cases) {
        // With ONLY, a cryptsetup installed on the machine cannot step in for the one that the
        // "cryptsetup missing" row leaves out. Building the fakes anew per row keeps calls and
        // open mappings from carrying over.
        FakeTools tools(FakeTools::PathMode::ONLY);
        FakeLuksTools fake(tools, {VDB3}, PASSPHRASE, c.with_cryptsetup);
        fake.set_open_mode(c.mode);
        LogCapture log;
        UnlockedContainers opened(2);
        UnlockResult result = opened.unlock("/dev/vdb3", c.given);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.error << "\n" << log.dump();
        // rfind with position 0 tests a prefix: it returns 0 if the text starts with error_start
        // and npos otherwise.
        EXPECT_EQ(result.error.rfind(c.error_start, 0), 0u) << c.name << ": " << result.error;
        EXPECT_TRUE(opened.empty()) << c.name;
        EXPECT_FALSE(fake.is_open(VDB3)) << c.name;
        EXPECT_FALSE(fake.is_active("vg0")) << c.name;
        // Volume groups are looked at after a successful open, so a failed one must not have
        // reached vgchange.
        EXPECT_EQ(fake.calls().find("vgchange"), std::string::npos) << c.name;
        // The two near misses contain the full passphrase, so searching for PASSPHRASE covers what
        // was typed in those rows as well.
        expect_no_passphrase(log, result, fake, c.name);

        // The retry uses the same object and the same fakes, so state left behind by the failed
        // attempt would show here. The rows that get here have OpenMode::Works, without which the
        // second try could not succeed.
        if (c.status == UnlockStatus::WrongPassphrase) {  // another try with the right one works
            UnlockResult again = opened.unlock("/dev/vdb3", PASSPHRASE);
            EXPECT_EQ(again.status, UnlockStatus::Opened) << c.name << ": " << again.error;
            EXPECT_TRUE(opened.close_all().ok) << c.name;
            EXPECT_FALSE(fake.is_open(VDB3)) << c.name;
        }
    }
}

TEST(LuksUnlock, RefusesWhatIsNoLuksContainerOrNoDevicePath) {
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
    UnlockedContainers opened;
    // This partition is not among the containers given to the fake, so it gets the "not a LUKS
    // volume" error.
    UnlockResult plain = opened.unlock("/dev/vdb2", PASSPHRASE);
    EXPECT_EQ(plain.status, UnlockStatus::Failed);
    EXPECT_EQ(plain.error, "不是 LUKS 加密卷: /dev/vdb2");
    // Starts with /dev/ yet leads out of it through "..", and is refused as an invalid path, with
    // a different error from the one above.
    UnlockResult odd = opened.unlock("/dev/../etc/passwd", PASSPHRASE);
    EXPECT_EQ(odd.status, UnlockStatus::Failed);
    EXPECT_EQ(odd.error, "无效的设备路径: /dev/../etc/passwd");
    // Looks for the bare word, so no recorded call of either attempt may contain "open" anywhere,
    // whatever its other arguments are.
    EXPECT_EQ(fake.calls().find("open"), std::string::npos) << fake.calls();
    EXPECT_TRUE(opened.empty());
}

// A container that cannot be closed (still in use) is named with the
// command that closes it; the others are closed all the same.
TEST(LuksUnlock, WhatCannotBeClosedIsNamedAndTheRestIsClosed) {
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3, VDC1}, PASSPHRASE);
    UnlockedContainers opened;
    ASSERT_EQ(opened.unlock("/dev/vdb3", PASSPHRASE).status, UnlockStatus::Opened);
    ASSERT_EQ(opened.unlock("/dev/vdc1", PASSPHRASE).status, UnlockStatus::Opened);
    // Replaces the working vgchange after both unlocks, since unlocking /dev/vdb3 needs it to
    // activate vg0. From here on every vgchange call exits with 5.
    tools.add("vgchange", "echo '  Logical volume vg0/root in use.' >&2; exit 5");
    OpResult closed = opened.close_all();
    EXPECT_FALSE(closed.ok);
    // The error carries the complete command, with the group's UUID, so it can be run as it
    // stands.
    EXPECT_NE(closed.error.find("卷组 vg0 仍处于活动状态（可运行 vgchange -an --select vg_uuid=" +
                                volume_group_uuid(VDB3) + "）"),
              std::string::npos)
        << closed.error;
    EXPECT_FALSE(fake.is_open(VDC1));
    // The records are dropped even for the container that stayed open, so the error text is the
    // caller's one remaining hint at it.
    EXPECT_TRUE(opened.empty());
}

// Two installations often share a volume group name ("debian-vg" on two
// disks). Whatever else is there, only the group inside the container that
// was unlocked is activated, and only it is deactivated again; the log
// names it by name and UUID.
TEST(LuksUnlock, VolumeGroupsOfOneNameOnTwoDisksOnlyTheChosenOneIsTouched) {
    // The two containers agree in group name and volume names. Only device, container UUID and
    // group UUID tell them apart, so code that selects by name would act on both.
    const FakeContainer SDA3{"/dev/sda3", "aaaa0000-1111-4222-8333-000000000001", "debian-vg", {"root", "swap_1"},
                             "Ab12Cd-aaaa-bbbb-cccc-dddd-eeee-Ff34Gh"};
    const FakeContainer SDB3{"/dev/sdb3", "bbbb0000-1111-4222-8333-000000000002", "debian-vg", {"root", "swap_1"},
                             "Zy98Xw-1111-2222-3333-4444-5555-Vu76Ts"};
    struct Case {
        const char* name;
        const FakeContainer* chosen;
        const FakeContainer* other;
        bool other_active_before;  // the other installation's group was already active
    };
    // Each disk is chosen once with the other group inactive and once with it active. Code that
    // took the first group called debian-vg would pass for one disk and fail for the other.
    const std::vector<Case> cases = {
        {"first disk, other inactive", &SDA3, &SDB3, false},
        {"second disk, other inactive", &SDB3, &SDA3, false},
        {"first disk, other active", &SDA3, &SDB3, true},
        {"second disk, other active", &SDB3, &SDA3, true},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        FakeLuksTools fake(tools, {SDA3, SDB3}, PASSPHRASE);
        if (c.other_active_before) fake.open_before(*c.other);
        LogCapture log;
        UnlockedContainers opened;
        UnlockResult result = opened.unlock(c.chosen->device, PASSPHRASE);
        ASSERT_EQ(result.status, UnlockStatus::Opened) << c.name << ": " << result.error << "\n" << log.dump();
        // Asks by container and not by group name, because the name debian-vg alone cannot say
        // which of the two groups is meant.
        EXPECT_TRUE(fake.is_active(*c.chosen)) << c.name << "\n" << fake.calls();
        EXPECT_EQ(fake.is_active(*c.other), c.other_active_before) << c.name << "\n" << fake.calls();
        ASSERT_EQ(opened.opened().size(), 1u) << c.name;
        EXPECT_EQ(opened.opened()[0].volume_groups,
                  (std::vector<VolumeGroup>{{"debian-vg", volume_group_uuid(*c.chosen)}}))
            << c.name;
        // The name is not enough for a reader of the log either, so the line has to carry the
        // UUID.
        EXPECT_NE(log.dump().find("已激活卷组 debian-vg (UUID " + volume_group_uuid(*c.chosen) + ")"),
                  std::string::npos)
            << c.name << "\n" << log.dump();

        const size_t before_close = fake.calls().size();
        ASSERT_TRUE(opened.close_all().ok) << c.name;
        EXPECT_FALSE(fake.is_active(*c.chosen)) << c.name;
        EXPECT_EQ(fake.is_active(*c.other), c.other_active_before) << c.name << ": the other disk's group untouched";
        EXPECT_EQ(fake.calls().substr(before_close), "vgchange -an --select vg_uuid=" +
                                                         volume_group_uuid(*c.chosen) + "\ncryptsetup close luks-" +
                                                         c.chosen->uuid + "\n")
            << c.name;
        // Searches the complete record, opening and closing, so the other group's UUID may not
        // have been passed to any tool.
        EXPECT_EQ(fake.calls().find(volume_group_uuid(*c.other)), std::string::npos) << c.name << "\n" << fake.calls();
    }
}

// What pvs reports, as the tool takes it: each group once, rows without a
// group left out, names and UUIDs LVM never prints refused.
TEST(VolumeGroupReport, TakesEachGroupOnceAndRefusesOddRows) {
    struct Case {
        const char* name;
        std::string json;
        std::vector<VolumeGroup> groups;
    };
    const std::string UUID = "Ab12Cd-aaaa-bbbb-cccc-dddd-eeee-Ff34Gh";
    // Blanks around a value are trimmed, but one inside a UUID refuses the row, as "U1 || x" would
    // change the meaning of a --select expression. A name such as "-ay" would be read by vgchange
    // as an option. Duplicates are told by UUID: vg0 with U1 twice gives one entry, vg0 with U1
    // and U2 gives two. Text that is not JSON, or has another shape, gives an empty list and no
    // exception.
    const std::vector<Case> cases = {
        {"one group", R"({"report":[{"pv":[{"vg_name":"vg0","vg_uuid":"Ab12Cd-aaaa-bbbb-cccc-dddd-eeee-Ff34Gh"}]}]})",
         {{"vg0", UUID}}},
        {"padded by LVM", R"({"report":[{"pv":[{"vg_name":"  fedora_host ","vg_uuid":" Ab12Cd-aaaa-bbbb-cccc-dddd-eeee-Ff34Gh"}]}]})",
         {{"fedora_host", UUID}}},
        {"no group on the volume", R"({"report":[{"pv":[{"vg_name":"","vg_uuid":""}]}]})", {}},
        {"same group twice", R"({"report":[{"pv":[{"vg_name":"vg0","vg_uuid":"U1"},{"vg_name":"vg0","vg_uuid":"U1"}]}]})",
         {{"vg0", "U1"}}},
        {"same name, two groups", R"({"report":[{"pv":[{"vg_name":"vg0","vg_uuid":"U1"},{"vg_name":"vg0","vg_uuid":"U2"}]}]})",
         {{"vg0", "U1"}, {"vg0", "U2"}}},
        {"option-like name", R"({"report":[{"pv":[{"vg_name":"-ay","vg_uuid":"U1"}]}]})", {}},
        {"name with a slash", R"({"report":[{"pv":[{"vg_name":"../vg","vg_uuid":"U1"}]}]})", {}},
        {"uuid with a blank", R"({"report":[{"pv":[{"vg_name":"vg0","vg_uuid":"U1 || x"}]}]})", {}},
        {"missing uuid", R"({"report":[{"pv":[{"vg_name":"vg0"}]}]})", {}},
        {"not JSON", "  vg0 U1\n", {}},
        {"other shape", R"({"report":{"pv":"vg0"}})", {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(parse_volume_group_report(c.json), c.groups) << c.name;
    }
}

// The mappings the tool opened take the names the installed system gives
// them; the volumes above stay, and closing uses the new names. A name
// that is taken (the user's own mapping) or unusable leaves the old one.
TEST(LuksUnlock, RenamedMappingsAreClosedUnderTheirNewNames) {
    FakeTools tools;
    FakeLuksTools fake(tools, {VDB3, VDC1, VDD1}, PASSPHRASE);
    fake.open_before(VDD1);
    LogCapture log;
    UnlockedContainers opened;
    ASSERT_EQ(opened.unlock("/dev/vdb3", PASSPHRASE).status, UnlockStatus::Opened);
    ASSERT_EQ(opened.unlock("/dev/vdc1", PASSPHRASE).status, UnlockStatus::Opened);
    EXPECT_EQ(opened.opened()[0].uuid, VDB3.uuid);

    std::vector<std::string> asked;
    // The callback returns the wanted mapping name, or nullopt to keep the present one. Its return
    // type is spelled out because the branches return a literal, a string and nullopt, from which
    // none can be deduced.
    const auto renamed = opened.rename_mappings([&](const OpenedContainer& c) -> std::optional<std::string> {
        asked.push_back(c.device);
        if (c.device == "/dev/vdb3") return "vda3_crypt";
        if (c.device == "/dev/vdc1") return "luks-" + VDD1.uuid;  // taken by the user's mapping
        return std::nullopt;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"/dev/vdb3", "/dev/vdc1"})) << "only what the tool opened";
    // Only the rename that succeeded is reported; the refused one for /dev/vdc1 shows in the log
    // instead.
    ASSERT_EQ(renamed.size(), 1u) << log.dump();
    EXPECT_EQ(renamed[0].from, "/dev/mapper/luks-" + VDB3.uuid);
    EXPECT_EQ(renamed[0].to, "/dev/mapper/vda3_crypt");
    // The record keeps the bare mapping name, while from and to above are full paths. It must
    // follow the rename, as close_all passes this name to cryptsetup.
    EXPECT_EQ(opened.opened()[0].mapping, "vda3_crypt");
    EXPECT_EQ(opened.opened()[1].mapping, "luks-" + VDC1.uuid);
    EXPECT_NE(log.dump().find("无法把加密卷映射 luks-" + VDC1.uuid + " 改名为 luks-" + VDD1.uuid), std::string::npos)
        << log.dump();
    // The logical volumes keep their own names; only the mapping below them has changed.
    EXPECT_EQ(devices_below("/dev/vdb3"),
              (std::vector<std::string>{"/dev/mapper/vda3_crypt", "/dev/mapper/vg0-root", "/dev/mapper/vg0-swap"}));

    // "../x" would lead out of /dev/mapper. Nothing is renamed, so the closing sequence below
    // still expects vda3_crypt.
    EXPECT_TRUE(opened.rename_mappings([](const OpenedContainer&) { return std::string("../x"); }).empty());
    EXPECT_EQ(fake.calls().find("dmsetup rename vda3_crypt ../x"), std::string::npos) << "unusable names never reach dmsetup";

    const size_t before_close = fake.calls().size();
    ASSERT_TRUE(opened.close_all().ok);
    // The group is found by UUID, so the rename matters only to the last command.
    EXPECT_EQ(fake.calls().substr(before_close), "cryptsetup close luks-" + VDC1.uuid +
                                                     "\nvgchange -an --select vg_uuid=" + volume_group_uuid(VDB3) +
                                                     "\ncryptsetup close vda3_crypt\n");
    EXPECT_FALSE(fake.is_open(VDB3));
    EXPECT_TRUE(fake.is_open(VDD1));
}

}  // namespace

namespace {

// The real cryptsetup (2.6 on Debian 12) on a LUKS2 header in a plain file,
// which needs no device-mapper: with --key-file=- the key is all of
// standard input, a line feed included, so the exact passphrase is what
// has to be written. This is how unlock() feeds it.
TEST(LuksUnlockRealTool, KeyFileFromStdinTakesTheExactPassphrase) {
    // Both directories are checked because distributions differ in where cryptsetup lives; the
    // test is skipped if neither has an executable one.
    if (::access("/usr/sbin/cryptsetup", X_OK) != 0 && ::access("/sbin/cryptsetup", X_OK) != 0)
        GTEST_SKIP() << "cryptsetup is not installed (Debian package cryptsetup-bin)";
    grub_repair::testing::TempDir dir("luks-header");
    const std::string image = dir.path() + "/container.img";
    {
        // 32 << 20 is 33554432 bytes, 32 MiB. ftruncate makes the file sparse, so it takes hardly
        // any disk space, yet there is room for the default 16 MiB LUKS2 header.
        FILE* f = std::fopen(image.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), 32 << 20), 0);
        std::fclose(f);
    }
    RunOptions secret;
    secret.input = PASSPHRASE;
    secret.secret_input = true;
    // Batch mode drops the question whether to overwrite the data. PBKDF2 with 1000 forced
    // iterations keeps formatting and the three checks below quick, where the default function is
    // slow on purpose.
    CommandResult made = run_command({"cryptsetup", "luksFormat", "--batch-mode", "--type", "luks2", "--pbkdf",
                                      "pbkdf2", "--pbkdf-force-iterations", "1000", "--key-file=-", image},
                                     "测试加密卷", 60, secret);
    // Leaving out the first letter matches both "Permission" and "permission". Any other failure
    // is a real one and stops the test below.
    if (!made.success && made.stderr_text.find("ermission") != std::string::npos)
        GTEST_SKIP() << "cryptsetup cannot work here: " << made.stderr_text;
    ASSERT_TRUE(made.success) << made.stderr_text;
    struct Case {
        const char* name;
        std::string fed;
        std::optional<int> code;
    };
    const std::vector<Case> cases = {
        {"exact passphrase", PASSPHRASE, 0},
        {"with the line end of a typed line", PASSPHRASE + "\n", CRYPTSETUP_WRONG_PASSPHRASE},
        {"another passphrase", "falsch", CRYPTSETUP_WRONG_PASSPHRASE},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.input = c.fed;
        options.secret_input = true;
        // --test-passphrase only tries the key slots and creates no mapping, which is why a plain
        // file will do here.
        CommandResult tested = run_command({"cryptsetup", "open", "--test-passphrase", "--type", "luks",
                                            "--key-file=-", image},
                                           "检查密码", 60, options);
        // return_code is compared as an optional, so a run that ended without an exit code does
        // not pass for 0.
        EXPECT_EQ(tested.return_code, c.code) << c.name << ": " << tested.stderr_text;
    }
}

}  // namespace
