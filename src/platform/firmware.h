#pragma once
// The machine's firmware kind.

namespace platform {

// True on UEFI firmware (the kernel shows /sys/firmware/efi), false on BIOS.
bool IsUefiFirmware();
// Tests: 1 UEFI, 0 BIOS, -1 the real answer again.
void SetFirmwareOverride(int uefi);

}  // namespace platform
