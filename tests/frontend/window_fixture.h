// A window built against stand-in system tools: sudo (runs its arguments),
// lsblk, btrfs and mokutil scripts on PATH that answer from files the test
// writes, and a fixture tree as the system root for the /sys probes.
#pragma once

#include <QComboBox>
#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "temp_dir.h"

namespace grub_repair::testing {

struct ShownDialog {
    DialogKind kind;
    std::string title;
    std::string text;
    int log_lines_before = -1;  // lines in the log view when it was shown
    bool rescan_enabled = false;  // the rescan button's state then
    bool start_enabled = false;   // the start button's state then
};

// Records every dialog instead of showing it and answers questions from a
// list (no answers left: "no").
class RecordingDialogs : public Dialogs {
public:
    void show_message(DialogKind kind, const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    // Records the confirmation and answers `confirm_answer`.
    bool confirm(const std::string& title, const std::string& text, const std::string& accept,
                 const std::string& reject) override;

    std::vector<ShownDialog> shown;
    std::vector<ShownDialog> confirmations;
    bool confirm_answer = true;
    std::vector<ShownDialog> questions;
    std::vector<bool> answers;
    // Records the passphrase question and answers the next of `passphrases`
    // (none left: cancel).
    std::optional<std::string> ask_passphrase(const std::string& title, const std::string& text) override;
    std::vector<ShownDialog> passphrase_questions;
    std::vector<std::optional<std::string>> passphrases;
    std::function<void(ShownDialog&)> observe;  // fills in the window's state
    // When set, the next message is held open (its own event loop running)
    // until this turns true or 10 s pass, like a user slow to click OK.
    std::function<bool()> hold_open_until;
    bool held_condition_met = false;
};

// How the running system looks to the probes.
struct MachineSetup {
    bool efi_firmware = false;       // /sys/firmware/efi exists
    std::string platform_size = "64";
    bool secure_boot = false;        // mokutil's answer
    bool mokutil_fails = false;
    // The scan mounts Btrfs devices read-only to list their subvolumes; a
    // stand-in mount keeps the host's own devices of the same names out of
    // it. Tests that mount for real turn this off.
    bool refuse_mount = true;
};

class WindowFixture {
public:
    // The stand-ins are in place and lsblk answers `lsblk_json`; the window
    // is built by build().
    explicit WindowFixture(const std::string& lsblk_json = R"({"blockdevices": []})",
                           const MachineSetup& machine = {});
    ~WindowFixture();

    // Builds the window with `calls`.
    GrubRepairApp& build();
    // The backend calls the window's operations get when build() makes it:
    // the real ones, but the subvolume look answers like the btrfs stand-in
    // and repair logs are kept in log_dir(). Tests put in their own before
    // build().
    WindowCalls calls;
    GrubRepairApp& app() { return *app_; }
    QMainWindow& window() { return window_; }
    RecordingDialogs dialogs;

    void set_lsblk(const std::string& json, int exit_status = 0, const std::string& stderr_text = "");
    // What "btrfs subvolume list" prints and its exit status; `delay` in
    // seconds before it answers.
    void set_btrfs_listing(const std::string& output, int exit_status = 0, int delay = 0);
    // Removes the sudo stand-in and leaves only the fixture's bin on PATH.
    void remove_sudo();
    // The subvolume look in `calls` answers like the btrfs stand-in (and
    // picks `set_subvolume_pick`'s name): records "subvolume list DEVICE"
    // in btrfs_calls(), waits `delay`, an exit status other than 0 is a
    // failed listing.
    void set_subvolume_pick(const std::string& name, const std::string& reason = "只有它含有系统");
    // Arguments the btrfs stand-in was called with, one call a line.
    std::string btrfs_calls() const;
    // Lets queued work run until the window's subvolume listing has ended
    // (at most 20 s).
    void wait_for_subvolumes();
    // Lets queued work run until the look for other systems has ended (at
    // most 20 s).
    void wait_for_other_systems();
    // Lets queued work run until the window's repair run has ended (at most
    // 10 s; a failed check when it has not).
    void wait_for_run();

    // Lets queued work run on the GUI thread.
    static void drain_events();
    // The log view's lines (after drain_events), without the empty last one.
    QStringList log_lines() const;
    // The lines without their "[HH:MM:SS] " stamps.
    QStringList log_messages() const;

    const std::string& dir() const { return dir_.path(); }
    // Where the window keeps its repair logs in this fixture.
    std::string log_dir() const { return dir_.path() + "/kept-logs"; }

private:
    TempDir dir_;
    std::string bin_;
    std::string old_path_;
    std::string old_log_dir_;
    bool had_log_dir_ = false;
    QMainWindow window_;
    std::unique_ptr<GrubRepairApp> app_;
};

// JSON of one lsblk device object.
std::string lsblk_device(const std::string& name, const std::string& type, const std::string& fstype,
                         const std::string& size, const std::string& extra_fields = "",
                         const std::vector<std::string>& children = {});
std::string lsblk_document(const std::vector<std::string>& devices);

// lsblk's answer for a machine with one disk, sda (100G): the ESP sda1
// (vfat, 512M, label "EFI") and an ext4 root sda2 (60G).
std::string esp_and_root_machine_json();

// Picks the item with this text, as a user does (a failed check when there
// is none).
void choose(QComboBox* combo, const QString& text);

}  // namespace grub_repair::testing
