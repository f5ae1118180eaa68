// --anonymize on a boot report: every label, serial, host name and user
// name the report collected is gone from every text of the JSON document
// and of the text form made from it, also where another tool wrote it
// escaped or inside a longer name; the words a reader needs stay.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run/report.h"

namespace {

using namespace grub_repair;
using nlohmann::ordered_json;

// Builds one boot report full of identifying values, turns it into JSON, anonymizes that document
// in place and checks what is left. The first test searches both the JSON dump and the text form
// for strings that must be gone and strings that must stay. The second compares fields with each
// other, to see that one name became one placeholder wherever it stood. Each test makes its own
// document from the same fixture, and the second reads that fixture's arrays by position.
PartitionFacts partition(const std::string& device, int number, const std::string& fstype, const std::string& label,
                         const std::string& uuid, const std::string& mountpoint = "") {
    PartitionFacts p;
    p.device = device;
    p.disk = "/dev/nvme0n1";
    p.number = number;
    p.fstype = fstype;
    p.label = label;
    p.uuid = uuid;
    p.mountpoint = mountpoint;
    return p;
}

FstabEntry fstab(const std::string& spec, const std::string& mountpoint, const std::string& fstype,
                 const std::string& options = "defaults") {
    FstabEntry e;
    e.spec = spec;
    e.mountpoint = mountpoint;
    e.fstype = fstype;
    e.options = options;
    return e;
}

// A laptop beside Windows as its owner would send the report: a desktop
// mount below /media/<user>/<label>, a volume group named after the host,
// a firmware entry and a by-id path that carry the disk's serial, network
// shares in fstab, and a second system whose host name is known only from
// its volume group's name.
BootReport leaky_report() {
    BootReport report;
    BootFacts& f = report.facts;
    DiskFacts disk;
    disk.device = "/dev/nvme0n1";
    disk.table = "gpt";
    disk.model = "Samsung SSD 970";
    disk.serial = "S4EWNX0R123456";
    // The order matters: the partlabel below and the second test both take index 1 to be the Alice
    // Photos partition.
    disk.partitions = {
        partition("/dev/nvme0n1p1", 1, "vfat", "EFI", "0F0E-1A2B"),
        partition("/dev/nvme0n1p2", 2, "ext4", "Alice Photos", "3c1e2d4f-0000-4000-8000-00000000a001",
                  "/media/alice/Alice Photos"),
        partition("/dev/nvme0n1p3", 3, "LVM2_member", "", "3c1e2d4f-0000-4000-8000-00000000a002"),
        partition("/dev/nvme0n1p4", 4, "ext4", "scratch", "3c1e2d4f-0000-4000-8000-00000000a003",
                  "/run/media/bob/scratch"),
    };
    disk.partitions[1].partlabel = "alice-private";
    // Device mapper names double a hyphen inside an LVM name and put a single one between group
    // and volume, so this is volume root of group fedora_alice-laptop.
    PartitionFacts volume = partition("/dev/mapper/fedora_alice--laptop-root", 0, "xfs", "", "");
    volume.holder = "/dev/nvme0n1p3";
    PartitionFacts other_volume = partition("/dev/mapper/rhel_build--box7-root", 0, "xfs", "", "");
    other_volume.holder = "/dev/nvme0n1p3";
    disk.volumes = {volume, other_volume};
    f.disks = {disk};

    f.firmware.available = true;
    f.firmware.order = {"0003"};
    FirmwareEntry entry;
    entry.id = "0003";
    entry.active = true;
    // Repeats disk.serial letter for letter, so the second test can expect the serial's own
    // placeholder inside this label.
    entry.label = "UEFI OS S4EWNX0R123456";
    entry.file = "EFI/BOOT/BOOTX64.EFI";
    f.firmware.entries = {entry};

    SystemFacts fedora;
    fedora.device = "/dev/mapper/fedora_alice--laptop-root";
    fedora.has_os_release = true;
    fedora.os_id = "fedora";
    fedora.os_name = "Fedora Linux 39";
    fedora.hostname = "alice-laptop";
    fedora.grub_cfg = "/boot/grub2/grub.cfg";
    // Here the volume group has its plain single hyphen, so the fixture holds the host name in
    // both spellings.
    fedora.default_grub = {{"GRUB_CMDLINE_LINUX", "rd.lvm.lv=fedora_alice-laptop/root rhgb quiet"}};
    // Add new entries at the end: the second test reads index 5 (the /home volume) and index 6
    // (the LABEL= line).
    fedora.fstab = {
        fstab("/dev/mapper/fedora_alice--laptop-root", "/", "xfs"),
        fstab("/dev/disk/by-id/nvme-Samsung_SSD_970_S4EWNX0R123456-part1", "/boot/efi", "vfat"),
        fstab("//nas.alice.home/music", "/mnt/music", "cifs", "credentials=/root/.smb,username=alicew,uid=1000"),
        fstab("fileserver:/export/home", "/mnt/home", "nfs"),
        fstab("carol@backup-host:/srv", "/mnt/backup", "fuse.sshfs"),
        fstab("/dev/fedora_alice-laptop/home", "/home", "xfs"),
        fstab("LABEL=Alice Photos", "/photos", "ext4"),
    };
    // hostname stays unset on purpose. Setting it would take away the case of a host name found
    // only inside a volume group's name.
    SystemFacts rhel;
    rhel.device = "/dev/mapper/rhel_build--box7-root";
    rhel.has_fstab = true;
    rhel.fstab = {fstab("/dev/mapper/rhel_build--box7-root", "/", "xfs")};
    f.systems = {fedora, rhel};
    // Findings are worked out from the facts as they stand, so every fact has to be filled in
    // before this call.
    report.findings = report_findings(f);
    return report;
}

TEST(ReportAnonymize, NoCollectedValueIsLeftInJsonOrText) {
    ordered_json document = report_to_json(leaky_report());
    // Changes the document itself, so it must come before the dump and the text form, which are
    // both made from the result.
    anonymize_report(document);
    const std::string json = document.dump(2);
    const std::string text = report_json_to_text(document);
    struct Row {
        const char* what;
        std::string value;
    };
    // The search is for exact, case-sensitive substrings. "alice/" has its slash to match the
    // directory in /media/alice/Alice Photos, while the longer names with alice in them have their
    // own rows. "3c1e2d4f" is the start shared by three partition UUIDs, so one row covers them.
    const std::vector<Row> gone = {
        {"a disk serial, in its field and inside a firmware entry's label", "S4EWNX0R123456"},
        {"a file system label with a blank", "Alice Photos"},
        {"a partition name", "alice-private"},
        {"the user name of /media/<user>", "alice/"},
        {"the user name of /run/media/<user>", "bob"},
        {"a label that is a mount point's last part", "scratch"},
        {"the host name", "alice-laptop"},
        {"the host name in LVM's /dev/mapper escaping", "alice--laptop"},
        {"a host known only from a volume group's name", "build-box7"},
        {"that host escaped", "build--box7"},
        {"the disk model of a by-id path", "Samsung_SSD_970"},
        {"a CIFS server", "nas.alice.home"},
        {"a CIFS user name in the options", "alicew"},
        {"an NFS server", "fileserver"},
        {"an sshfs user", "carol"},
        {"an sshfs server", "backup-host"},
        {"a file system UUID", "3c1e2d4f"},
    };
    for (const Row& row : gone) {
        EXPECT_EQ(json.find(row.value), std::string::npos) << row.what << " in the JSON\n" << json;
        EXPECT_EQ(text.find(row.value), std::string::npos) << row.what << " in the text\n" << text;
    }
    // These guard against replacing too much. The first partition's label is EFI, and swapping
    // that word everywhere would also break the loader path EFI/BOOT/BOOTX64.EFI.
    const std::vector<Row> kept = {
        {"the common label EFI does not turn paths into placeholders", "EFI/BOOT/BOOTX64.EFI"},
        {"a partition's number after a by-id name", "-part1"},
        {"the distribution's prefix of a volume group", "/dev/mapper/fedora_HOST-"},
        {"the logical volume's name", "-root"},
        {"the file system type", "xfs"},
        {"the share's path", "/music"},
    };
    for (const Row& row : kept) {
        EXPECT_NE(json.find(row.value), std::string::npos) << row.what << "\n" << json;
        EXPECT_NE(text.find(row.value), std::string::npos) << row.what << "\n" << text;
    }
    EXPECT_NE(json.find("/run/media/USER-"), std::string::npos) << "the text form shows no mount points\n" << json;
    EXPECT_TRUE(document["anonymized"].get<bool>());
    EXPECT_EQ(document["version"], REPORT_SCHEMA_VERSION);
}

// The same name gets the same placeholder everywhere, so a reader can still
// tell which mount belongs to which partition and which volume group to
// which system.
TEST(ReportAnonymize, OneNameOnePlaceholder) {
    ordered_json document = report_to_json(leaky_report());
    anonymize_report(document);
    const ordered_json& photos = document["disks"][0]["partitions"][1];
    const std::string label = photos["label"].get<std::string>();
    // Stops the test here on failure, since the label is the expected value of the checks below.
    ASSERT_EQ(label.rfind("LABEL-", 0), 0u) << label;
    const std::string mount = photos["mountpoint"].get<std::string>();
    EXPECT_EQ(mount.rfind("/media/USER-", 0), 0u) << mount;
    // Compares the end of the mount point with the label, as in /media/USER-x/LABEL-y against
    // LABEL-y. The mount point must be at least as long as the label, or the unsigned subtraction
    // wraps and substr throws.
    EXPECT_EQ(mount.substr(mount.size() - label.size()), label) << mount;
    EXPECT_EQ(document["systems"][0]["fstab"][6]["spec"], "LABEL=" + label);

    const std::string host = document["systems"][0]["hostname"].get<std::string>();
    ASSERT_EQ(host.rfind("HOST-", 0), 0u) << host;
    // The placeholder goes in as it is, without LVM's doubled hyphen: fedora_alice--laptop-root
    // becomes fedora_HOST-x-root. The /dev/fedora_... path below therefore holds the very same
    // text.
    EXPECT_EQ(document["disks"][0]["volumes"][0]["device"], "/dev/mapper/fedora_" + host + "-root");
    EXPECT_EQ(document["systems"][0]["fstab"][5]["spec"], "/dev/fedora_" + host + "/home");
    // Equal device strings are what ties a system to its volume, so both places must change alike.
    EXPECT_EQ(document["systems"][0]["device"], document["disks"][0]["volumes"][0]["device"]);
    const std::string entry = document["firmware_entries"]["entries"][0]["label"].get<std::string>();
    EXPECT_EQ(entry, "UEFI OS " + document["disks"][0]["serial"].get<std::string>());
}

}  // namespace
