// A command runner that answers from a table instead of starting anything:
// code that runs its commands through a Target can be tested without root,
// chroot or the real tools. Every call is recorded; a call that no row
// answers fails (and is recorded), so a command the test did not foresee
// shows up in the calls instead of passing quietly.
//
//   ReplyTable replies({{"--removable", 1, "", "no NVRAM"}, {"grub-install", 0}});
//   Target target(dir.path(), {}, replies.runner());
//   ... code under test ...
//   EXPECT_EQ(replies.lines(), (std::vector<std::string>{...}));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/command_runner.h"

namespace grub_repair::testing {

struct Reply {
    std::string pattern;  // ECMAScript regex searched in the command line (words joined by blanks)
    int exit_status = 0;
    std::string stdout_text;
    std::string stderr_text;
};

struct ReplyCall {
    std::vector<std::string> words;
    std::string description;
    int timeout = -1;
    bool answered = false;  // a row matched
};

class ReplyTable {
public:
    explicit ReplyTable(std::vector<Reply> rows);
    // The runner to hand a Target; the first row whose pattern matches answers.
    // It stays usable while this table lives.
    CommandRunner runner() const;
    const std::vector<ReplyCall>& calls() const { return state_->calls; }
    // The command lines in the order they ran.
    std::vector<std::string> lines() const;

private:
    struct State {
        std::vector<Reply> rows;
        std::vector<ReplyCall> calls;
    };
    std::shared_ptr<State> state_;
};

}  // namespace grub_repair::testing
