#pragma once
// The running Windows' version numbers and the WinPE test.
#include <cstdint>

struct NtVersionNumbers {
  uint32_t major;
  uint32_t minor;
  uint32_t build;  // as the system gives it: the four top bits carry build flags
};

// The record made on the first call; later calls return the same record.
const NtVersionNumbers& GetNtVersionNumbers();

// Windows 8 and later: major above 6, or 6 with minor 2 or more.
bool IsWindows8OrLater();
// Vista and later: major 6 or more.
bool IsVistaOrLater();

// True when HKLM "SYSTEM\CurrentControlSet\Control" "SystemStartOptions" contains "MININT" in any
// letter case. Asked afresh on every call.
bool IsRunningInWinPE();
