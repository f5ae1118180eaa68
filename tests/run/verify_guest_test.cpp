// The real verify machine (QEMU under software emulation): under SeaBIOS,
// hostile guests: a boot sector that floods the console with a kernel's first
// line, and one that writes its disk as fast as it can. Both are a few
// bytes of real-mode code on a loop device. Under OVMF, that its machines
// start at all. Needs root, losetup and QEMU with SeaBIOS (and OVMF for the
// last); skipped otherwise.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_runner.h"
#include "core/text_util.h"
#include "run/verify/machine_limits.h"
#include "run/verify/verify_run.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

using grub_repair::testing::TempDir;

std::string why_unavailable() {
    if (::geteuid() != 0) return "needs root for loop devices";
    for (const char* tool : {"losetup", "qemu-system-x86_64", "qemu-img"})
        if (!run_command({"sh", "-c", "command -v \"$0\"", tool}, "find", 10).success)
            return std::string(tool) + " is not installed";
    if (::access("/usr/share/seabios/bios-256k.bin", R_OK) != 0) return "SeaBIOS is not installed";
    return {};
}

// A disk image whose boot sector is `code` followed by `data`.
std::string boot_image(const TempDir& dir, const std::vector<unsigned char>& code, const std::string& data,
                       std::size_t mib) {
    std::string image(mib * 1024 * 1024, '\0');
    std::copy(code.begin(), code.end(), image.begin());
    std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(code.size()));
    image[510] = '\x55';
    image[511] = '\xaa';
    return dir.write("disk.img", image);
}

// The image attached read-only as a whole-disk loop device.
class ReadOnlyLoop {
public:
    explicit ReadOnlyLoop(const std::string& image) {
        CommandResult r = run_command({"losetup", "-f", "--show", "-r", image}, "attach", 30);
        if (r.success) device_ = trim(r.stdout_text);
    }
    ~ReadOnlyLoop() {
        if (!device_.empty()) run_command({"losetup", "-d", device_}, "detach", 30);
    }
    const std::string& device() const { return device_; }

private:
    std::string device_;
};

VerifyCalls bios_calls() {
    VerifyCalls calls;
    calls.live_is_uefi = [] { return false; };
    calls.esps_of_disk = [](const std::string&) { return std::vector<EspFacts>{}; };
    calls.transport = [](const std::string&) { return std::string(); };
    calls.kvm_usable = [] { return false; };
    return calls;
}

// A UEFI run told of one FAT ESP holding these loaders (the disk itself
// need not hold them).
VerifyCalls uefi_calls_with_loaders(const std::vector<std::pair<std::string, EfiImageKind>>& loaders) {
    std::vector<EfiImage> images;
    for (const auto& [path, kind] : loaders) {
        EfiImage image;
        image.path = path;
        image.kind = kind;
        images.push_back(image);
    }
    VerifyCalls calls = bios_calls();
    calls.live_is_uefi = [] { return true; };
    calls.esps_of_disk = [images](const std::string&) {
        EspFacts esp;
        esp.device = "/dev/stand-in-esp";
        esp.fstype = "vfat";
        esp.is_fat = true;
        esp.images = images;
        return std::vector<EspFacts>{esp};
    };
    return calls;
}

std::vector<std::string> run_directories() {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir("/tmp")) {
        while (dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name).rfind("grub_repair_verify_", 0) == 0) found.push_back(entry->d_name);
        ::closedir(dir);
    }
    return found;
}

bool verify_machine_running() {
    return run_command({"pgrep", "-f", "--", "-name grub-repair-verify"}, "pgrep", 10).success;
}

// xor ax,ax; mov ds,ax; cld; start: mov si,msg; mov dx,0x3f8;
// next: lodsb; test al,al; jz start; out dx,al; jmp next; msg:
const std::vector<unsigned char> FLOOD_CODE = {0x31, 0xC0, 0x8E, 0xD8, 0xFC, 0xBE, 0x13, 0x7C, 0xBA, 0xF8,
                                               0x03, 0xAC, 0x84, 0xC0, 0x74, 0xF5, 0xEE, 0xEB, 0xF8};

