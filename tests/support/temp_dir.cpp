/*
 * Gives tests a scratch directory tied to an object's lifetime, and helpers that read or write
 * whole files.
 */
#include "temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace grub_repair::testing {

TempDir::TempDir(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    char* made = ::mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content, unsigned mode) const {
    // An argument starting with a slash would replace path_ in this join.
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    {
        // The inner scope closes and flushes the stream before chmod sets the mode, which the
        // umask does not reduce.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(p.c_str(), mode);
    return p.string();
}

std::string TempDir::mkdir(const std::string& relative) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p);
    return p.string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::trunc);
        out << body;
    }
    ::chmod(path.c_str(), 0755);
}

}  // namespace grub_repair::testing
