// The kept log of a repair: a new file named after the UTC time in the log
// directory, never an existing file or link, every line with its time and
// level, control characters escaped.
#include "run/run_log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace grub_repair {
namespace {

namespace fs = std::filesystem;

// Creates log files in temporary directories, writes to them and reads them back from disk to
// check names, contents, mode and the handling of names already taken. A failed create still
// returns an object, which tells of the failure through is_open() and error(), so the tests ask
// that first. The directory test changes the process environment and puts it back at its end.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RunLogFile, NameIsTheUtcTimeStamp) {
    EXPECT_EQ(run_log_file_name(0), "19700101T000000Z.log");
    // The value is 42301 seconds into its UTC day, which is 11:45:01; a conversion to another time
    // zone would show here.
    EXPECT_EQ(run_log_file_name(1797335101), "20261215T114501Z.log");
}

TEST(RunLogFile, DirectoryComesFromTheVariableOrIsVarLog) {
    const char* old = std::getenv(RUN_LOG_DIRECTORY_VARIABLE);
    // Copied because the pointer from getenv may no longer be valid after setenv or unsetenv;
    // later on old is only tested for null.
    const std::string kept = old ? old : "";
    ::unsetenv(RUN_LOG_DIRECTORY_VARIABLE);
    EXPECT_EQ(run_log_directory(), "/var/log/grub-repair");
    ::setenv(RUN_LOG_DIRECTORY_VARIABLE, "/tmp/somewhere", 1);
    EXPECT_EQ(run_log_directory(), "/tmp/somewhere");
    // A variable that was unset is unset again, not left as an empty string.
    if (old) {
        ::setenv(RUN_LOG_DIRECTORY_VARIABLE, kept.c_str(), 1);
    } else {
        ::unsetenv(RUN_LOG_DIRECTORY_VARIABLE);
    }
}

TEST(RunLogFile, WritesEveryLevelWithTimeAndPrefix) {
    testing::TempDir dir("run-log");
    // Nothing here makes this path, so create has to make the missing parent directories too.
    const std::string logs = dir.path() + "/var/log/grub-repair";
    auto file = RunLogFile::create(logs);
    ASSERT_TRUE(file->is_open()) << file->error();
    EXPECT_EQ(fs::path(file->path()).parent_path(), fs::path(logs));
    EXPECT_TRUE(std::regex_match(fs::path(file->path()).filename().string(), std::regex(R"(\d{8}T\d{6}Z\.log)")))
        << file->path();
    file->write_line("调试", LogLevel::DEBUG);
    // A line break in a message is kept, and the second line gets no time or level; the escape
    // character below becomes the four characters \x1b.
    file->write_line("两行\n第二行", LogLevel::WARNING);
    file->write_line("escape \x1b[31m", LogLevel::ERROR);
    file->write_text("摘要\n• 一行");
    const std::string path = file->path();
    // Closes the log before it is read back; the path was copied above because it can't be asked
    // for afterwards.
    file.reset();
    const std::string text = read_all(path);
    // regex_match must cover the whole file, and the line breaks in the raw string are part of the
    // pattern, so its lines can't be indented.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d\] \[DEBUG\] 调试
\[\d\d:\d\d:\d\d\] \[WARN\] 两行
第二行
\[\d\d:\d\d:\d\d\] \[ERROR\] escape \\x1b\[31m
摘要
• 一行
)")))
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(RunLogFile, SecondRunInTheSameSecondGetsItsOwnFileAndLinksAreNeverFollowed) {
    testing::TempDir dir("run-log");
    const std::string logs = dir.mkdir("logs");
    // Whatever stands under this second's name (here a link to a file
    // outside) is left alone: the run takes the next number.
    const std::string outside = dir.path() + "/outside";
    std::ofstream(outside) << "keep\n";
    const std::time_t now = std::time(nullptr);
    // The clock may move on before create runs, so the next second's names are taken as well. With
    // the plain name and -2 in use, the first run should get -3.
    for (std::time_t t : {now, now + 1}) {
        const std::string name = run_log_file_name(t);
        fs::create_symlink(outside, logs + "/" + name);
        fs::create_symlink(outside, logs + "/" + name.substr(0, name.size() - 4) + "-2.log");
    }
    auto first = RunLogFile::create(logs);
    auto second = RunLogFile::create(logs);
    ASSERT_TRUE(first->is_open()) << first->error();
    ASSERT_TRUE(second->is_open()) << second->error();
    EXPECT_NE(first->path(), second->path());
    EXPECT_TRUE(std::regex_search(first->path(), std::regex(R"(Z-[3-4]\.log$)"))) << first->path();
    first->write_line("a", LogLevel::INFO);
    EXPECT_EQ(read_all(outside), "keep\n");
    EXPECT_FALSE(fs::is_symlink(first->path()));
}

TEST(RunLogFile, DirectoryThatCannotBeMadeIsAnErrorNotAFailure) {
    testing::TempDir dir("run-log");
    // A regular file as the parent makes creation fail for root too, which removed permissions
    // would not.
    std::ofstream(dir.path() + "/file") << "x";
    auto file = RunLogFile::create(dir.path() + "/file/logs");
    EXPECT_FALSE(file->is_open());
    EXPECT_EQ(file->error().rfind("无法创建日志目录 " + dir.path() + "/file/logs: ", 0), 0u) << file->error();
    file->write_line("nowhere", LogLevel::INFO);  // no crash, nothing written
}

}  // namespace
}  // namespace grub_repair
