#include "chroot_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/command_runner.h"

namespace fs = std::filesystem;

namespace grub_repair::testing {

namespace {

constexpr const char* BUSYBOX = "/bin/busybox";
constexpr const char* RECORD_FILE = "/.fixture/calls";

// Applets the stand-ins and tests may use. Nothing that talks to a network.
const std::vector<std::string> APPLETS = {
    "sh",    "cat",  "cp",      "mv",      "rm",    "mkdir", "rmdir", "touch", "ls",   "ln",
    "chmod", "sed",  "grep",    "head",    "tail",  "tr",    "cut",   "wc",    "sort", "basename",
    "dirname", "env", "true",   "false",   "sleep", "stat",  "readlink", "echo", "printf", "test",
    "uname", "id",   "od",      "dd",
};

// The one table of tool names and their directories: default_tool_path() looks names up here and
// known_tools() lists its keys, so a tool added here is also covered by add_all_stand_ins().
const std::map<std::string, std::string>& tool_places() {
    static const std::map<std::string, std::string> places = {
        {"grub-install", "/usr/sbin"},  {"grub2-install", "/usr/sbin"},  {"grub-mkconfig", "/usr/sbin"},
        {"grub2-mkconfig", "/usr/sbin"}, {"update-grub", "/usr/sbin"},   {"apt-get", "/usr/bin"},
        {"yum", "/usr/bin"},            {"dnf", "/usr/bin"},            {"pacman", "/usr/bin"},
        {"zypper", "/usr/bin"},         {"xbps-install", "/usr/bin"},   {"emerge", "/usr/bin"},
        {"dracut", "/usr/bin"},         {"update-initramfs", "/usr/sbin"}, {"mkinitcpio", "/usr/bin"},
        {"kernel-install", "/usr/bin"}, {"which", "/usr/bin"},          {"ping", "/usr/bin"},
        {"grub2-mkimage", "/usr/bin"},  {"refind-install", "/usr/sbin"},
    };
    return places;
}

// Strips the leading slashes, so "/etc/fstab" becomes "etc/fstab" and "/" becomes "". Joining an
// absolute path with fs::path's "/" operator would drop the root and name the host's own file.
std::string relative(const std::string& target_path) {
    size_t start = target_path.find_first_not_of('/');
    return start == std::string::npos ? std::string() : target_path.substr(start);
}

void write_host_file(const fs::path& p, const std::string& content, unsigned mode) {
    fs::create_directories(p.parent_path());
    std::error_code ec;
    // A link at the path itself is replaced by a regular file; opening it for writing would change
    // the file it points to instead.
    if (fs::is_symlink(p, ec)) fs::remove(p, ec);
    {
        // The inner block closes the stream, and so flushes the content, before the mode is set.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + p.string());
        out << content;
    }
    ::chmod(p.c_str(), mode);
}

// Mount points at or below `dir`, deepest first.
std::vector<std::string> mounts_below(const std::string& dir) {
    // Reads the mount table afresh on each call, so the destructor can call it again to see
    // whether its unmounts worked.
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        // /proc/mounts escapes blanks as \040; our roots have none.
        if (target == dir || target.rfind(dir + "/", 0) == 0) found.push_back(target);
    }
    // A mount inside another has the longer path, so sorting by length puts "<root>/dev/pts" ahead
    // of "<root>/dev" and the inner one is detached first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return found;
}

// Sh code that records this call: the word count, then the tool's path and
// each argument, every one ended by a NUL byte.
std::string record_code(const std::string& target_path) {
    // A call of grub-install with --version appends "1", "/usr/sbin/grub-install" and "--version",
    // each followed by a NUL. The leading count lets calls() find where a record ends, and NUL
    // cannot occur inside an argument, so empty words and line feeds survive. The braces put both
    // printf outputs under one append redirection.
    return "{ printf '%d\\0' \"$#\"; printf '%s\\0' " + shell_quote(target_path) + " \"$@\"; } >> " +
           RECORD_FILE + "\n";
}

// A name with a slash is tested directly and never searched for. Otherwise IFS=: splits PATH into
// directories, and empty entries are skipped.
std::string which_body() {
    // Answers from the target's own search path like the real one: prints the
    // first executable file named $1 and exits 0, or exits 1.
    return "[ -n \"$PATH\" ] || PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
           "[ $# -ge 1 ] || exit 1\n"
           "case \"$1\" in */*) [ -f \"$1\" ] && [ -x \"$1\" ] && { echo \"$1\"; exit 0; }; exit 1;; esac\n"
           "IFS=:\n"
           "for d in $PATH; do\n"
           "  [ -n \"$d\" ] || continue\n"
           "  if [ -f \"$d/$1\" ] && [ -x \"$d/$1\" ]; then echo \"$d/$1\"; exit 0; fi\n"
           "done\n"
           "exit 1\n";
}

}  // namespace

