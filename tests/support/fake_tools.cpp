/*
 * Puts generated shell scripts into a temporary bin directory and points PATH at it, so that
 * programs started by name reach them. Scripts find their data under data/ and note their
 * arguments under calls/, where calls_of reads them. The destructor puts the process-wide PATH
 * back, so objects that overlap must end in reverse order.
 */
#include "fake_tools.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace grub_repair::testing {

std::string sh_single_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

FakeTools::FakeTools(PathMode mode) : temp_("grub-repair-fake-tools") {
    bin_dir_ = temp_.mkdir("bin");
    temp_.mkdir("calls");
    const char* path = std::getenv("PATH");
    // An unset PATH is told apart from an empty one, so the destructor can unset it again.
    had_path_ = path != nullptr;
    saved_path_ = path ? path : "";
    std::string new_path = bin_dir_;
    if (mode == PathMode::PREPEND && had_path_) new_path += ":" + saved_path_;
    ::setenv("PATH", new_path.c_str(), 1);
}

FakeTools::~FakeTools() {
    if (had_path_) {
        ::setenv("PATH", saved_path_.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

void FakeTools::add(const std::string& name, const std::string& body) {
    write_script(bin_dir_ + "/" + name, "#!/bin/sh\n" + body + "\n");
}

void FakeTools::add_printing(const std::string& name, const std::string& out, int status) {
    std::string data = write_data(name + ".out", out);
    std::string calls = temp_.path() + "/calls/" + name;
    // cat has an absolute path because PATH may hold nothing but the fakes; printf is a shell
    // builtin.
    add(name, "printf '%s\\n' \"$*\" >> " + sh_single_quote(calls) + "\n" +
                  "/bin/cat " +
                  sh_single_quote(data) + "\nexit " + std::to_string(status));
}

void FakeTools::add_fake_mounts() {
    const std::string calls = temp_.path() + "/calls/";
    // The device and the directory are the last two words.
    add("mount", "printf '%s\\n' \"$*\" >> " + sh_single_quote(calls + "mount") +
                     "\nfor word; do dev=$dir; dir=$word; done\nprintf '%s' \"$dev\" > \"$dir/.fake-device\"");
    add("umount", "printf '%s\\n' \"$*\" >> " + sh_single_quote(calls + "umount") +
                      "\n/bin/rm -f \"$1/.fake-device\"");
}

void FakeTools::add_passthrough_sudo() { add("sudo", "exec \"$@\""); }

std::string FakeTools::write_data(const std::string& name, const std::string& content) {
    return temp_.write("data/" + name, content);
}

std::string FakeTools::calls_file(const std::string& name) const { return temp_.path() + "/calls/" + name; }

// A tool that was not called has no file, which reads as an empty string.
std::string FakeTools::calls_of(const std::string& name) const {
    std::ifstream in(temp_.path() + "/calls/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace grub_repair::testing
