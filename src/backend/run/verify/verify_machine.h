// The throw-away virtual machine that boots a disk: which firmware, how
// much memory, how the disk is attached, and QEMU's command line. Pure
// functions; run/verify/verify_run starts the machine.
//
// What the console watch can see, measured with QEMU 7.2, SeaBIOS 1.16 and
// OVMF 2022.11:
// - SeaBIOS writes nothing to the serial port by itself. Given the fw_cfg
//   file "etc/sercon-port" (the port as a little-endian number) it mirrors
//   its text screen there, including everything written through the video
//   BIOS: its own "Booting from Hard Disk…", "No bootable device." and
//   GRUB's text console ("GRUB loading.", "error: …", "grub rescue>").
// - The VGA text buffer at 0xB8000 can be read through the monitor (QMP
//   "pmemsave") while the screen is in text mode: under SeaBIOS it shows
//   the same lines, and also text written straight into video memory. It
//   is empty in graphics modes (GRUB's gfxterm, OVMF's GOP), so it is only
//   read in BIOS mode.
// - OVMF writes its console to the serial port: the BdsDxe lines naming the
//   boot option and device path, "Access Denied", its shell, and
//   everything a loader prints through the firmware console (GRUB's
//   "Welcome to GRUB!", menu and errors, the EFI stub's lines).
// - GRUB with gfxterm and a kernel without console=ttyS0 print nothing
//   readable on either. The CPU state from the monitor ("info registers")
//   still tells a running kernel: its code runs at addresses in the top
//   2 GiB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grub_repair {

// Ovmf32: 32-bit UEFI on the 64-bit machine (small laptops and tablets);
// a 64-bit kernel starts on it in mixed mode.
enum class VerifyFirmware { SeaBios, Ovmf, OvmfSecureBoot, Ovmf32 };
// "seabios", "ovmf", "ovmf-secureboot", "ovmf-ia32".
std::string_view verify_firmware_name(VerifyFirmware firmware);
// The firmware keeps its variables behind SMM: the machine needs SMM on and
// the variables flash marked secure.
bool firmware_needs_smm(VerifyFirmware firmware);

struct FirmwareFiles {
    std::string code;           // empty for SeaBIOS (QEMU's built-in default)
    std::string vars_template;  // copied for each run; empty for SeaBIOS
};

inline constexpr std::string_view OVMF_CODE_PATH = "/usr/share/OVMF/OVMF_CODE_4M.fd";
inline constexpr std::string_view OVMF_VARS_PATH = "/usr/share/OVMF/OVMF_VARS_4M.fd";
// Secure Boot enforced, Microsoft's keys enrolled; needs SMM in the machine.
inline constexpr std::string_view OVMF_SB_CODE_PATH = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";
inline constexpr std::string_view OVMF_SB_VARS_PATH = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
// Debian's 32-bit build (ovmf-ia32) exists only with Secure Boot support
// (SMM); its variables hold no keys, so nothing is enforced.
inline constexpr std::string_view OVMF32_CODE_PATH = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
inline constexpr std::string_view OVMF32_VARS_PATH = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
inline constexpr std::string_view SEABIOS_PATH = "/usr/share/seabios/bios-256k.bin";
inline constexpr std::string_view QEMU_PROGRAM = "qemu-system-x86_64";

FirmwareFiles firmware_files(VerifyFirmware firmware);

// What is missing to boot with a firmware: program or file paths, and the
// Debian packages that bring them. Both empty when nothing is missing.
struct MissingPieces {
    std::vector<std::string> paths;
    std::vector<std::string> packages;
    bool empty() const { return paths.empty(); }
};
MissingPieces missing_pieces(VerifyFirmware firmware, const std::function<bool(const std::string&)>& exists,
                             const std::function<bool(const std::string&)>& program_found);