std::vector<std::string> RecordedCall::words() const {
    std::vector<std::string> all{tool};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

ChrootFixture::ChrootFixture(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    char* made = ::mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    // mkdtemp creates the directory with mode 0700; the chmod opens it for reading and searching
    // by other users.
    root_ = made;
    ::chmod(root_.c_str(), 0755);
    // The destructor does not run for an object whose constructor throws, so a half-built tree has
    // to be removed here.
    try {
        lay_out_base();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(root_, ec);
        throw;
    }
}

Target& ChrootFixture::mounted() const {
    // Built on first use, which is why the member is mutable; later calls return the same object.
    if (!mounted_) mounted_ = std::make_unique<Target>(root_);
    return *mounted_;
}

ChrootFixture::~ChrootFixture() {
    // The Target is destroyed first, while the tree it was made for still exists.
    mounted_.reset();
    // A test that bound something below the tree and failed before undoing it
    // must not make us delete through the mount: detach first, and leave the
    // tree in place if anything stays mounted.
    for (const auto& m : mounts_below(root_)) {
        // The -l option detaches the mount even while something still uses it.
        std::string cmd = "umount -l " + shell_quote(m) + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "chroot fixture: cannot unmount %s\n", m.c_str());
    }
    if (!mounts_below(root_).empty()) {
        std::fprintf(stderr, "chroot fixture: %s still has mounts, not removed\n", root_.c_str());
        return;
    }
    // With an error code, remove_all reports file system errors there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// The order matters: directories come first, then busybox, the links to it and the record file
// that the scripts append to. The "which" script comes last, since add_stand_in() writes into the
// finished directories.
void ChrootFixture::lay_out_base() const {
    for (const char* d : {"bin", "sbin", "usr/bin", "usr/sbin", "usr/local/bin", "usr/local/sbin", "etc", "boot",
                          "tmp", "dev", "proc", "sys", "run", "var/tmp", ".fixture"}) {
        fs::create_directories(fs::path(root_) / d);
    }
    ::chmod((fs::path(root_) / "tmp").c_str(), 01777);
    // Only the binary itself is copied, without any shared libraries, so it has to be a static
    // build to start inside the chroot.
    fs::copy_file(BUSYBOX, fs::path(root_) / "bin/busybox", fs::copy_options::overwrite_existing);
    ::chmod((fs::path(root_) / "bin/busybox").c_str(), 0755);
    // The link target is relative, so it leads to the tree's own busybox both from the host and
    // inside the chroot.
    for (const auto& applet : APPLETS) fs::create_symlink("busybox", fs::path(root_) / "bin" / applet);
    write_host_file(fs::path(root_) / relative(RECORD_FILE), "", 0644);
    set_os_release("NAME=\"Test Linux\"\nID=testlinux\n");
    add_stand_in("which");
}

std::string ChrootFixture::host(const std::string& target_path) const {
    std::string rel = relative(target_path);
    // "/" maps to the root itself, without a trailing slash; "/etc/fstab" maps to root_ +
    // "/etc/fstab".
    return rel.empty() ? root_ : root_ + "/" + rel;
}

// The helpers below work on host paths. A test may plant links in the tree
// that point outside it; refuse to write or remove through them.
std::string ChrootFixture::inside_host(const std::string& target_path) const {
    std::string p = host(target_path);
    // Only the parent is resolved. The last component may itself be a link, which
    // write_host_file() replaces and remove() deletes without following it. The weakly canonical
    // form also accepts directories that do not exist yet.
    fs::path parent = fs::weakly_canonical(fs::path(p).parent_path());
    std::string real = parent.string();
    // The added slash keeps a sibling such as "/tmp/x-abc2" from passing as part of "/tmp/x-abc".
    // The path "/" is refused as well, because its parent lies above the tree.
    if (real != root_ && real.rfind(root_ + "/", 0) != 0)
        throw std::runtime_error("chroot fixture: " + target_path + " leads outside the tree (" + real + ")");
    return p;
}

std::string ChrootFixture::write_file(const std::string& target_path, const std::string& content,
                                      unsigned mode) const {
    std::string p = inside_host(target_path);
    write_host_file(p, content, mode);
    return p;
}

std::string ChrootFixture::read_file(const std::string& target_path) const {
    // A file that is missing or cannot be opened reads as an empty string. Reading uses host()
    // without the check for links that lead outside.
    std::ifstream in(host(target_path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ChrootFixture::mkdir(const std::string& target_path) const {
    std::string p = inside_host(target_path);
    fs::create_directories(p);
    return p;
}

bool ChrootFixture::exists(const std::string& target_path) const {
    std::error_code ec;
    // symlink_status looks at the link and not at its target, so a dangling link counts as
    // existing.
    return fs::exists(fs::symlink_status(host(target_path), ec));
}

void ChrootFixture::remove(const std::string& target_path) const {
    std::error_code ec;
    // Removing something that is not there is no error, and other file system errors are dropped
    // too; only a path leading outside the tree throws.
    fs::remove_all(inside_host(target_path), ec);
}

void ChrootFixture::set_os_release(const std::string& content) const { write_file("/etc/os-release", content); }

void ChrootFixture::add_tool(const std::string& target_path, int exit_status, const std::string& stdout_text,
                             const std::string& stderr_text, const std::string& extra_shell) const {
    // The recording code comes first, so a call is on record even when extra_shell exits early or
    // hangs.
    std::string body = "#!/bin/sh\n# stand-in for " + target_path + "\n" + record_code(target_path);
    if (!extra_shell.empty()) body += extra_shell + "\n";
    // The text is passed as an argument to '%s' and not as the format, so percent signs and
    // backslashes in it are printed unchanged.
    if (!stdout_text.empty()) body += "printf '%s' " + shell_quote(stdout_text) + "\n";
    if (!stderr_text.empty()) body += "printf '%s' " + shell_quote(stderr_text) + " >&2\n";
    body += "exit " + std::to_string(exit_status) + "\n";
    write_host_file(inside_host(target_path), body, 0755);
}

void ChrootFixture::add_stand_in(const std::string& name, int exit_status, const std::string& stdout_text,
                                 const std::string& stderr_text, const std::string& extra_shell) const {
    // The status and output texts given by the caller have no effect for this name, since
    // which_body() decides both the output and the exit status.
    if (name == "which") {
        // `which` always answers from the tree; extra_shell may still exit first.
        std::string path = default_tool_path(name);
        std::string body = "#!/bin/sh\n# stand-in for " + path + "\n" + record_code(path);
        if (!extra_shell.empty()) body += extra_shell + "\n";
        body += which_body();
        write_host_file(inside_host(path), body, 0755);
        return;
    }
    add_tool(default_tool_path(name), exit_status, stdout_text, stderr_text, extra_shell);
}

void ChrootFixture::add_all_stand_ins() const {
    for (const auto& name : known_tools()) add_stand_in(name);
}

// Throws for a name missing from the table; a tool elsewhere has to be placed with add_tool() and
// its full path.
std::string ChrootFixture::default_tool_path(const std::string& name) {
    auto it = tool_places().find(name);
    if (it == tool_places().end()) throw std::invalid_argument("no usual place for " + name);
    return it->second + "/" + name;
}

const std::vector<std::string>& ChrootFixture::known_tools() {
    // Filled once on first use, in the table's alphabetical order.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& [name, dir] : tool_places()) all.push_back(name);
        return all;
    }();
    return names;
}

// Works in two passes: split the record file at its NUL bytes, then group the words into calls by
// their counts. A missing or empty file gives no calls.
std::vector<RecordedCall> ChrootFixture::calls() const {
    std::string data = read_file(RECORD_FILE);
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\0', pos);
        // Every word ends with a NUL, so leftover bytes without one mean that a record was not
        // written to its end.
        if (end == std::string::npos) throw std::runtime_error("chroot fixture: torn call record");
        tokens.push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<RecordedCall> result;
    for (size_t i = 0; i < tokens.size();) {
        size_t argc = std::stoul(tokens[i]);
        // A record takes two words plus its arguments. With i = 0 and a count of 2, four words are
        // needed, so a file holding only three throws here, before the iterators below could run
        // past the end.
        if (i + 2 + argc > tokens.size())
            throw std::runtime_error("chroot fixture: short call record");
        RecordedCall call;
        call.path = tokens[i + 1];
        call.tool = fs::path(call.path).filename().string();
        call.args.assign(tokens.begin() + static_cast<long>(i) + 2, tokens.begin() + static_cast<long>(i + 2 + argc));
        result.push_back(std::move(call));
        // After a call with one argument at i = 0 the next count stands at index 3.
        i += 2 + argc;
    }
    return result;
}

// Compares the last path component only, so calls of same-named tools in different directories are
// all returned, in recorded order.
std::vector<RecordedCall> ChrootFixture::calls_of(const std::string& tool) const {
    std::vector<RecordedCall> matching;
    for (auto& call : calls())
        if (call.tool == tool) matching.push_back(call);
    return matching;
}

// Walks the log once: a line starting with RUN opens a new entry, and later lines fill in the most
// recent one. This fits commands logged one after another, not interleaved ones.
std::vector<LoggedCommand> logged_commands(const LogCapture& log) {
    static const std::string RUN = "执行命令: ", TIMEOUT = "超时: ", OK = "✓ 命令成功: ", FAILED = "✗ 命令失败: ";
    std::vector<LoggedCommand> commands;
    for (const auto& line : log.lines()) {
        const std::string& m = line.message;
        if (m.rfind(RUN, 0) == 0) {
            commands.push_back({m.substr(RUN.size()), -1, "", false});
        } else if (commands.empty()) {
            // Nothing has been started yet, so there is no entry that a time-out or outcome line
            // could belong to.
            continue;
        } else if (size_t at = m.find(TIMEOUT); line.level == LogLevel::DEBUG && at != std::string::npos &&
                                                commands.back().timeout < 0) {
            // The marker may stand anywhere in a debug message, and atoi reads the digits after it
            // up to the first other character. Only the first time-out after a command counts, as
            // later ones find the value already set.
            commands.back().timeout = std::atoi(m.c_str() + at + TIMEOUT.size());
        } else if (m.rfind(OK, 0) == 0 && commands.back().description.empty()) {
            // The empty description guards the entry: once an outcome has filled it, later outcome
            // lines leave it alone.
            commands.back().description = m.substr(OK.size());
            commands.back().success = true;
        } else if (m.rfind(FAILED, 0) == 0 && commands.back().description.empty()) {
            // success keeps its default of false here.
            commands.back().description = m.substr(FAILED.size());
        }
    }
    return commands;
}

// Empties the record file but leaves it in place, so the next calls() starts from nothing.
void ChrootFixture::clear_calls() const { write_host_file(host(RECORD_FILE), "", 0644); }

void ChrootFixture::lay_out_repairable_debian() const {
    // --version is answered before the marker files are looked at, so a version query succeeds at
    // once even when a test makes the installation fail, wait or run slowly. The markers are
    // checked at each call, so a test can create them after this layout.
    add_stand_in("grub-install", 0, "", "",
                 "case \"$1\" in --version) echo 'grub-install (GRUB) 2.06'; exit 0;; esac\n"
                 "[ -f /.fixture/bios-fails ] && { echo 'bios broke' >&2; exit 1; }\n"
                 "[ -f /.fixture/bios-waits ] && sleep 1000\n"
                 "[ -f /.fixture/bios-slow ] && { sleep 2; echo finished > /.fixture/bios-finished; }\n"
                 "exit 0\n");
    // The output path is taken from the second argument, which fits a call of the form "-o PATH".
    add_stand_in("grub-mkconfig", 0, "", "",
                 "mkdir -p \"$(dirname \"$2\")\" && printf 'menuentry \"Debian GNU/Linux\" {\\n}\\n' > \"$2\"\n");
    write_file("/boot/vmlinuz-6.1.0-test", "kernel");
    write_file("/boot/initrd.img-6.1.0-test", "initrd");
    mkdir("/boot/grub");
}

// Returns the first requirement that is not met, checking root, then sudo, then busybox.
std::string chroot_unavailable_reason() {
    if (::geteuid() != 0) return "needs root: the stage runs its commands through sudo and chroot";
    if (::access("/usr/bin/sudo", X_OK) != 0) return "sudo is not installed";
    if (::access("/bin/busybox", X_OK) != 0) return "busybox-static is not installed (the fixture's /bin/sh)";
    return "";
}

}  // namespace grub_repair::testing
