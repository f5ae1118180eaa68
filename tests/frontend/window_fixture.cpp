/*
 * Gives window tests a machine they control: shell scripts that come first on PATH, a temporary
 * tree as the system root, and dialogs that are recorded and answered by the test. The setters
 * write answer files, which the scripts and the subvolume look read afresh at each call, so the
 * machine can change between two scans. Tests adjust calls first, then build() hands them to the
 * window, and the wait functions turn the event loop until background work has ended. PATH, the
 * log directory variable and the system root belong to the whole process and are reset by the
 * destructor, so fixtures must not overlap.
 */
#include "window_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <QPushButton>

#include "log_view.h"
#include "platform/system_root.h"
#include "run/run_log_file.h"
#include "storage/filesystem_probes.h"

namespace grub_repair::testing {

void RecordingDialogs::show_message(DialogKind kind, const std::string& title, const std::string& text) {
    ShownDialog dialog{kind, title, text};
    if (observe) observe(dialog);
    shown.push_back(dialog);
    // Emptied before the loop runs, so a further message shown from within processEvents is not
    // held as well. held_condition_met tells afterwards whether the condition came true or the 10
    // s ran out.
    if (auto until = std::exchange(hold_open_until, nullptr)) {
        QElapsedTimer clock;
        clock.start();
        while (!until() && clock.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        held_condition_met = until();
    }
}

bool RecordingDialogs::ask_yes_no(const std::string& title, const std::string& text) {
    ShownDialog question{DialogKind::Warning, title, text};
    if (observe) observe(question);
    questions.push_back(question);
    if (answers.empty()) return false;
    bool answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

bool RecordingDialogs::confirm(const std::string& title, const std::string& text, const std::string&,
                               const std::string&) {
    ShownDialog confirmation{DialogKind::Information, title, text};
    if (observe) observe(confirmation);
    confirmations.push_back(confirmation);
    return confirm_answer;
}

std::optional<std::string> RecordingDialogs::ask_passphrase(const std::string& title, const std::string& text) {
    ShownDialog question{DialogKind::Information, title, text};
    if (observe) observe(question);
    passphrase_questions.push_back(question);
    if (passphrases.empty()) return std::nullopt;
    std::optional<std::string> answer = passphrases.front();
    passphrases.erase(passphrases.begin());
    return answer;
}

namespace {

// Every stand-in reads its answer from files beside it, so a test can change
// the answer between two calls.
const char* const LSBLK_SCRIPT = R"SH(#!/bin/sh
D="$(dirname "$0")/../answers"
cat "$D/lsblk.err" >&2
cat "$D/lsblk.json"
exit "$(cat "$D/lsblk.status")"
)SH";

// The call is noted before the sleep, so a test can see it while the listing is still pending.
const char* const BTRFS_SCRIPT = R"SH(#!/bin/sh
D="$(dirname "$0")/../answers"
echo "$*" >> "$D/btrfs.calls"
sleep "$(cat "$D/btrfs.delay")"
cat "$D/btrfs.out"
exit "$(cat "$D/btrfs.status")"
)SH";

const char* const MOKUTIL_SCRIPT = R"SH(#!/bin/sh
D="$(dirname "$0")/../answers"
cat "$D/mokutil.out"
exit "$(cat "$D/mokutil.status")"
)SH";

}  // namespace

