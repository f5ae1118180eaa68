// Stand-ins for cryptsetup, lsblk (of one device), pvs, vgchange and
// udevadm that keep the state of LUKS containers in files: opened
// mappings, active volume groups (by UUID: two containers may hold groups
// of one name; vgchange takes only `--select vg_uuid=…`). Every call of any of them is appended,
// in order, to one recording (calls()), so tests can see the order of
// opening and closing. The stand-in cryptsetup takes the passphrase from
// its standard input (all of it, as --key-file=- does) and answers a wrong
// one with exit status 2. An lsblk call without a device (a whole scan)
// goes to the next lsblk on PATH.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake_tools.h"

namespace grub_repair::testing {

struct FakeContainer {
    std::string device;                    // /dev/vdb3
    std::string uuid;                      // the mapping is luks-<uuid>
    std::string volume_group;              // empty: no LVM inside
    std::vector<std::string> volumes;      // logical volume names: "root", "swap"
    std::string volume_group_uuid;         // empty: made up from the device's name
};

// The UUID the stand-ins give the container's volume group.
std::string volume_group_uuid(const FakeContainer& container);

class FakeLuksTools {
public:
    // Slow: takes two seconds for a right passphrase (the file "opening" in
    // data_dir() shows it has begun), then opens.
    enum class OpenMode { Works, Fails, Hangs, Slow };

    FakeLuksTools(FakeTools& tools, const std::vector<FakeContainer>& containers, const std::string& passphrase,
                  bool with_cryptsetup = true);

    void set_open_mode(OpenMode mode);
    // Marks a container open (and its group active) before the test runs.
    void open_before(const FakeContainer& container);

    std::string calls() const;
    bool is_open(const FakeContainer& container) const;
    // Whether a group of that name (of any container) is active.
    bool is_active(const std::string& volume_group) const;
    // Whether the container's own group is active.
    bool is_active(const FakeContainer& container) const;
    // The directory of the stand-ins' state and data files.
    const std::string& data_dir() const { return data_dir_; }

private:
    FakeTools& tools_;
    std::vector<FakeContainer> containers_;
    std::string data_dir_;
};

}  // namespace grub_repair::testing
