// What the fault sweep and the kill sweep have in common: a repair of a
// Debian-like chroot fixture on a loop-device image, run through stand-ins
// put first on PATH under the name of every program a clean run started.
// Each stand-in records its command line, normalized, and runs the real
// program (for sudo: its arguments, as root already), unless its line and
// occurrence are the chosen one: then it marks that it was reached and does
// what the sweep asked for instead (fails, hangs, blocks until killed).
//
//   SweepStandIns stand_ins("kill-sweep-bin", "sleep 86400 &\nwait\nexit 1\n");
//   stand_ins.wrap("mount");
//   stand_ins.choose("sudo mount /dev/loop3p1 {mp}", 1);
//   CliOptions o;  o.env = stand_ins.env();   ... stand_ins.reached() ...
#pragma once

#include <string>
#include <vector>

#include "chroot_fixture.h"
#include "temp_dir.h"

namespace grub_repair::testing {

// Empty when a sweep can run here (loop images and the chroot fixture),
// else why not: pass it to GTEST_SKIP().
std::string sweep_unavailable_reason();

// The target both sweeps repair: Debian, laid out to be repairable, with
// an /etc/resolv.conf of its own.
void lay_out_sweep_target(ChrootFixture& target);

// A command line as the sweeps name it: the run's mount point as "{mp}"
// and the tool's temporary directories below /tmp as "{tmp}".
std::string normalized_command(const std::string& line);

class SweepStandIns {
public:
    // `on_chosen`: shell lines the chosen call's stand-in runs (its name in
    // $name, the stand-ins' directory in $dir); they end it with `exit`.
    SweepStandIns(const std::string& prefix, const std::string& on_chosen);

    // A stand-in under the program's name (once).
    void wrap(const std::string& program);
    // Forgets the calls so far; the nth occurrence (1-based) of the
    // normalized line is the chosen one, none when the line is empty.
    void choose(const std::string& line, int occurrence);
    bool reached() const;
    // The normalized command lines in the order they were started.
    std::vector<std::string> calls() const;
    // "NAME=value" words for CliOptions::env: PATH with the stand-ins first
    // (or not, when not `wrapped`) and the token of processes_with().
    std::vector<std::string> env(bool wrapped = true) const;
    std::string token() const;
    const std::string& dir() const { return dir_.path(); }
    // A file of the stand-ins' state, for what `on_chosen` reads.
    std::string state(const std::string& name) const { return dir_.path() + "/state/" + name; }

private:
    TempDir dir_;
};

// The processes that carry `token` in their environment: "<pid> <command line>".
std::vector<std::string> processes_with(const std::string& token);

// The last line of a text (without its line feed).
std::string last_line(const std::string& text);
// The closing text's own last line: standard output without the kept log's
// name and the backup note that follow the dialog's text.
std::string closing_last_line(std::string out);
// The last `lines` lines of a text.
std::string tail(const std::string& text, int lines);

}  // namespace grub_repair::testing
