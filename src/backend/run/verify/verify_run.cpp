#include "run/verify/verify_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/child_process.h"
#include "core/command_runner.h"
#include "core/device_path.h"
#include "core/group_guard.h"
#include "core/log.h"
#include "core/owned_fd.h"
#include "core/text_util.h"
#include "platform/platform_probes.h"
#include "run/verify/machine_limits.h"
#include "run/verify/qmp_client.h"
#include "storage/disk_facts.h"

namespace grub_repair {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(250);
constexpr auto PROBE_INTERVAL = std::chrono::seconds(1);
constexpr auto STOP_GRACE = std::chrono::milliseconds(3000);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh directory below /tmp for this run's files; removed with them.
class RunDirectory {
public:
    RunDirectory() {
        std::string pattern = "/tmp/grub_repair_verify_XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~RunDirectory() {
        if (path_.empty()) return;
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") ::unlinkat(::dirfd(dir), name.c_str(), 0);
            }
            ::closedir(dir);
        }
        ::rmdir(path_.c_str());
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool write_host_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

bool copy_host_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() || in.eof() ? static_cast<bool>(out.flush()) : false;
}

// The user QEMU runs as: "nobody" (with the group of /dev/kvm when the
// machine uses KVM). No value when this program is not root: it then runs
// as this program's own unprivileged user.
std::optional<ChildCredentials> machine_user(bool kvm) {
    if (::geteuid() != 0) return std::nullopt;
    ChildCredentials who{65534, 65534, {}};
    passwd entry {};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        who.uid = found->pw_uid;
        who.gid = found->pw_gid;
    }
    struct stat st {};
    if (kvm && ::stat("/dev/kvm", &st) == 0) who.groups.push_back(st.st_gid);
    return who;
}

// QEMU in a process group of its own, stopped (group and all) when this
// ends; killed when this program dies (parent-death signal, and the group
// watcher) and, whatever happens here, by a timer at `hard_limit`.
class QemuProcess {
public:
    bool start(const MachinePlan& plan, const std::string& output_file, std::chrono::seconds hard_limit,
               std::string& error) {
        const std::vector<std::string> args = qemu_arguments(plan);
        ChildOptions options;
        options.output = ChildOutput::File;
        options.output_file = output_file;
        options.keep_fds = machine_fds(plan);
        options.credentials = machine_user(plan.kvm);
        options.parent_death_signal = SIGKILL;
        options.max_file_bytes = OVERLAY_LIMIT_BYTES + QEMU_FILE_MARGIN_BYTES;
        options.kill_after = hard_limit;
        watch_command_groups();
        if (const int rc = child_.start(args[0], args, options); rc != 0) {
            error = "无法启动 " + args[0] + ": " + std::strerror(rc);
            return false;
        }
        command_group_started(child_.pid());
        group_ = child_.pid();
        log_debug("虚拟机命令: " + join(args, " "));
        return true;
    }
    // True once QEMU has ended (and was reaped).
    bool exited() {
        if (!child_.running()) return true;
        auto status = child_.try_wait();
        if (!status) return false;
        status_ = *status;
        child_.signal_group(SIGKILL);  // anything it left in its group
        return true;
    }
    const std::optional<ExitStatus>& status() const { return status_; }
    void stop() { child_.stop(STOP_GRACE); }
    ~QemuProcess() {
        stop();
        if (group_ > 0) command_group_ended(group_);
    }

private:
    ChildProcess child_;
    pid_t group_ = -1;
    std::optional<ExitStatus> status_;
};

// The console: the read end of the pipe QEMU writes the serial port to.
// Read without waiting, at most `MAX_READ` per call, so that a flood never
// holds up the checks of the run.
class ConsolePipe {
public:
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end_ = Fd(fds[0]);
        write_end_ = Fd(fds[1]);
        ::fcntl(read_end_.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(read_end_.get(), F_SETPIPE_SZ, 1024 * 1024);
        return true;
    }
    int write_end() const { return write_end_.get(); }
    // Once QEMU holds the write end: the pipe ends with QEMU.
    void close_write_end() { write_end_ = Fd(); }
    std::string read_new() {
        static constexpr size_t MAX_READ = 4 * 1024 * 1024;
        std::string text;
        char buffer[65536];
        while (text.size() < MAX_READ) {
            const ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        return text;
    }

private:
    Fd read_end_;
    Fd write_end_;
};

// The monitor's socket, listening before QEMU starts: QEMU takes it as a
// descriptor and this program connects by its path.
Fd listening_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return Fd();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0)
        return Fd();
    return fd;
}

