/*
 * Answers commands from a list of regex rows and keeps a record of them. The runner and the table
 * share one State, so calls made through any copy of the runner show up in calls() and lines().
 */
#include "reply_table.h"

#include <regex>

#include "core/text_util.h"

namespace grub_repair::testing {

ReplyTable::ReplyTable(std::vector<Reply> rows) : state_(std::make_shared<State>()) {
    state_->rows = std::move(rows);
}

CommandRunner ReplyTable::runner() const {
    return [state = state_](const std::vector<std::string>& words, const std::string& description, int timeout,
                            const RunOptions&) {
        const std::string line = join(words, " ");
        // Recorded before the lookup, so an unanswered call is kept too, with answered still
        // false.
        state->calls.push_back({words, description, timeout, false});
        // The first match wins and may lie anywhere in the line, so narrow patterns belong before
        // broad ones.
        for (const Reply& row : state->rows) {
            if (!std::regex_search(line, std::regex(row.pattern))) continue;
            state->calls.back().answered = true;
            return CommandResult{row.exit_status == 0, row.stdout_text, row.stderr_text, row.exit_status};
        }
        return CommandResult{false, "", "no reply for: " + line, std::nullopt};
    };
}

std::vector<std::string> ReplyTable::lines() const {
    std::vector<std::string> out;
    for (const ReplyCall& call : state_->calls) out.push_back(join(call.words, " "));
    return out;
}

}  // namespace grub_repair::testing
