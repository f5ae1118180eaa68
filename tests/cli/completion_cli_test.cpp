// The shell completion the package installs for grub-repair-cli: bash run
// on the completion file completes subcommands, options and stage names,
// and every option the program's own help lists is offered (so an option
// added later without its completion fails here), in bash and in zsh.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "loop_image.h"

namespace {

using grub_repair::testing::run_cli;
using grub_repair::testing::run_quiet;

const std::string BASH_FILE = TEST_DATA_DIR "/../../data/grub-repair-cli.bash-completion";
const std::string ZSH_FILE = TEST_DATA_DIR "/../../data/_grub-repair-cli";

std::set<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> words;
    for (std::string w; in >> w;) words.insert(w);
    return words;
}

// What bash's completion offers for the command line `line` (the last word
// is the one being completed; a trailing blank: an empty word).
std::set<std::string> bash_offers(const std::string& line) {
    const std::string script =
        ". \"$1\"; read -ra COMP_WORDS <<< \"$2\"; [ \"${2: -1}\" = ' ' ] && COMP_WORDS+=(''); "
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _grub_repair_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::string out;
    EXPECT_EQ(run_quiet({"bash", "-c", script, "_", BASH_FILE, line}, &out), 0) << out;
    return words_of(out);
}

// Each subcommand's long options, from --help-all.
std::map<std::string, std::set<std::string>> options_in_help() {
    const auto r = run_cli({"--help-all"});
    EXPECT_EQ(r.status, 0);
    std::map<std::string, std::set<std::string>> options;
    std::string sub;
    std::istringstream in(r.out);
    const std::regex heading("^子命令 (\\S+):");
    const std::regex option("^  (?:-\\w,)?(--[a-z][a-z-]*)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, heading)) {
            sub = m[1];
            options[sub];
        } else if (!sub.empty() && std::regex_search(line, m, option) && m[1] != "--help") {
            options[sub].insert(m[1]);
        }
    }
    return options;
}

TEST(ShellCompletion, BashCompletesSubcommandsOptionsAndValues) {
    struct Case {
        std::string line;
        std::set<std::string> offered;
    };
    const Case cases[] = {
        {"grub-repair-cli re", {"repair", "report"}},
        {"grub-repair-cli -v un", {"unlock", "undo"}},
        {"grub-repair-cli repair --dr", {"--dry-run"}},
        {"grub-repair-cli repair --root /dev/sda2 --no-f", {"--no-fallback", "--no-firmware-entry"}},
        {"grub-repair-cli info --j", {"--json"}},
        {"grub-repair-cli verify --until kernel_", {"kernel_loaded", "kernel_running"}},
        {"grub-repair-cli repair --subvol ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(bash_offers(c.line), c.offered) << c.line;
}

TEST(ShellCompletion, DeviceOptionsOfferBlockDevices) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    grub_repair::testing::LoopImage image(8, grub_repair::testing::PartitionTable::mbr,
                                          {{0, grub_repair::testing::MBR_LINUX}});
    const std::set<std::string> offered = bash_offers("grub-repair-cli repair --disk " + image.device());
    EXPECT_TRUE(offered.count(image.device()) && offered.count(image.partition(1))) << image.device();
}

TEST(ShellCompletion, EveryOptionOfTheHelpIsOffered) {
    const auto help = options_in_help();
    ASSERT_GE(help.size(), 9u) << "every subcommand has its section";
    std::string zsh;
    ASSERT_EQ(run_quiet({"cat", ZSH_FILE}, &zsh), 0);
    for (const auto& [sub, options] : help) {
        SCOPED_TRACE(sub);
        EXPECT_TRUE(bash_offers("grub-repair-cli ").count(sub)) << "bash: the subcommand";
        const std::set<std::string> bash = bash_offers("grub-repair-cli " + sub + " --");
        // zsh: the subcommand's line of the options table.
        const size_t at = zsh.find("\n  " + sub + " '");
        ASSERT_NE(at, std::string::npos) << "zsh: no options line";
        const size_t from = at + std::string("\n  ").size() + sub.size() + std::string(" '").size();
        const std::set<std::string> zsh_options = words_of(zsh.substr(from, zsh.find('\'', from) - from));
        for (const auto& option : options) {
            EXPECT_TRUE(bash.count(option)) << "bash does not offer " << option;
            EXPECT_TRUE(zsh_options.count(option)) << "zsh does not offer " << option;
        }
    }
}

}  // namespace