// The last `max` bytes of a file.
std::string file_end(const std::string& path, std::size_t max) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    in.seekg(std::max<std::streamoff>(0, size - static_cast<std::streamoff>(max)));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint64_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

enum class MachineEnd { Goal, Exited, TimedOut, Stopped, OverlayFull };

struct Session {
    MachinePlan& plan;  // its console and monitor descriptors are filled in here
    Clock::time_point run_start;
    Clock::time_point deadline;
    const std::atomic<bool>* stop;
    // Called with each console line; returning true ends the session.
    std::function<bool(const std::string& line, double seconds, QmpClient& qmp)> on_line;
    // Called about once a second with the monitor; returning true ends it.
    std::function<bool(QmpClient& qmp, double seconds)> on_probe;
    std::string qmp_socket;
    std::uint64_t overlay_limit = OVERLAY_LIMIT_BYTES;
    std::string error;
    ConsoleLog console;
};

MachineEnd run_machine(Session& session, const std::string& output_file) {
    ConsolePipe serial;
    Fd qmp_listen = listening_socket(session.qmp_socket);
    if (!serial.open() || !qmp_listen.valid()) {
        session.error = std::string("无法准备虚拟机的控制台: ") + std::strerror(errno);
        return MachineEnd::Exited;
    }
    session.plan.serial_fd = serial.write_end();
    session.plan.qmp_fd = qmp_listen.get();
    const auto hard_limit =
        std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(session.deadline - Clock::now())) +
        QEMU_KILL_MARGIN;
    QemuProcess qemu;
    const bool started = qemu.start(session.plan, output_file, hard_limit, session.error);
    session.plan.serial_fd = -1;
    session.plan.qmp_fd = -1;
    serial.close_write_end();
    qmp_listen = Fd();
    if (!started) return MachineEnd::Exited;
    QmpClient qmp;
    std::string rest;
    auto next_probe = Clock::now() + PROBE_INTERVAL;
    std::string offered;  // the unfinished line last offered, not offered twice
    auto feed = [&](const std::string& text) {
        session.console.append(text);
        for (const std::string& line : console_lines(text, rest))
            if (session.on_line(line, seconds_since(session.run_start), qmp)) return true;
        // A prompt waits without a line end ("grub rescue> ", "Shell> "):
        // taken once the console is quiet.
        if (!text.empty() || rest == offered || !looks_like_prompt(rest)) return false;
        offered = rest;
        return session.on_line(rest, seconds_since(session.run_start), qmp);
    };
    auto overlay_full = [&] {
        return session.plan.overlay_fd >= 0 && file_size(session.plan.overlay_fd) > session.overlay_limit;
    };
    for (;;) {
        const bool ended = qemu.exited();
        if (feed(serial.read_new())) return MachineEnd::Goal;
        if (overlay_full()) return MachineEnd::OverlayFull;
        if (ended) {
            // The file limit ends QEMU with SIGXFSZ should a write outrun the check.
            if (qemu.status() && qemu.status()->signal == SIGXFSZ) return MachineEnd::OverlayFull;
            session.error = trim(file_end(output_file, 4096));
            return MachineEnd::Exited;
        }
        if (session.stop != nullptr && session.stop->load()) return MachineEnd::Stopped;
        if (Clock::now() >= session.deadline) return MachineEnd::TimedOut;
        if (Clock::now() >= next_probe) {
            next_probe = Clock::now() + PROBE_INTERVAL;
            if (!qmp.connected()) qmp.connect(session.qmp_socket);
            if (qmp.connected() && session.on_probe && session.on_probe(qmp, seconds_since(session.run_start)))
                return MachineEnd::Goal;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// A word drawn afresh for each run, for the entry script's marks.
std::string run_token() {
    std::random_device random;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 16; ++i) token.push_back(DIGITS[random() % 16]);
    return token;
}

std::optional<std::uint64_t> mem_available_kib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return value;
    }
    return std::nullopt;
}

