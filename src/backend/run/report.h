// The boot report: what the live system, the disks, the EFI system
// partitions, the firmware's boot entries and the installed systems look
// like, and what is wrong with them. Collecting it never writes to a disk:
// file systems are mounted read-only without log replay below fresh
// directories that are removed again, FAT partitions are read with mtools.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/boot_checks.h"

namespace grub_repair {

// The JSON document's schema version (docs/report-schema.md).
inline constexpr int REPORT_SCHEMA_VERSION = 1;

struct ReportOptions {
    // Whole-disk devices to look at; empty: every disk of the machine.
    std::vector<std::string> disks;
};

struct BootReport {
    BootFacts facts;
    std::vector<Finding> findings;
};

LiveFacts collect_live_facts();
BootReport collect_boot_report(const ReportOptions& options = {});
// For a stop that ends the program while a report is collected (any
// thread): takes down the read-only look under way (its mount and the
// device's read-only flag); the collection makes no new one.
void stop_boot_report();

nlohmann::ordered_json report_to_json(const BootReport& report);
std::string report_to_text(const BootReport& report);

// Replaces UUIDs, labels, serial numbers, host and user names by
// placeholders ("UUID-1", "LABEL-1", "SERIAL-1", "HOST-1", "USER-1", and
// "ID-1" for a /dev/disk/by-id name), wherever they appear in the
// document's texts, also in the escaped forms of LVM, udev and mountinfo. The same value always gets the same placeholder
// within one report, numbered in order of first appearance.
void anonymize_report(nlohmann::ordered_json& document);

// The text form of a (possibly anonymized) JSON document: what
// report_to_text prints, from the document alone.
std::string report_json_to_text(const nlohmann::ordered_json& document);

}  // namespace grub_repair
