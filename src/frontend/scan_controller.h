// The scan of the block devices the lists offer, and on worker threads (they
// mount file systems read-only: never on the GUI thread) the listing of a
// Btrfs root's subvolumes and the look for the machine's other systems.
#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window_calls.h"
#include "window_link.h"

namespace grub_repair {

class ScanController : public QObject {
    Q_OBJECT
public:
    ScanController(WindowLink link, ScanSource scan, SubvolumeLookSource look, OtherSystemsLook others = {});
    ~ScanController() override;

    // GUI thread: scans, says so in the log; a failed scan is said in a
    // dialog too and gives no value.
    std::optional<ScanResult> scan();

    // GUI thread: lists the subvolumes of `device` (mounted at `mounted`
    // when it is). A request while a listing runs is kept and announced
    // with that listing's end.
    void list_subvolumes(const std::string& device, const std::optional<std::string>& mounted);
    bool listing() const { return listing_; }

    // GUI thread: looks for other systems on `disks`. A look asked for while
    // one runs replaces it: only the last one's answer is announced.
    void look_for_other_systems(const std::vector<std::string>& disks);
    bool looking_for_others() const { return looking_; }
    // GUI thread: waits until the look that runs has let go of its
    // read-only mounts (a repair must not mount a partition the look holds
    // read-only). A look asked for meanwhile is dropped; the answer of the
    // one that ran is still announced.
    void end_looking();

signals:
    // A listing started or ended (GUI thread).
    void listing_changed(bool running);
    // A listing ended; `asked_again` when another was requested meanwhile
    // (GUI thread).
    void subvolumes_listed(const std::string& device, const BtrfsRootLook& look, bool asked_again);
    // A look for other systems started (GUI thread).
    void other_systems_looking();
    // The last look for other systems ended (GUI thread).
    void other_systems_found(const OtherSystems& found);

private:
    WindowLink link_;
    ScanSource scan_;
    SubvolumeLookSource look_;
    OtherSystemsLook others_;
    std::thread worker_;
    bool listing_ = false;
    bool asked_again_ = false;
    std::thread others_worker_;
    bool looking_ = false;
    std::optional<std::vector<std::string>> look_again_;  // the disks of a look asked for meanwhile
};

}  // namespace grub_repair