bool is_whole_disk(const std::string& disk) {
    struct stat st {};
    if (::stat(disk.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    CommandResult type = run_command({"lsblk", "-dno", "TYPE", disk}, "查看设备类型: " + disk, 30);
    const std::string kind = trim(type.stdout_text);
    return type.success && (kind == "disk" || kind == "loop");
}

// Writes of the guest to its disk so far (query-blockstats); no value
// when the monitor does not say.
std::optional<std::uint64_t> disk_writes(QmpClient& qmp) {
    auto stats = qmp.execute("query-blockstats");
    if (!stats || !stats->is_array()) return std::nullopt;
    for (const auto& device : *stats) {
        const bool ours = device.value("node-name", "") == "disk" || device.value("device", "") == "disk";
        if (ours && device.contains("stats")) return device["stats"].value("wr_operations", std::uint64_t{0});
    }
    return std::nullopt;
}

// `qemu_path`: where QEMU writes the screen; `file`: the same file here.
std::optional<std::string> vga_screen(QmpClient& qmp, const std::string& qemu_path, const std::string& file) {
    if (!qmp.execute("pmemsave", {{"val", 0xB8000}, {"size", 4000}, {"filename", qemu_path}})) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pass one of a UEFI boot without a fallback image: the plain OVMF's shell
// runs startup.nsh from a small FAT disk, adds the entry to this run's
// variables copy and resets (which ends QEMU). The Secure Boot build has
// no shell; its variables store has the same format, so the entry is
// written by the plain build into the copy the Secure Boot build then
// boots with. The 32-bit build has a shell of its own and writes its own.
// efibootmgr cannot do this: it writes only the running machine's
// variables, not a variables file.
bool add_temporary_entry(const MachinePlan& boot_plan, const RunDirectory& dir, const std::string& loader,
                         Clock::time_point run_start, Clock::time_point deadline, const std::atomic<bool>* stop,
                         std::uint64_t overlay_limit, std::string& error) {
    const std::string token = run_token();
    const std::string script = dir.file("startup.nsh");
    const std::string image = dir.file("entry-script.img");
    if (!write_host_file(script, entry_script(loader, token))) {
        error = "无法写入启动脚本";
        return false;
    }
    RunOptions mtools;
    mtools.env = EnvEntries{{"MTOOLS_SKIP_CHECK", "1"}, {"MTOOLSRC", "/dev/null"}};
    CommandResult made = run_command({"mformat", "-C", "-i", image, "-T", "4096", "-h", "1", "-s", "32", "::"},
                                     "创建启动脚本盘", 30, mtools);
    CommandResult copied = made.success
        ? run_command({"mcopy", "-i", image, script, "::/startup.nsh"}, "写入启动脚本", 30, mtools)
        : made;
    if (!copied.success) {
        error = "无法创建启动脚本盘: " + trim(copied.stderr_text);
        return false;
    }
    const Fd script_disk(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    const Fd script_read(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!script_disk.valid() || !script_read.valid()) {
        error = std::string("无法打开启动脚本盘: ") + std::strerror(errno);
        return false;
    }
    MachinePlan plan = boot_plan;
    if (plan.firmware != VerifyFirmware::Ovmf32) {
        plan.firmware = VerifyFirmware::Ovmf;
        plan.code = std::string(OVMF_CODE_PATH);
    }
    plan.script_fd = script_disk.get();
    plan.script_read_fd = script_read.get();
    bool added = false, no_loader = false, key_sent = false;
    Session session{plan, run_start, deadline, stop, nullptr, nullptr, dir.file("entry-qmp.sock"), overlay_limit, {}, {}};
    session.on_line = [&](const std::string& line, double, QmpClient& qmp) {
        // Only the marks with this run's token: the disk's own code may
        // print the bare ones.
        if (has_entry_mark(line, VERIFY_ENTRY_MARK, token)) added = true;
        if (has_entry_mark(line, VERIFY_NO_LOADER_MARK, token)) no_loader = true;
        // "Press ESC in 5 seconds to skip startup.nsh or any other key to
        // continue": any other key saves the wait.
        if (!key_sent && contains(line, "to skip startup.nsh") && qmp.connected()) {
            key_sent = qmp.execute("send-key", {{"keys", {{{"type", "qcode"}, {"data", "spc"}}}}}).has_value();
        }
        return false;
    };
    session.on_probe = [](QmpClient&, double) { return false; };
    const MachineEnd end = run_machine(session, dir.file("entry-qemu.out"));
    if (end == MachineEnd::Exited && added) return true;
    if (end == MachineEnd::Stopped) error = "已中断";
    else if (end == MachineEnd::OverlayFull) error = overlay_limit_message(overlay_limit);
    else if (no_loader) error = "固件的 shell 在任何分区上都找不到 " + loader;
    else if (end == MachineEnd::TimedOut) error = "写入临时启动项超时";
    else error = "写入临时启动项失败" + (session.error.empty() ? std::string() : ": " + session.error);
    return false;
}

VerifyOutcome refuse(VerifyOutcome outcome, VerifyStatus status, const std::string& message) {
    outcome.status = status;
    outcome.message = message;
    return outcome;
}

}  // namespace

VerifyCalls VerifyCalls::real() {
    VerifyCalls calls;
    calls.live_is_uefi = [] { return is_efi_booted(); };
    calls.esps_of_disk = [](const std::string& disk) {
        std::vector<EspFacts> esps;
        for (const DiskFacts& facts : collect_disk_facts({disk}))
            for (const PartitionFacts& part : facts.partitions)
                if (part.is_esp() || part.fstype == "vfat") {
                    EspFacts esp = read_esp_facts(part.device, part.fstype);
                    if (part.is_esp() || !esp.images.empty()) esps.push_back(std::move(esp));
                }
        return esps;
    };
    calls.transport = [](const std::string& disk) {
        CommandResult r = run_command({"lsblk", "-dno", "TRAN", disk}, "查看磁盘接口: " + disk, 30);
        return r.success ? trim(r.stdout_text) : std::string();
    };
    calls.kvm_usable = [] {
        // kvm_pvm offers KVM inside a virtual machine without hardware
        // virtualization, but runs only guest kernels built for it: neither
        // a firmware nor an installed system's kernel ever starts there (QEMU
        // spins without a line on the console).
        std::error_code ec;
        if (std::filesystem::exists("/sys/module/kvm_pvm", ec)) {
            log_info("/dev/kvm 由 kvm_pvm 提供，只能运行为它构建的内核，不用于验证");
            return false;
        }
        int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    };
    return calls;
}

namespace {

// A loader built for 32-bit UEFI, by the name every distribution gives it.
bool is_ia32_loader(const std::string& upper_path) { return upper_path.ends_with("IA32.EFI"); }
bool is_x64_loader(const std::string& upper_path) { return upper_path.ends_with("X64.EFI"); }

}  // namespace

std::string fallback_image_path(int efi_bits) {
    return efi_bits == 32 ? "EFI/BOOT/BOOTIA32.EFI" : "EFI/BOOT/BOOTX64.EFI";
}

bool has_fallback_image(const std::vector<EspFacts>& esps, int efi_bits) {
    for (const EspFacts& esp : esps)
        if (esp.find(fallback_image_path(efi_bits)) != nullptr) return true;
    return false;
}

int efi_bits_of_disk(const std::vector<EspFacts>& esps) {
    bool ia32 = false, x64 = false;
    for (const EspFacts& esp : esps)
        for (const EfiImage& image : esp.images) {
            const std::string path = to_upper_ascii(image.path);
            ia32 = ia32 || is_ia32_loader(path);
            x64 = x64 || is_x64_loader(path);
        }
    return ia32 && !x64 ? 32 : 64;
}

std::string choose_entry_loader(const std::vector<EspFacts>& esps, int efi_bits) {
    std::string grub;
    for (const EspFacts& esp : esps) {
        for (const EfiImage& image : esp.images) {
            const std::string path = to_upper_ascii(image.path);
            if (path.rfind("EFI/BOOT/", 0) == 0) continue;
            if (is_ia32_loader(path) != (efi_bits == 32)) continue;
            if (image.kind == EfiImageKind::Shim) return image.path;
            if (image.kind == EfiImageKind::Grub && grub.empty()) grub = image.path;
        }
    }
    return grub;
}

VerifyOutcome run_verify(const VerifyInputs& inputs, const VerifyCalls& calls, const VerifyProgress& progress,
                         const std::atomic<bool>* stop) {
    const auto run_start = Clock::now();
    VerifyOutcome outcome;
    outcome.goal = inputs.goal;
    const bool uefi = inputs.secure_boot || inputs.efi_bits || inputs.uefi.value_or(calls.live_is_uefi());
    if (inputs.secure_boot && inputs.uefi == false)
        return refuse(outcome, VerifyStatus::Refused, "--secure-boot 只能用于 UEFI 模式，不能和 --bios 一起用");
    if (inputs.efi_bits && inputs.uefi == false)
        return refuse(outcome, VerifyStatus::Refused, "--efi-bits 只能用于 UEFI 模式，不能和 --bios 一起用");
    if (inputs.efi_bits && *inputs.efi_bits != 32 && *inputs.efi_bits != 64)
        return refuse(outcome, VerifyStatus::Refused, "--efi-bits 只能是 32 或 64");
    if (!validate_device_path(inputs.disk) || !is_whole_disk(inputs.disk))
        return refuse(outcome, VerifyStatus::Refused, "不是整块磁盘的设备: " + inputs.disk);
    // The ESPs tell which UEFI the disk was installed for.
    const std::vector<EspFacts> esps = uefi ? calls.esps_of_disk(inputs.disk) : std::vector<EspFacts>{};
    const int efi_bits = inputs.efi_bits.value_or(efi_bits_of_disk(esps));
    if (uefi && efi_bits == 32 && inputs.secure_boot)
        return refuse(outcome, VerifyStatus::Refused, "32 位 UEFI 不能验证 Secure Boot（没有带微软密钥的 32 位固件）");
    outcome.firmware = !uefi                ? VerifyFirmware::SeaBios
                       : efi_bits == 32     ? VerifyFirmware::Ovmf32
                       : inputs.secure_boot ? VerifyFirmware::OvmfSecureBoot
                                            : VerifyFirmware::Ovmf;

    outcome.missing = missing_pieces(
        outcome.firmware, [](const std::string& path) { return ::access(path.c_str(), R_OK) == 0; },
        [](const std::string& program) {
            return run_command({"sh", "-c", "command -v \"$0\"", program}, "查找程序: " + program, 10).success;
        });
    if (!outcome.missing.empty())
        return refuse(outcome, VerifyStatus::MissingTools,
                      "缺少虚拟机验证所需的程序或固件: " + join(outcome.missing.paths, ", ") +
                          "\n请安装软件包: " + join(outcome.missing.packages, " "));

    RunDirectory dir;
    if (!dir.ok()) return refuse(outcome, VerifyStatus::Failed, std::string("无法创建临时目录: ") + std::strerror(errno));

    MachinePlan plan;
    plan.firmware = outcome.firmware;
    plan.kvm = calls.kvm_usable();
    outcome.kvm = plan.kvm;
    plan.memory_mib = guest_memory_mib(mem_available_kib().value_or(2 * 1024 * 1024));
    outcome.memory_mib = plan.memory_mib;
    plan.bus = disk_bus_for_transport(calls.transport(inputs.disk));
    const int timeout = inputs.timeout_seconds > 0 ? inputs.timeout_seconds : (plan.kvm ? 120 : 300);
    const auto deadline = run_start + std::chrono::seconds(timeout);
    const std::uint64_t overlay_limit = inputs.overlay_limit_bytes > 0 ? inputs.overlay_limit_bytes : OVERLAY_LIMIT_BYTES;

    log_info("验证启动: " + inputs.disk + "，固件 " + std::string(verify_firmware_name(plan.firmware)) + "，内存 " +
             std::to_string(plan.memory_mib) + " MiB，最长 " + std::to_string(timeout) + " 秒");
    if (!plan.kvm) log_warning("没有可用的 KVM（/dev/kvm），虚拟机用软件模拟运行，会很慢");

    // QEMU runs as a user that can open none of these: each is opened here
    // and handed over as a descriptor.
    const Fd disk(::open(inputs.disk.c_str(), O_RDONLY | O_CLOEXEC));
    if (!disk.valid())
        return refuse(outcome, VerifyStatus::Failed, "无法打开磁盘 " + inputs.disk + ": " + std::strerror(errno));
    plan.disk_fd = disk.get();
    const std::string overlay_path = dir.file("disk-overlay.qcow2");
    CommandResult overlay = run_command({"qemu-img", "create", "-q", "-f", "qcow2", "-b", inputs.disk, "-F", "raw",
                                         overlay_path},
                                        "创建临时覆盖层", 60);
    if (!overlay.success)
        return refuse(outcome, VerifyStatus::Failed, "无法创建临时覆盖层: " + trim(overlay.stderr_text));
    const Fd overlay_fd(::open(overlay_path.c_str(), O_RDWR | O_CLOEXEC));
    if (!overlay_fd.valid())
        return refuse(outcome, VerifyStatus::Failed, std::string("无法打开临时覆盖层: ") + std::strerror(errno));
    plan.overlay_fd = overlay_fd.get();
    const std::optional<ChildCredentials> user = machine_user(plan.kvm);
    // The monitor saves the text screen into this file by name; QEMU reaches
    // it through its own descriptor.
    const std::string screen_file = dir.file("screen.bin");
    const Fd screen(::open(screen_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (screen.valid() && user && ::fchown(screen.get(), user->uid, user->gid) != 0)
        log_warning(std::string("无法把屏幕文件交给虚拟机的用户: ") + std::strerror(errno));
    plan.screen_fd = screen.get();

    Fd vars;
    Fd vars_read;
    Fd sercon;
    if (uefi) {
        const FirmwareFiles files = firmware_files(plan.firmware);
        plan.code = files.code;
        const std::string vars_path = dir.file("vars.fd");
        if (!copy_host_file(files.vars_template, vars_path) ||
            !(vars = Fd(::open(vars_path.c_str(), O_RDWR | O_CLOEXEC))).valid() ||
            !(vars_read = Fd(::open(vars_path.c_str(), O_RDONLY | O_CLOEXEC))).valid())
            return refuse(outcome, VerifyStatus::Failed, "无法复制固件变量文件 " + files.vars_template);
        plan.vars_fd = vars.get();
        plan.vars_read_fd = vars_read.get();
        if (has_fallback_image(esps, efi_bits)) {
            log_info("ESP 上有后备引导文件 " + fallback_image_path(efi_bits) + "，固件会按后备路径找到它");
        } else if (std::string loader = choose_entry_loader(esps, efi_bits); !loader.empty()) {
            outcome.loader = loader;
            log_info("ESP 上没有后备引导文件，在本次的固件变量副本中加临时启动项: " + loader);
            std::string error;
            if (!add_temporary_entry(plan, dir, loader, run_start, deadline, stop, overlay_limit, error)) {
                if (stop != nullptr && stop->load()) return refuse(outcome, VerifyStatus::Interrupted, "验证已中断");
                log_warning("无法加临时启动项: " + error);
                outcome.message = "无法加临时启动项: " + error;
            }
        } else {
            log_warning("ESP 上既没有后备引导文件，也没有可用的 GRUB 或 shim");
        }
    } else {
        // Two bytes, no secret: readable by QEMU's user, which reaches the
        // file only through the descriptor (the run directory is closed to it).
        const std::string sercon_path = dir.file("sercon-port");
        if (!write_host_file(sercon_path, sercon_port_bytes()) || ::chmod(sercon_path.c_str(), 0644) != 0 ||
            !(sercon = Fd(::open(sercon_path.c_str(), O_RDONLY | O_CLOEXEC))).valid())
            return refuse(outcome, VerifyStatus::Failed, "无法写入临时文件");
        plan.sercon_fd = sercon.get();
    }

    BootWatch watch;
    // Ends the machine once the goal is reached or the firmware gave up.
    // The console is the guest's to write: a stage from the kernel on counts
    // only once the CPU was seen running kernel code, which no line printed
    // by a loader that never started a kernel can give.
    bool cpu_in_kernel = false;
    auto goal_reached = [&] {
        return watch.furthest() && watch.furthest()->stage >= inputs.goal &&
               (inputs.goal < BootStage::KernelRunning || cpu_in_kernel);
    };
    auto report = [&](const std::optional<StageSighting>& advanced, double seconds) {
        if (advanced && progress) progress(*advanced, seconds);
        return watch.at_dead_end() || goal_reached();
    };
    std::optional<std::uint64_t> writes_at_kernel;
    Session session{plan, run_start, deadline, stop, nullptr, nullptr, dir.file("qmp.sock"), overlay_limit, {}, {}};
    session.on_line = [&](const std::string& line, double seconds, QmpClient&) {
        return report(watch.feed_line(line, seconds), seconds);
    };
    session.on_probe = [&](QmpClient& qmp, double seconds) {
        if (!uefi && plan.screen_fd >= 0) {
            if (auto screen = vga_screen(qmp, inherited_fd_path(plan.screen_fd), screen_file))
                for (const std::string& row : vga_text_rows(*screen))
                    if (report(watch.feed_line(row, seconds), seconds)) return true;
        }
        if (auto registers = qmp.human("info registers"))
            if (auto cpu = classify_cpu_state(*registers)) {
                cpu_in_kernel = cpu_in_kernel || cpu->stage >= BootStage::KernelRunning;
                if (report(watch.feed(*cpu, seconds), seconds)) return true;
            }
        // Once the kernel runs, the first writes to its disk come from the
        // started system (the kernel mounts the root read-only first).
        if (watch.furthest() && watch.furthest()->stage >= BootStage::KernelRunning) {
            auto writes = disk_writes(qmp);
            if (writes && !writes_at_kernel) writes_at_kernel = writes;
            if (writes && writes_at_kernel && *writes > *writes_at_kernel) {
                StageSighting started{BootStage::Userspace,
                                      "系统已开始写入它的磁盘（" + std::to_string(*writes) + " 次写入，都落在临时覆盖层）",
                                      false};
                if (report(watch.feed(started, seconds), seconds)) return true;
            }
        }
        return false;
    };
    const MachineEnd end = run_machine(session, dir.file("qemu.out"));
    outcome.console_bytes = session.console.received();
    if (!goal_reached() && !session.console.text().empty())
    {
        // A guest that never ends a line leaves one huge one: its end only.
        std::string last = session.console.last_lines(20);
        if (last.size() > 2048) last = "…" + last.substr(last.size() - 2048);
        log_debug("虚拟机控制台的最后几行:\n" + last);
    }

    outcome.seconds = seconds_since(run_start);
    outcome.furthest = watch.furthest();
    outcome.stage_seconds = watch.furthest_seconds();
    outcome.last_error = watch.last_error();
    outcome.timed_out = end == MachineEnd::TimedOut;
    if (uefi) {
        if (const auto& started = watch.uefi_start()) {
            outcome.boot_option = started->option;
            if (started->path == UefiBootPath::Fallback) outcome.boot_path = VerifyBootPath::Fallback;
            else if (contains(started->option, VERIFY_ENTRY_DESCRIPTION))
                outcome.boot_path = VerifyBootPath::TemporaryEntry;
            else outcome.boot_path = VerifyBootPath::Entry;
        }
    } else if (watch.furthest() && watch.furthest()->stage >= BootStage::GrubError) {
        outcome.boot_path = VerifyBootPath::Mbr;
    }
    if (end == MachineEnd::Stopped) return refuse(outcome, VerifyStatus::Interrupted, "验证已中断");
    if (end == MachineEnd::Exited && !watch.seen_anything() && !session.error.empty())
        return refuse(outcome, VerifyStatus::Failed, "虚拟机没能启动: " + session.error);
    outcome.overlay_full = end == MachineEnd::OverlayFull;
    if (outcome.overlay_full) {
        outcome.message = overlay_limit_message(overlay_limit);
        log_warning(outcome.message);
    } else if (watch.furthest() && watch.furthest()->stage >= inputs.goal && !goal_reached()) {
        outcome.message = "控制台显示已到「" + std::string(boot_stage_label(watch.furthest()->stage)) +
                          "」，但处理器从未执行内核代码，不算启动成功";
        log_warning(outcome.message);
    }
    outcome.status = goal_reached() ? VerifyStatus::GoalReached : VerifyStatus::GoalNotReached;
    return outcome;
}

}  // namespace grub_repair
