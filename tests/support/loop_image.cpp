/*
 * Builds a partitioned disk image in a temporary directory, attaches it to a loop device and lets
 * tests format, fill and mount its partitions. The constructor writes the image, has sfdisk lay
 * out the table, attaches the device and waits for the partition nodes. Formatting and mounting
 * then go through run_on_partition, which copes with nodes that come and go. run_quiet starts the
 * tools and looks each program up in fixed system directories. Clean-up undoes it all in reverse:
 * mounts, partitions, loop device, directory.
 */
#include "loop_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace grub_repair::testing {

namespace {

std::string join_words(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

// For steps that must succeed: the exception carries the command, its status and whatever it
// printed, since run_quiet itself shows nothing.
void run_or_throw(const std::vector<std::string>& command) {
    std::string output;
    int status = run_quiet(command, &output);
    if (status != 0)
        throw std::runtime_error("`" + join_words(command) + "` failed (" + std::to_string(status) + "): " + output);
}

std::string run_output_or_throw(const std::vector<std::string>& command) {
    std::string output;
    int status = run_quiet(command, &output);
    if (status != 0)
        throw std::runtime_error("`" + join_words(command) + "` failed (" + std::to_string(status) + "): " + output);
    return output;
}

// The system's own tools, whatever a test has put in front of them on PATH
// (stand-ins for sudo, mount or umount must not take part in the clean-up).
const char* const SYSTEM_DIRS[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// A name with a slash is used as it is. Otherwise the first executable match in SYSTEM_DIRS wins;
// an empty result means not found, which run_quiet reports as status 127.
std::string system_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : SYSTEM_DIRS) {
        std::string candidate = std::string(dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool program_found(const std::string& name) { return !system_program(name).empty(); }

// /proc/self/mountinfo writes blanks and some other bytes as \ooo.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The backslash needs three more characters after it. A shorter tail, or one with other
        // than octal digits, is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // "\040" is octal 40, which is 32, a blank: "/mnt/a\040b" becomes "/mnt/a b".
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

struct MountEntry {
    std::string target;
    std::string source;
};

std::vector<MountEntry> read_mounts() {
    std::vector<MountEntry> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string w;
        while (words >> w) fields.push_back(w);
        auto dash = std::find(fields.begin(), fields.end(), "-");
        // The fifth field is the mount point. A varying number of optional fields follows the
        // sixth, so the source is found from the lone "-": the file system type comes next, then
        // the source. Lines too short for that are passed over.
        if (fields.size() < 5 || dash == fields.end() || dash + 2 >= fields.end()) continue;
        mounts.push_back({unescape_mount_field(fields[4]), unescape_mount_field(*(dash + 2))});
    }
    return mounts;
}

void unmount_path(const std::string& path) {
    // When a plain unmount fails, for instance because the mount is busy, the lazy one detaches it
    // from the tree at once and lets the kernel finish later.
    if (run_quiet({"umount", path}) != 0) run_quiet({"umount", "-l", path});
}

bool is_block_device(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace

// Runs a program to its end with both outputs in one pipe and /dev/null as input. Returns its exit
// status, 128 plus the signal's number when a signal ended it, 127 when it was not found or could
// not be executed, and -1 when the pipe or the fork failed; in that last case `output` is left
// untouched.
int run_quiet(const std::vector<std::string>& command, std::string* output) {
    int fds[2];
    // Close-on-exec drops both pipe ends in the started program, while its dup2 copies on 1 and 2
    // remain. The parent closes its own write end too, or the read loop would not see the end of
    // file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string program = command.empty() ? std::string() : system_program(command[0]);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        std::vector<char*> argv;
        for (const auto& w : command) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        if (!program.empty()) ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid: a child with more output than the pipe holds would
    // otherwise block and not exit. An interrupted read is repeated.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = text;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::vector<std::string> mounts_below(const std::string& prefix) {
    std::string base = prefix;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::vector<std::string> found;
    for (const auto& m : read_mounts()) {
        // The added slash keeps siblings out: for "/tmp/a", "/tmp/a/x" matches but "/tmp/ab" does
        // not.
        if (m.target == base || m.target.rfind(base + "/", 0) == 0) found.push_back(m.target);
    }
    // Later mounts sit on top of earlier ones; undo them in reverse order.
    std::reverse(found.begin(), found.end());
    // A nested mount has a longer path than the one it lies in, so longer paths go first. The sort
    // is stable so that mounts stacked on one directory, whose paths are equal, keep the reversed
    // order.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

// An empty string means loop images can be used; otherwise the first obstacle found is returned as
// text.
std::string loop_images_unavailable_reason() {
    if (::geteuid() != 0) return "loop images need root rights";
    for (const char* tool : {"losetup", "sfdisk", "partx", "mkfs.ext4", "mount", "umount"}) {
        if (!program_found(tool)) return std::string("loop images need ") + tool + ", which is not installed";
    }
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control: the kernel offers no loop devices";
    return "";
}

LoopImage::LoopImage(std::uint64_t size_mib, PartitionTable table, const std::vector<PartitionSpec>& partitions)
    : partition_count_(partitions.size()) {
    std::string templ = "/tmp/grub-repair-loop-XXXXXX";
    // mkdtemp replaces the X characters inside templ itself, so the string holds the real path
    // afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    image_path_ = dir_ + "/disk.img";
    try {
        {
            std::ofstream img(image_path_, std::ios::binary);
        }
        // Growing the empty file sets its length without writing data: 64 MiB gives 67108864
        // bytes.
        fs::resize_file(image_path_, size_mib * 1024 * 1024);

        std::string script = table == PartitionTable::gpt ? "label: gpt\n" : "label: dos\n";
        for (const auto& p : partitions) {
            // A size of 0 leaves the size out, and sfdisk then gives the partition the remaining
            // space; such an entry belongs last.
            script += p.size_mib ? "size=" + std::to_string(p.size_mib) + "MiB, " : std::string();
            script += "type=" + p.type + "\n";
        }
        const std::string script_path = dir_ + "/layout.sfdisk";
        {
            std::ofstream out(script_path);
            out << script;
        }
        std::string output;
        // The layout has to come on standard input, which run_quiet ties to /dev/null, so a shell
        // does the redirection. The second "sh" becomes $0, and the paths arrive as $1 and $2
        // without any quoting into the script.
        int status = run_quiet({"sh", "-c", "sfdisk --no-reread --no-tell-kernel \"$1\" < \"$2\"", "sh",
                                image_path_, script_path},
                               &output);
        if (status != 0) throw std::runtime_error("sfdisk failed: " + output + "\n" + script);
        attach();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the directory and
        // the loop device are given back here.
        tear_down();
        throw;
    }
}

void LoopImage::attach() {
    // -f picks a free device, --show prints its name and -P asks the kernel to scan the partition
    // table.
    std::string out = run_output_or_throw({"losetup", "-f", "--show", "-P", image_path_});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Stored before the next steps can throw, so tear_down knows which device to detach.
    device_ = out;
    if (device_.rfind("/dev/loop", 0) != 0) throw std::runtime_error("losetup gave no loop device: " + out);
    if (partition_count_ > 0 && !fs::exists(partition(1))) {
        // The kernel may not have read the table at attach time.
        run_quiet({"partx", "-a", device_});
    }
    wait_for_partitions();
}

// Returns once every partition node is a block device in two looks 100 ms apart. While some are
// missing it looks every 50 ms, asks for a rescan about every 500 ms, and throws after some ten
// seconds.
void LoopImage::wait_for_partitions() {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(10);
    auto next_rescan = steady_clock::now() + milliseconds(500);
    for (;;) {
        bool all = true;
        for (std::size_t i = 1; i <= partition_count_; ++i) {
            struct stat st {};
            if (::stat(partition(static_cast<int>(i)).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) all = false;
        }
        if (all) {
            // A node left by the device's previous user may be about to go.
            std::this_thread::sleep_for(milliseconds(100));
            bool still = true;
            for (std::size_t i = 1; i <= partition_count_; ++i)
                still = still && is_block_device(partition(static_cast<int>(i)));
            if (still) return;
            continue;
        }
        if (steady_clock::now() > deadline)
            throw std::runtime_error("partitions of " + device_ + " did not appear");
        if (steady_clock::now() > next_rescan) {
            // A stale node seen at attach time made us skip partx; the
            // kernel still has no partitions for this device. Ask again.
            run_quiet({"partx", "-a", device_});
            next_rescan = steady_clock::now() + milliseconds(500);
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
}

// Runs a tool on one of the partitions. Device nodes come and go without
// udev: a node of the loop device's previous user can still be there for a
// moment and vanish before the new one appears, so a failure while the node
// is missing is waited out and tried again.
void LoopImage::run_on_partition(int number, const std::vector<std::string>& command) {
    using namespace std::chrono;
    std::string output;
    // Up to six runs, attempts 0 to 5. Each first waits up to ten seconds for the node and then
    // runs the command even if it is still missing, so the error thrown at the end is the tool's
    // own.
    for (int attempt = 0;; ++attempt) {
        const auto deadline = steady_clock::now() + seconds(10);
        while (!is_block_device(partition(number)) && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(50));
        int status = run_quiet(command, &output);
        if (status == 0) return;
        // If the node is there after a failure, the tool itself is taken to have failed, and
        // trying again would not help.
        if (attempt >= 5 || is_block_device(partition(number)))
            throw std::runtime_error("`" + join_words(command) + "` failed (" + std::to_string(status) + "): " + output);
        std::this_thread::sleep_for(milliseconds(200));
    }
}

// Numbers start at 1: for /dev/loop7, partition 2 is /dev/loop7p2.
std::string LoopImage::partition(int number) const {
    return device_ + "p" + std::to_string(number);
}

void LoopImage::format_ext4(int number, const std::string& label) {
    std::vector<std::string> cmd{"mkfs.ext4", "-q", "-F"};
    if (!label.empty()) cmd.insert(cmd.end(), {"-L", label});
    cmd.push_back(partition(number));
    run_on_partition(number, cmd);
}

void LoopImage::format_vfat(int number, const std::string& label) {
    std::vector<std::string> cmd{"mkfs.vfat"};
    if (!label.empty()) cmd.insert(cmd.end(), {"-n", label});
    cmd.push_back(partition(number));
    run_on_partition(number, cmd);
}

// Subvolumes are made by the btrfs tool inside a mounted file system, so the new one is mounted
// for a moment and unmounted on success and failure alike. Names are relative to its top level.
void LoopImage::format_btrfs(int number, const std::vector<std::string>& subvolumes, const std::string& label) {
    std::vector<std::string> cmd{"mkfs.btrfs", "-q", "-f"};
    if (!label.empty()) cmd.insert(cmd.end(), {"-L", label});
    cmd.push_back(partition(number));
    run_on_partition(number, cmd);
    if (subvolumes.empty()) return;
    const std::string top = mount(number);
    try {
        for (const auto& sv : subvolumes) run_or_throw({"btrfs", "-q", "subvolume", "create", top + "/" + sv});
    } catch (...) {
        unmount(top);
        throw;
    }
    unmount(top);
}

void LoopImage::fill(int number, const std::string& host_dir, const std::string& subvolume) {
    // With a subvolume name the copy lands in that subvolume, which must exist already; otherwise
    // it goes to the file system's default root.
    const std::string mnt = mount(number, subvolume.empty() ? "" : "subvol=" + subvolume);
    try {
        // "dir/." copies the contents, hidden entries included.
        run_or_throw({"cp", "-a", "--", host_dir + "/.", mnt + "/"});
    } catch (...) {
        unmount(mnt);
        throw;
    }
    unmount(mnt);
}

std::string LoopImage::mount(int number, const std::string& options) {
    // The counter gives each mount a directory of its own, mnt1, mnt2 and so on, so a partition
    // can be mounted more than once. They lie below dir_, where tear_down finds those a test left
    // mounted.
    const std::string mnt = dir_ + "/mnt" + std::to_string(++mount_counter_);
    fs::create_directories(mnt);
    std::vector<std::string> cmd{"mount"};
    if (!options.empty()) cmd.insert(cmd.end(), {"-o", options});
    cmd.insert(cmd.end(), {partition(number), mnt});
    run_on_partition(number, cmd);
    return mnt;
}

// A failed unmount throws and keeps the directory. Removing the directory afterwards is best
// effort, and its error is dropped.
void LoopImage::unmount(const std::string& mount_point) {
    run_or_throw({"umount", mount_point});
    std::error_code ec;
    fs::remove(mount_point, ec);
}

// Mounts go first because they keep the partitions busy, then the partitions and the loop device,
// and last the directory with the image behind it. Exceptions are swallowed, since this runs in
// the destructor and while another exception is being handled.
void LoopImage::tear_down() noexcept {
    try {
        if (!dir_.empty()) {
            for (const auto& m : mounts_below(dir_)) unmount_path(m);
        }
        if (!device_.empty()) {
            // Mounts of our partitions elsewhere (a test that failed before
            // its own clean-up): nested ones first.
            std::vector<std::string> elsewhere;
            for (const auto& m : read_mounts()) {
                // The "p" matters: a bare prefix "/dev/loop1" would also match "/dev/loop10p1",
                // which belongs to another device.
                if (m.source == device_ || m.source.rfind(device_ + "p", 0) == 0) elsewhere.push_back(m.target);
            }
            std::sort(elsewhere.begin(), elsewhere.end(),
                      [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
            for (const auto& m : elsewhere) {
                // mounts_below returns m itself too, after what is mounted inside it, so this one
                // loop clears both.
                for (const auto& inner : mounts_below(m)) unmount_path(inner);
            }
            run_quiet({"partx", "-d", device_});
            // The device can still be in use for a moment after the unmounts, so a failed detach
            // is tried once more after 200 ms.
            if (run_quiet({"losetup", "-d", device_}) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                run_quiet({"losetup", "-d", device_});
            }
            device_.clear();
        }
        if (!dir_.empty()) {
            // Never follow into something that is still mounted.
            if (mounts_below(dir_).empty()) {
                std::error_code ec;
                fs::remove_all(dir_, ec);
            } else {
                std::fprintf(stderr, "LoopImage: %s still has mounts, left in place\n", dir_.c_str());
            }
        }
    } catch (...) {
    }
}

LoopImage::~LoopImage() { tear_down(); }

}  // namespace grub_repair::testing
