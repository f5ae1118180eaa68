/*
 * Runs the partition scan on the calling thread and two kinds of slow look on worker threads, with
 * one thread for each kind. The flags listing_ and looking_ change in GUI-thread methods and in
 * posted lambdas, not in the workers, so they need no lock. A request made during a run is noted
 * and dealt with when that run's answer arrives.
 */
#include "scan_controller.h"

#include <utility>

#include <fmt/format.h>

#include "dialogs.h"

namespace grub_repair {

ScanController::ScanController(WindowLink link, ScanSource scan, SubvolumeLookSource look, OtherSystemsLook others)
    : link_(std::move(link)), scan_(std::move(scan)), look_(std::move(look)), others_(std::move(others)) {}

ScanController::~ScanController() {
    if (worker_.joinable()) worker_.join();
    if (others_worker_.joinable()) others_worker_.join();
}

std::optional<ScanResult> ScanController::scan() {
    link_.log("正在扫描分区...", "info");
    ScanResult result = scan_();
    if (!result.success) {
        link_.log("分区扫描失败: " + result.error, "error");
        link_.dialogs.show_message(DialogKind::Error, "错误",
                                   "无法扫描分区: " + result.error + "\n请确保您有sudo权限并已安装lsblk。");
        return std::nullopt;
    }
    link_.log(fmt::format("扫描完成: 发现 {} 个磁盘, {} 个分区", result.disks.size(), result.partitions.size()),
              "success");
    return result;
}

void ScanController::list_subvolumes(const std::string& device, const std::optional<std::string>& mounted) {
    if (listing_) {
        asked_again_ = true;
        return;
    }
    // Assigning to a std::thread that is still joinable would end the program, so the old one is
    // joined first. listing_ is already false here, so only its last steps can remain.
    if (worker_.joinable()) worker_.join();  // it has posted its answer
    listing_ = true;
    emit listing_changed(true);
    worker_ = std::thread([this, device, mounted, look = look_] {
        BtrfsRootLook result;
        try {
            result = look(device, mounted);
        } catch (const std::exception& e) {
            link_.log(std::string("获取 btrfs 子卷失败: ") + e.what(), "warning");
        }
        // Posted after a caught failure too, with a default result; otherwise listing_ would stay
        // true and block later listings.
        link_.post([this, device, result] {
            listing_ = false;
            emit listing_changed(false);
            emit subvolumes_listed(device, result, std::exchange(asked_again_, false));
        });
    });
}

void ScanController::end_looking() {
    // Dropped before the wait, so the answer still to be handled finds no further look to start.
    look_again_.reset();
    if (others_worker_.joinable()) others_worker_.join();
}

void ScanController::look_for_other_systems(const std::vector<std::string>& disks) {
    if (!others_) return;
    if (looking_) {
        look_again_ = disks;
        return;
    }
    if (others_worker_.joinable()) others_worker_.join();  // it has posted its answer
    looking_ = true;
    emit other_systems_looking();
    others_worker_ = std::thread([this, disks, look = others_] {
        OtherSystems found;
        try {
            found = look(disks);
        } catch (const std::exception& e) {
            link_.log(std::string("查找其他系统失败: ") + e.what(), "warning");
        }
        link_.post([this, found] {
            // Cleared before the call below, which would otherwise only store the disks again.
            // With a look at sda running and requests for sdb and then sdc, just sdc is looked at
            // next.
            looking_ = false;
            if (std::optional<std::vector<std::string>> again = std::exchange(look_again_, std::nullopt)) {
                look_for_other_systems(*again);  // what was found is of an older scan
                return;
            }
            emit other_systems_found(found);
        });
    });
}

}  // namespace grub_repair
