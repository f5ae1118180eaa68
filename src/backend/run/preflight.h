// The checks at the start of every repair, after the start checks and
// before anything is mounted read-write: the facts that concern the run's
// inputs are collected (read-only), then the shared boot checks decide. A
// blocking finding refuses the run with its reason and fix; a doubtful one
// asks the user.
#pragma once

#include "run/boot_checks.h"
#include "run/repair_run.h"

namespace grub_repair {

// Looks at what the inputs name: the disks of the root, /boot, ESP and
// GRUB disk, the ESP's contents in UEFI mode, and whether the root holds an
// installed system (through a read-only mount); when it does not, the
// systems on the other partitions of those disks as candidates. Nothing is
// examined when the root is no block device: the mount reports that.
PreflightFacts collect_preflight_facts(const RepairInputs& inputs);

enum class PreflightVerdict { Go, Refused, Declined };

// Shows the findings through the reporter: the first blocking one refuses
// (an error dialog titled "修复前检查未通过"), each notice is a warning line
// of the run (what the run leaves out), each doubtful one is a question
// ("修复前检查"), answered no ends the run.
PreflightVerdict run_preflight(const RepairInputs& inputs, const PreflightFacts& facts, RepairReporter& reporter);

}  // namespace grub_repair
