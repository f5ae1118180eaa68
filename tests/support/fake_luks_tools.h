// Stand-ins for cryptsetup, lsblk (of one device), pvs, vgchange and
// udevadm that keep the state of LUKS containers in files: opened
// mappings, active volume groups. Every call of any of them is appended,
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
};

class FakeLuksTools {
public:
    enum class OpenMode { Works, Fails, Hangs };

    FakeLuksTools(FakeTools& tools, const std::vector<FakeContainer>& containers, const std::string& passphrase,
                  bool with_cryptsetup = true);

    void set_open_mode(OpenMode mode);
    // Marks a container open (and its group active) before the test runs.
    void open_before(const FakeContainer& container);

    std::string calls() const;
    bool is_open(const FakeContainer& container) const;
    bool is_active(const std::string& volume_group) const;
    // The directory of the stand-ins' state and data files.
    const std::string& data_dir() const { return data_dir_; }

private:
    FakeTools& tools_;
    std::string data_dir_;
};

}  // namespace grub_repair::testing
