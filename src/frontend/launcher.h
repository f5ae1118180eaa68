// The window's start before any widget exists: the options that need no
// display, and the way to root rights. The window works on disks and the
// target's files, so it runs as root or not at all: started by another
// user (from the desktop menu), it runs itself again through pkexec and
// builds nothing in the unprivileged process.
#pragma once

namespace grub_repair {

struct StartOptions {
    bool version = false;           // --version
    bool help = false;              // -h, --help
    // --quit-after-start: build and show the window as usual, then print
    // its title on standard output and end with 0 once the event loop has
    // run. For checks of an installed system on Qt's offscreen platform;
    // not listed in --help.
    bool quit_after_start = false;
};

// Reads the options above; all other arguments are left to Qt.
StartOptions read_start_options(int argc, char** argv);

// The text of --help.
const char* start_help_text();

// Runs this program again as root through pkexec with the same arguments
// and returns the exit status for main to return: the root program's own
// status once pkexec has started it. When pkexec is missing (127) or the
// authorization was cancelled (126) or refused (127), says so on standard
// error and, when a display is there, in a dialog.
int relaunch_as_root(int argc, char** argv);

}  // namespace grub_repair
