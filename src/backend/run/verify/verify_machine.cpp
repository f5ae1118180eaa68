/*
 * Turns a choice of firmware, disk kind and open descriptors into QEMU's command line, and writes
 * and recognises the marks of the boot entry script. It keeps no state and starts nothing; checks
 * for files and programs come in as callables. `qemu_arguments` and `machine_fds` read the same
 * plan and have to agree, since a descriptor named in the arguments but absent from the list would
 * not be kept for QEMU. `entry_script` and `has_entry_mark` share one format: mark, a space,
 * token.
 */
#include "run/verify/verify_machine.h"

#include <algorithm>

namespace grub_repair {
namespace {

// Two missing files of one package give two paths but name the package once, so the install hint
// has no repeats.
void add_missing(MissingPieces& missing, const std::string& path, const std::string& package) {
    missing.paths.push_back(path);
    if (std::find(missing.packages.begin(), missing.packages.end(), package) == missing.packages.end())
        missing.packages.push_back(package);
}

// The names used here, "disk" and "xhci.0", are defined in `qemu_arguments` and must match it.
// `boot_index` is set for BIOS; under UEFI the order is left to the variables store, where the
// temporary entry is put first.
std::string disk_device(DiskBus bus, bool boot_index) {
    const std::string index = boot_index ? ",bootindex=1" : "";
    switch (bus) {
        case DiskBus::Nvme: return "nvme,drive=disk,serial=grub-repair-verify" + index;
        case DiskBus::Usb: return "usb-storage,bus=xhci.0,drive=disk" + index;
        case DiskBus::Virtio: return "virtio-blk-pci,drive=disk" + index;
        case DiskBus::Sata: break;
    }
    return "ide-hd,bus=ide.1,drive=disk" + index;
}

}  // namespace

std::string_view verify_firmware_name(VerifyFirmware firmware) {
    switch (firmware) {
        case VerifyFirmware::SeaBios: return "seabios";
        case VerifyFirmware::Ovmf: return "ovmf";
        case VerifyFirmware::OvmfSecureBoot: return "ovmf-secureboot";
        case VerifyFirmware::Ovmf32: return "ovmf-ia32";
    }
    return "?";
}

bool firmware_needs_smm(VerifyFirmware firmware) {
    return firmware == VerifyFirmware::OvmfSecureBoot || firmware == VerifyFirmware::Ovmf32;
}

FirmwareFiles firmware_files(VerifyFirmware firmware) {
    switch (firmware) {
        case VerifyFirmware::SeaBios: return {};
        case VerifyFirmware::Ovmf: return {std::string(OVMF_CODE_PATH), std::string(OVMF_VARS_PATH)};
        case VerifyFirmware::OvmfSecureBoot: return {std::string(OVMF_SB_CODE_PATH), std::string(OVMF_SB_VARS_PATH)};
        case VerifyFirmware::Ovmf32: return {std::string(OVMF32_CODE_PATH), std::string(OVMF32_VARS_PATH)};
    }
    return {};
}

MissingPieces missing_pieces(VerifyFirmware firmware, const std::function<bool(const std::string&)>& exists,
                             const std::function<bool(const std::string&)>& program_found) {
    MissingPieces missing;
    // Nothing stops at the first gap: the caller gets the full list and can show it in one
    // message.
    if (!program_found(std::string(QEMU_PROGRAM))) add_missing(missing, std::string(QEMU_PROGRAM), "qemu-system-x86");
    if (!program_found("qemu-img")) add_missing(missing, "qemu-img", "qemu-utils");
    if (firmware == VerifyFirmware::SeaBios) {
        if (!exists(std::string(SEABIOS_PATH))) add_missing(missing, std::string(SEABIOS_PATH), "seabios");
        return missing;
    }
    const FirmwareFiles files = firmware_files(firmware);
    const std::string package = firmware == VerifyFirmware::Ovmf32 ? "ovmf-ia32" : "ovmf";
    for (const std::string& path : {files.code, files.vars_template})
        if (!exists(path)) add_missing(missing, path, package);
    // The temporary boot entry is written by the plain build's shell.
    if (firmware == VerifyFirmware::OvmfSecureBoot && !exists(std::string(OVMF_CODE_PATH)))
        add_missing(missing, std::string(OVMF_CODE_PATH), "ovmf");
    // The ESP is read, and the entry script written, with mtools.
    if (!program_found("mcopy")) add_missing(missing, "mcopy", "mtools");
    return missing;
}

// Examples in MiB: 8192 available gives 2048, 6000 gives 1500, 1500 gives 512 (a quarter is 375),
// 800 gives 400, and 400 gives 256 (half is 200). The division comes first and the clamp after, so
// the result fits an int for any input.
int guest_memory_mib(std::uint64_t mem_available_kib) {
    const std::uint64_t available_mib = mem_available_kib / 1024;
    if (available_mib < 1024) return static_cast<int>(std::max<std::uint64_t>(256, available_mib / 2));
    return static_cast<int>(std::clamp<std::uint64_t>(available_mib / 4, 512, 2048));
}

// The match is exact. An empty transport, which the caller passes when lsblk fails, ends up as
// SATA too.
DiskBus disk_bus_for_transport(std::string_view transport) {
    if (transport == "nvme") return DiskBus::Nvme;
    if (transport == "usb") return DiskBus::Usb;
    if (transport == "virtio") return DiskBus::Virtio;
    return DiskBus::Sata;
}

namespace {

// The descriptor sets of -add-fd, one per descriptor.
constexpr int DISK_SET = 1, OVERLAY_SET = 2, VARS_SET = 3, SERIAL_SET = 4, SCRIPT_SET = 5;

std::string fdset(int set) { return "/dev/fdset/" + std::to_string(set); }

// A descriptor below 0 adds nothing. Two calls with the same set number put both descriptors into
// that set, from which QEMU picks the one with the fitting access mode.
void add_fd(std::vector<std::string>& args, int fd, int set) {
    if (fd < 0) return;
    args.insert(args.end(), {"-add-fd", "fd=" + std::to_string(fd) + ",set=" + std::to_string(set)});
}

}  // namespace

std::vector<std::string> qemu_arguments(const MachinePlan& plan) {
    const bool uefi = plan.firmware != VerifyFirmware::SeaBios;
    const bool secure = firmware_needs_smm(plan.firmware);
    std::vector<std::string> args = {
        std::string(QEMU_PROGRAM), "-name", "grub-repair-verify", "-nodefaults", "-no-user-config",
        "-sandbox", std::string(QEMU_SANDBOX),
        "-machine", secure ? "q35,smm=on" : "q35", "-m", std::to_string(plan.memory_mib), "-smp", "1",
        "-display", "none", "-vga", "std", "-nic", "none", "-no-reboot"};
    add_fd(args, plan.serial_fd, SERIAL_SET);
    // append=on: a pipe cannot be truncated, which a plain file chardev does.
    args.insert(args.end(), {"-chardev", "file,id=serial,path=" + fdset(SERIAL_SET) + ",append=on",
                             "-serial", "chardev:serial",
                             "-chardev", "socket,id=qmp,fd=" + std::to_string(plan.qmp_fd) + ",server=on,wait=off",
                             "-mon", "chardev=qmp,mode=control"});
    // "-cpu host" passes the real processor through and needs KVM; software emulation keeps QEMU's
    // default model.
    if (plan.kvm) {
        args.insert(args.end(), {"-accel", "kvm", "-cpu", "host"});
    } else {
        args.insert(args.end(), {"-accel", "tcg"});
    }
    if (uefi) {
        // A -drive opens its file read-only first and read-write once the
        // device takes it; QEMU hands out only a descriptor of the mode it
        // asks for, so the set holds the file in both.
        add_fd(args, plan.vars_fd, VARS_SET);
        add_fd(args, plan.vars_read_fd, VARS_SET);
        // Goes together with smm=on above: with this property the flash takes writes from SMM code
        // alone.
        if (secure) args.insert(args.end(), {"-global", "driver=cfi.pflash01,property=secure,value=on"});
        // The unit numbers fix the layout: 0 is the firmware code, 1 the variables.
        args.insert(args.end(), {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + plan.code,
                                 "-drive", "if=pflash,format=raw,unit=1,file=" + fdset(VARS_SET)});
    } else if (plan.sercon_fd >= 0) {
        // fw_cfg reads a file by name only: QEMU's own view of the descriptor.
        args.insert(args.end(), {"-fw_cfg", "name=etc/sercon-port,file=" + inherited_fd_path(plan.sercon_fd)});
    }
    // QEMU creates devices in the order given, so the controller has to stand before the
    // usb-storage device that names its bus.
    if (plan.bus == DiskBus::Usb) args.insert(args.end(), {"-device", "qemu-xhci,id=xhci"});
    // The overlay takes every write; its backing disk is opened read-only.
    add_fd(args, plan.disk_fd, DISK_SET);
    add_fd(args, plan.overlay_fd, OVERLAY_SET);
    // Each node refers to one named before it: disk-base-file, disk-base, disk-overlay-file, then
    // "disk", which the guest's device uses. Flushes are not passed on, as the overlay is thrown
    // away after the run and need not survive a crash.
    args.insert(args.end(),
                {"-blockdev", "driver=host_device,node-name=disk-base-file,filename=" + fdset(DISK_SET) + ",read-only=on",
                 "-blockdev", "driver=raw,node-name=disk-base,file=disk-base-file,read-only=on",
                 "-blockdev", "driver=file,node-name=disk-overlay-file,filename=" + fdset(OVERLAY_SET) +
                     ",cache.direct=off,cache.no-flush=on",
                 "-blockdev", "driver=qcow2,node-name=disk,file=disk-overlay-file,backing=disk-base,cache.no-flush=on",
                 "-device", disk_device(plan.bus, !uefi)});
    // The script disk takes ide.0; the SATA form of the examined disk sits on ide.1, so the two do
    // not collide.
    if (plan.script_fd >= 0) {
        add_fd(args, plan.script_fd, SCRIPT_SET);
        add_fd(args, plan.script_read_fd, SCRIPT_SET);
        args.insert(args.end(), {"-drive", "file=" + fdset(SCRIPT_SET) + ",format=raw,if=none,id=script",
                                 "-device", "ide-hd,bus=ide.0,drive=script"});
    }
    return args;
}

// Includes descriptors without an -add-fd set: `sercon_fd` and `screen_fd` are opened by path
// through `inherited_fd_path`. A new descriptor in the plan has to be added here as well.
std::vector<int> machine_fds(const MachinePlan& plan) {
    std::vector<int> fds;
    for (int fd : {plan.vars_fd, plan.vars_read_fd, plan.disk_fd, plan.overlay_fd, plan.serial_fd, plan.qmp_fd,
                   plan.sercon_fd, plan.script_fd, plan.script_read_fd, plan.screen_fd})
        if (fd >= 0) fds.push_back(fd);
    return fds;
}

// "self" is whichever process opens the path, so the descriptor must have the same number in QEMU
// as here.
std::string inherited_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Low byte first: 0xF8 + 0x03 * 256 = 1016 = 0x3F8.
std::string sercon_port_bytes() { return std::string("\xf8\x03", 2); }

// The loader becomes an absolute shell path: "EFI/debian/shimx64.efi" turns into
// "\EFI\debian\shimx64.efi", put behind "fs0:" and so on. The lines end in CR LF.
std::string entry_script(std::string_view loader, std::string_view token) {
    std::string path(loader);
    std::replace(path.begin(), path.end(), '/', '\\');
    if (path.empty() || path.front() != '\\') path.insert(path.begin(), '\\');
    std::string script;
    script += "@echo -off\r\n";
    script += "for %i in fs0 fs1 fs2 fs3 fs4 fs5 fs6 fs7 fs8 fs9\r\n";
    script += "  if exist %i:" + path + " then\r\n";
    // Position 0 puts the entry ahead of those already in the boot order.
    script += "    bcfg boot add 0 %i:" + path + " \"" + std::string(VERIFY_ENTRY_DESCRIPTION) + "\"\r\n";
    script += "    echo \"" + std::string(VERIFY_ENTRY_MARK) + " " + std::string(token) + "\"\r\n";
    // Leaves the loop at the first file system that has the loader; the lines after "endfor" are
    // reached when none had it. With -no-reboot this reset also ends QEMU, which the run waits
    // for.
    script += "    reset\r\n";
    script += "  endif\r\n";
    script += "endfor\r\n";
    script += "echo \"" + std::string(VERIFY_NO_LOADER_MARK) + " " + std::string(token) + "\"\r\n";
    script += "reset\r\n";
    return script;
}

bool has_entry_mark(std::string_view line, std::string_view mark, std::string_view token) {
    // With an empty token the search text would be the bare mark and a space, which other code in
    // the guest could print.
    if (token.empty()) return false;
    const std::string marked = std::string(mark) + " " + std::string(token);
    const size_t at = line.find(marked);
    if (at == std::string_view::npos) return false;
    // The whole token: not the start of a longer word.
    const size_t end = at + marked.size();
    // The end of the line is tested first, which keeps `line[end]` in range. For token "ab12", a
    // line ending in `ab12"` counts and one with "ab123" does not.
    return end == line.size() || line[end] == ' ' || line[end] == '\r' || line[end] == '\n' || line[end] == '"';
}

}  // namespace grub_repair