// A loader that prints a kernel's first line over and over, and never
// starts a kernel: the console says "kernel running", the CPU never does.
TEST(VerifyGuest, ConsoleFloodWithKernelLinesIsBoundedAndNoSuccess) {
    if (auto why = why_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string message =
        "Linux version 6.1.0-13-amd64 (fake) #1 SMP\r\n" + std::string(300, 'A') + "\r\n" + std::string(1, '\0');
    ReadOnlyLoop loop(boot_image(dir, FLOOD_CODE, message, 4));
    ASSERT_FALSE(loop.device().empty());
    const auto before = run_directories();
    VerifyInputs inputs;
    inputs.disk = loop.device();
    inputs.uefi = false;
    inputs.timeout_seconds = 25;
    const VerifyOutcome outcome = run_verify(inputs, bios_calls(), nullptr, nullptr);
    EXPECT_EQ(outcome.status, VerifyStatus::GoalNotReached) << outcome.message;
    EXPECT_TRUE(outcome.timed_out);
    ASSERT_TRUE(outcome.furthest.has_value());
    EXPECT_EQ(outcome.furthest->stage, BootStage::KernelRunning);  // what the console claimed
    EXPECT_NE(outcome.message.find("处理器从未执行内核代码"), std::string::npos) << outcome.message;
    // The flood arrived (and only its last part was kept).
    EXPECT_GT(outcome.console_bytes, 100u * 1024) << "the guest hardly printed";
    std::printf("console received: %llu bytes (kept at most %zu)\n",
                static_cast<unsigned long long>(outcome.console_bytes), CONSOLE_KEEP_BYTES);
    EXPECT_EQ(run_directories(), before);
    EXPECT_FALSE(verify_machine_running());
}

// xor ax,ax; mov ds,ax; loop: mov si,dap; mov ah,0x43; mov al,0; mov dl,0x80;
// int 0x13; add dword [dap+8],64; jmp loop; dap: 64 sectors from 0x1000:0,
// starting at sector 1.
const std::vector<unsigned char> WRITER_CODE = {0x31, 0xC0, 0x8E, 0xD8, 0xBE, 0x17, 0x7C, 0xB4, 0x43, 0xB0, 0x00, 0xB2,
                                                0x80, 0xCD, 0x13, 0x66, 0x83, 0x06, 0x1F, 0x7C, 0x40, 0xEB, 0xED};
const std::string WRITER_DAP = std::string("\x10\x00\x40\x00\x00\x00\x00\x10\x01\x00\x00\x00\x00\x00\x00\x00", 16);

TEST(VerifyGuest, GuestWritingPastTheOverlayLimitIsStopped) {
    if (auto why = why_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = boot_image(dir, WRITER_CODE, WRITER_DAP, 64);
    ReadOnlyLoop loop(image);
    ASSERT_FALSE(loop.device().empty());
    std::ifstream in(image, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VerifyInputs inputs;
    inputs.disk = loop.device();
    inputs.uefi = false;
    inputs.timeout_seconds = 50;
    inputs.overlay_limit_bytes = 8 * 1024 * 1024;
    const VerifyOutcome outcome = run_verify(inputs, bios_calls(), nullptr, nullptr);
    EXPECT_TRUE(outcome.overlay_full);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, VerifyStatus::GoalNotReached);
    EXPECT_EQ(outcome.message, "客户机写入超过 8 MiB（临时覆盖层的上限），已停止");
    EXPECT_NE(verify_outcome_text(outcome).find("客户机写入超过 8 MiB"), std::string::npos);
    std::ifstream again(image, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(before == after) << "the disk itself was written";
    EXPECT_FALSE(verify_machine_running());
}

// Under OVMF the variables copy and the entry pass's script disk reach QEMU
// as descriptors through -drive, which opens them read-only before it opens
// them read-write: both machines must start. The disk is empty and the ESP
// the run is told of names a GRUB the disk does not hold, so the entry pass
// runs its script, finds nothing, and the boot ends in the firmware.
TEST(VerifyGuest, UefiMachinesStartWithTheirVariablesAndScriptDisk) {
    if (auto why = why_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* file : {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"})
        if (::access(file, R_OK) != 0) GTEST_SKIP() << file << " is not installed (ovmf)";
    TempDir dir;
    ReadOnlyLoop loop(dir.write("disk.img", std::string(16 * 1024 * 1024, '\0')));
    ASSERT_FALSE(loop.device().empty());
    const auto before = run_directories();
    const VerifyCalls calls = uefi_calls_with_loaders({{"EFI/debian/grubx64.efi", EfiImageKind::Grub}});
    VerifyInputs inputs;
    inputs.disk = loop.device();
    inputs.uefi = true;
    inputs.timeout_seconds = 240;
    const VerifyOutcome outcome = run_verify(inputs, calls, nullptr, nullptr);
    EXPECT_EQ(outcome.firmware, VerifyFirmware::Ovmf);
    EXPECT_EQ(outcome.message.find("没能启动"), std::string::npos) << outcome.message;
    EXPECT_EQ(outcome.message.find("dup"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("找不到 EFI/debian/grubx64.efi"), std::string::npos)
        << "the entry pass ran its script: " << outcome.message;
    ASSERT_TRUE(outcome.furthest.has_value()) << outcome.message;
    EXPECT_EQ(outcome.furthest->stage, BootStage::NoLoader) << outcome.message;
    EXPECT_EQ(outcome.status, VerifyStatus::GoalNotReached) << outcome.message;
    EXPECT_EQ(run_directories(), before);
    EXPECT_FALSE(verify_machine_running());
}

// A disk whose ESP holds only 32-bit loaders is booted by the 32-bit
// firmware (SMM on, its own variables): the machine starts and, the disk
// being empty, ends in the firmware; Secure Boot is refused for it, as no
// 32-bit firmware has Microsoft's keys.
TEST(VerifyGuest, ThirtyTwoBitLoadersStartTheThirtyTwoBitFirmware) {
    if (auto why = why_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const std::string_view file : {OVMF32_CODE_PATH, OVMF32_VARS_PATH})
        if (::access(std::string(file).c_str(), R_OK) != 0) GTEST_SKIP() << file << " is not installed (ovmf-ia32)";
    TempDir dir;
    ReadOnlyLoop loop(dir.write("disk.img", std::string(16 * 1024 * 1024, '\0')));
    ASSERT_FALSE(loop.device().empty());
    const auto before = run_directories();
    VerifyCalls calls = uefi_calls_with_loaders(
        {{"EFI/BOOT/BOOTIA32.EFI", EfiImageKind::Grub}, {"EFI/debian/grubia32.efi", EfiImageKind::Grub}});
    VerifyInputs inputs;
    inputs.disk = loop.device();
    inputs.uefi = true;
    inputs.timeout_seconds = 120;
    const VerifyOutcome outcome = run_verify(inputs, calls, nullptr, nullptr);
    EXPECT_EQ(outcome.firmware, VerifyFirmware::Ovmf32);
    EXPECT_EQ(outcome.message.find("没能启动"), std::string::npos) << outcome.message;
    ASSERT_TRUE(outcome.furthest.has_value()) << "the 32-bit firmware printed nothing: " << outcome.message;
    EXPECT_EQ(outcome.furthest->stage, BootStage::NoLoader) << outcome.message;
    EXPECT_EQ(outcome.status, VerifyStatus::GoalNotReached) << outcome.message;
    EXPECT_EQ(run_directories(), before);
    EXPECT_FALSE(verify_machine_running());

    inputs.secure_boot = true;
    const VerifyOutcome refused = run_verify(inputs, calls, nullptr, nullptr);
    EXPECT_EQ(refused.status, VerifyStatus::Refused);
    EXPECT_NE(refused.message.find("32 位 UEFI 不能验证 Secure Boot"), std::string::npos) << refused.message;
    inputs.secure_boot = false;
    inputs.efi_bits = 64;
    calls.esps_of_disk = [](const std::string&) { return std::vector<EspFacts>{}; };
    inputs.timeout_seconds = 1;
    EXPECT_EQ(run_verify(inputs, calls, nullptr, nullptr).firmware, VerifyFirmware::Ovmf) << "--efi-bits 64 wins";
}

}  // namespace
}  // namespace grub_repair
