// The process groups of this program's running commands outlive it when it
// is killed outright (SIGKILL, a crash, the window closed by force): each
// command runs in a group of its own so that a time-out reaches all it
// starts, and no signal reaches a group whose starter is gone. A command
// left running would go on writing to the target after the user was told
// the run had ended, and keep its mounts busy.
//
// A small watcher process, forked once, holds one end of a socket whose
// other end only this program holds. The program tells it each group it
// starts and ends; when the socket closes without a clean goodbye (this
// program has died), the watcher kills every group still on its list.
#pragma once

#include <sys/types.h>

namespace grub_repair {

// Starts the watcher when none runs yet. Call before starting a group, so
// that no group is ever running unwatched. False when it cannot be started
// (the commands then run as before, unwatched).
bool watch_command_groups();

// The group (its leader's process id) has started / has ended.
void command_group_started(pid_t group);
void command_group_ended(pid_t group);

// The watcher's process id, or -1 when none runs (for tests).
pid_t command_group_watcher();

}  // namespace grub_repair
