#pragma once

#include <string>

namespace grub_repair::testing {

// A fresh directory below /tmp, removed with everything in it (after
// unmounting nothing: tests unmount what they mount) at the end of its scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "grub-repair-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the directory, creating parents; returns its path.
    std::string write(const std::string& relative, const std::string& content, unsigned mode = 0644) const;
    std::string mkdir(const std::string& relative) const;

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes an executable shell script.
void write_script(const std::string& path, const std::string& body);

}  // namespace grub_repair::testing
