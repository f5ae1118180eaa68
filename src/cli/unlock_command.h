// `grub-repair-cli unlock DEV`, and the unlocking that `repair --unlock`
// does before its run: the passphrase from the terminal without echo, or
// one line a container from standard input (--passphrase-stdin).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "storage/luks_unlock.h"

namespace grub_repair::cli {

// Tries for one container when the passphrase is typed at the terminal.
inline constexpr int PASSPHRASE_TRIES = 3;

// Unlocks `devices` in order into `unlocked`. A container that cannot be
// unlocked ends it: what this call opened is closed again, and the exit
// status is returned (EXIT_OK when all are open). `results` gets one
// result a device that worked.
int unlock_devices(UnlockedContainers& unlocked, const std::vector<std::string>& devices, bool from_stdin,
                   std::vector<UnlockResult>& results);

// Puts the terminal's echo back when a stop ends the program while the
// passphrase is being typed. Safe in a signal handler.
void restore_terminal_echo();

void add_unlock_command(CLI::App& app, int& exit_code);

}  // namespace grub_repair::cli
