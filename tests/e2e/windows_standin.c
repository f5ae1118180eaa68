// Stands in for Windows' boot manager in the dual-boot boot test: an EFI
// application that prints a fixed marker on the console (the serial console
// under OVMF) and powers the machine off, so that the test sees exactly
// which program the firmware or GRUB started.
#include <efi.h>
#include <efilib.h>

EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
    InitializeLib(image, system_table);
    Print(L"\r\nE2E-WINDOWS-STANDIN started\r\n");
    uefi_call_wrapper(RT->ResetSystem, 4, EfiResetShutdown, EFI_SUCCESS, 0, NULL);
    return EFI_SUCCESS;
}
