// Stand-ins for outside programs: a directory of small shell scripts put in
// front of PATH for the life of the object, PATH restored afterwards.
#pragma once

#include <string>

#include "temp_dir.h"

namespace grub_repair::testing {

class FakeTools {
public:
    enum class PathMode {
        PREPEND,  // the fakes first, then the real PATH
        ONLY,     // the fakes alone: every other program counts as missing
    };

    explicit FakeTools(PathMode mode = PathMode::PREPEND);
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Writes `name` as a /bin/sh script with `body` after the "#!/bin/sh" line.
    void add(const std::string& name, const std::string& body);
    // A tool that prints `out` on standard output and exits with `status`.
    void add_printing(const std::string& name, const std::string& out, int status = 0);
    // `sudo` that runs its arguments unchanged (sudo's secure_path would
    // otherwise hide every other fake).
    void add_passthrough_sudo();
    // A file below the tools directory that scripts can cat (absolute path).
    std::string write_data(const std::string& name, const std::string& content);

    const std::string& dir() const { return bin_dir_; }
    // Each call of the tool appends its arguments as one line to this file
    // when the tool was made with add_printing.
    std::string calls_of(const std::string& name) const;

private:
    TempDir temp_;
    std::string bin_dir_;
    std::string saved_path_;
    bool had_path_ = false;
};

// Quotes a text for a single-quoted shell word.
std::string sh_single_quote(const std::string& text);

}  // namespace grub_repair::testing