WindowFixture::WindowFixture(const std::string& lsblk_json, const MachineSetup& machine)
    : dir_("grub-repair-window") {
    bin_ = dir_.mkdir("bin");
    write_script(bin_ + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
    write_script(bin_ + "/lsblk", LSBLK_SCRIPT);
    write_script(bin_ + "/btrfs", BTRFS_SCRIPT);
    write_script(bin_ + "/mokutil", MOKUTIL_SCRIPT);
    if (machine.refuse_mount)
        write_script(bin_ + "/mount", "#!/bin/sh\necho \"mount: stand-in refuses $*\" >&2\nexit 32\n");
    set_lsblk(lsblk_json);
    set_btrfs_listing("");
    dir_.write("answers/mokutil.out", machine.secure_boot ? "SecureBoot enabled\n" : "SecureBoot disabled\n");
    dir_.write("answers/mokutil.status", machine.mokutil_fails ? "1" : "0");
    std::string root = dir_.mkdir("sysroot");
    // Without these files the tree has no sys/firmware/efi, which is how a machine started by BIOS
    // looks.
    if (machine.efi_firmware) {
        dir_.write("sysroot/sys/firmware/efi/fw_platform_size", machine.platform_size + "\n");
        dir_.write("sysroot/sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c", "x");
    }
    set_system_root(root);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    // Kept logs never go to the real /var/log from a test.
    if (const char* logs = std::getenv(RUN_LOG_DIRECTORY_VARIABLE)) {
        // Keeps a variable that was set but empty apart from one that was not set, which the
        // destructor has to unset again.
        had_log_dir_ = true;
        old_log_dir_ = logs;
    }
    ::setenv(RUN_LOG_DIRECTORY_VARIABLE, log_dir().c_str(), 1);
    calls.log_directory = log_dir();
    // The host's own devices of the scanned names are never looked into:
    // no other system unless a test puts in its own look.
    calls.other_systems = [](const std::vector<std::string>&) { return OtherSystems{}; };
    const std::string answers = dir_.path() + "/answers/";
    // Captures just the path, by value, so the look depends on no member of the fixture. Status
    // and output are read after the delay, so a test can still change them while the look is
    // waiting.
    calls.subvolume_look = [answers](const std::string& device, const std::optional<std::string>&) {
        auto read = [&](const std::string& name) {
            std::ifstream in(answers + name);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        std::ofstream(answers + "btrfs.calls", std::ios::app) << "subvolume list " << device << "\n";
        const int delay = std::atoi(read("btrfs.delay").c_str());
        if (delay > 0) QThread::sleep(static_cast<unsigned long>(delay));
        BtrfsRootLook look;
        if (std::atoi(read("btrfs.status").c_str()) != 0) return look;
        look.listed = true;
        look.subvolumes = parse_subvolume_list(read("btrfs.out"));
        if (std::string pick = read("btrfs.pick"); !pick.empty()) look.pick = {pick, read("btrfs.reason")};
        return look;
    };
    dialogs.observe = [this](ShownDialog& dialog) {
        if (!app_) return;  // shown during construction
        dialog.log_lines_before = static_cast<int>(log_lines().size());
        dialog.rescan_enabled = app_->rescan_button->isEnabled();
        dialog.start_enabled = app_->start_button->isEnabled();
    };
}

// The order matters: the run ends, then the window goes, and only then do PATH and the system root
// change back, so the run does not meet the host's own tools. The wait has no time limit, and it
// processes events because a run may need an answer from this thread.
WindowFixture::~WindowFixture() {
    if (app_) {
        // A run still going posts to the window: let it end first.
        while (app_->repair_running()) drain_events();
        drain_events();
    }
    app_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    if (had_log_dir_) {
        ::setenv(RUN_LOG_DIRECTORY_VARIABLE, old_log_dir_.c_str(), 1);
    } else {
        ::unsetenv(RUN_LOG_DIRECTORY_VARIABLE);
    }
    set_system_root("/");
}

// app_ stays null until the new object is complete; app(), log_lines() and the wait functions need
// it and may be used only afterwards.
GrubRepairApp& WindowFixture::build() {
    app_ = std::make_unique<GrubRepairApp>(&window_, dialogs, calls);
    app_->setParent(nullptr);  // owned here, not by the window
    return *app_;
}

void WindowFixture::set_subvolume_pick(const std::string& name, const std::string& reason) {
    dir_.write("answers/btrfs.pick", name);
    dir_.write("answers/btrfs.reason", reason);
}

void WindowFixture::wait_for_subvolumes() {
    QElapsedTimer clock;
    clock.start();
    // One round runs before the first test, so a listing that is only queued gets its chance to
    // start. Running out of time is not reported; the caller has to check the result.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    } while (app_->subvolumes_listing() && clock.elapsed() < 20'000);
    drain_events();
}

void WindowFixture::wait_for_other_systems() {
    QElapsedTimer clock;
    clock.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    } while (app_->scan().looking_for_others() && clock.elapsed() < 20'000);
    drain_events();
}

void WindowFixture::wait_for_run() {
    // A failed check returns from this function only, so the test goes on after the call.
    QTRY_VERIFY_WITH_TIMEOUT(!app_->repair_running(), 10'000);
    drain_events();
}

void WindowFixture::set_lsblk(const std::string& json, int exit_status, const std::string& stderr_text) {
    dir_.write("answers/lsblk.json", json);
    dir_.write("answers/lsblk.status", std::to_string(exit_status));
    dir_.write("answers/lsblk.err", stderr_text);
}

void WindowFixture::set_btrfs_listing(const std::string& output, int exit_status, int delay) {
    dir_.write("answers/btrfs.out", output);
    dir_.write("answers/btrfs.status", std::to_string(exit_status));
    dir_.write("answers/btrfs.delay", std::to_string(delay));
}

// Deleting the script is not enough: a sudo of the host further along PATH would take its place.
void WindowFixture::remove_sudo() {
    std::remove((bin_ + "/sudo").c_str());
    ::setenv("PATH", bin_.c_str(), 1);
}

std::string WindowFixture::btrfs_calls() const {
    std::ifstream in(dir_.path() + "/answers/btrfs.calls");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WindowFixture::drain_events() {
    // Work queued by one round's handlers can run in the next; nothing here waits for work still
    // going on in another thread.
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QStringList WindowFixture::log_lines() const {
    QStringList lines = app_->log_text->toPlainText().split(QLatin1Char('\n'));
    // An empty view splits into one empty string, so this also turns it into an empty list;
    // "a\nb\n" becomes a and b.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

QStringList WindowFixture::log_messages() const {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList messages;
    for (QString line : log_lines()) messages << line.remove(stamp);
    return messages;
}

std::string lsblk_device(const std::string& name, const std::string& type, const std::string& fstype,
                         const std::string& size, const std::string& extra_fields,
                         const std::vector<std::string>& children) {
    // An empty fstype becomes an unquoted null, as lsblk prints for a device without one. Nothing
    // is escaped, so the values must not contain quotes, and extra_fields must be finished JSON
    // members without a leading comma, such as "label": "EFI".
    std::string fs = fstype.empty() ? "null" : "\"" + fstype + "\"";
    std::string json = "{\"name\": \"" + name + "\", \"type\": \"" + type + "\", \"fstype\": " + fs +
                       ", \"size\": \"" + size + "\"";
    if (!extra_fields.empty()) json += ", " + extra_fields;
    if (!children.empty()) {
        json += ", \"children\": [";
        for (size_t i = 0; i < children.size(); ++i) json += (i ? ", " : "") + children[i];
        json += "]";
    }
    return json + "}";
}

std::string lsblk_document(const std::vector<std::string>& devices) {
    std::string json = "{\"blockdevices\": [";
    for (size_t i = 0; i < devices.size(); ++i) json += (i ? ", " : "") + devices[i];
    return json + "]}";
}

std::string esp_and_root_machine_json() {
    return lsblk_document({lsblk_device(
        "sda", "disk", "", "100G", "",
        {lsblk_device("sda1", "part", "vfat", "512M", R"("label": "EFI")"), lsblk_device("sda2", "part", "ext4", "60G")})});
}

void choose(QComboBox* combo, const QString& text) {
    int index = combo->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    combo->setCurrentIndex(index);
    // setCurrentIndex emits no activated signal, which Qt keeps for choices made by the user, so
    // it is sent by hand.
    emit combo->activated(index);
}

}  // namespace grub_repair::testing