// Guest memory in MiB from the live machine's MemAvailable (kB): a quarter
// of it, at least 512 and at most 2048; when even 512 would take more than
// half of what is free, half of it (no less than 256).
int guest_memory_mib(std::uint64_t mem_available_kib);

// How the disk reaches the guest. The installed system's initramfs may
// carry only the drivers of its own machine, so the disk keeps its kind:
// NVMe stays NVMe, USB stays USB, everything else is a SATA disk (AHCI,
// which every initramfs has), on port 1 of the q35 machine's controller.
enum class DiskBus { Sata, Nvme, Usb, Virtio };
// From lsblk's TRAN column: "nvme", "usb", "virtio", anything else SATA.
DiskBus disk_bus_for_transport(std::string_view transport);

// QEMU runs confined: its system-call filter on (no obsolete calls, no
// change of user, no new programs, no scheduler or resource changes), as
// an unprivileged user that cannot open the disks, the run's directory or
// anything else of the live system's root. The run opens every file QEMU
// needs itself and hands it over as a descriptor ("-add-fd", used as
// "/dev/fdset/N"); only the firmware code, readable by everyone, is named
// by path. QEMU's own "-runas" does not go with the filter: the filter is
// set before QEMU changes its user, and denies that change.
inline constexpr std::string_view QEMU_SANDBOX = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

struct MachinePlan {
    VerifyFirmware firmware = VerifyFirmware::SeaBios;
    std::string code;            // OVMF code (read-only); empty for SeaBIOS
    int vars_fd = -1;            // this run's own variables copy, read-write
    int vars_read_fd = -1;       // the same file opened read-only (see `qemu_arguments`)
    int disk_fd = -1;            // the disk, opened read-only
    int overlay_fd = -1;         // qcow2 overlay over it that takes every write, read-write
    DiskBus bus = DiskBus::Sata;
    int serial_fd = -1;          // where the console goes: the write end of a pipe
    int qmp_fd = -1;             // the monitor's listening socket
    int sercon_fd = -1;          // SeaBIOS: file holding the serial port number; -1: none
    int script_fd = -1;          // UEFI: FAT image with startup.nsh on SATA port 0; -1: none
    int script_read_fd = -1;     // the same image opened read-only
    int screen_fd = -1;          // file the monitor saves the text screen to; -1: none
    int memory_mib = 1024;
    bool kvm = false;
};

// The argument vector, program first. No network card, no display, no
// default devices; a guest reset ends QEMU (-no-reboot).
std::vector<std::string> qemu_arguments(const MachinePlan& plan);
// The plan's descriptors QEMU inherits.
std::vector<int> machine_fds(const MachinePlan& plan);
// The path under which QEMU opens one of its inherited descriptors by name
// (the monitor's "pmemsave" takes only a file name).
std::string inherited_fd_path(int fd);

// The two bytes SeaBIOS reads from "etc/sercon-port": 0x3F8 (COM1).
std::string sercon_port_bytes();

// The UEFI shell script that adds a boot entry for `loader` (ESP path,
// "EFI/debian/shimx64.efi") first in BootOrder of the variables copy and
// resets the machine; it looks for the loader on every file system the
// shell maps. It prints VERIFY_ENTRY_MARK or VERIFY_NO_LOADER_MARK
// followed by `token`, a word drawn afresh for each run: the disk's own code
// runs in the same machine and could print the bare marks, never the token.
std::string entry_script(std::string_view loader, std::string_view token);
// Whether a console line carries `mark` with this run's token.
bool has_entry_mark(std::string_view line, std::string_view mark, std::string_view token);
inline constexpr std::string_view VERIFY_ENTRY_MARK = "GRUB-REPAIR-VERIFY: entry added";
inline constexpr std::string_view VERIFY_NO_LOADER_MARK = "GRUB-REPAIR-VERIFY: loader not found";
inline constexpr std::string_view VERIFY_ENTRY_DESCRIPTION = "grub-repair verify";

}  // namespace grub_repair
