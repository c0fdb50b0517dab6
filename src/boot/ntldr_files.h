#pragma once
// The NT loader's files at a volume's root (boot.ini road and boot repair).

// Puts NTDETECT.COM, BOOTFONT.BIN and NTLDR (payload "windows/ntldr/") at `root` (a drive path or
// volume path without a trailing backslash) where they are missing, and makes each read-only,
// hidden and system. A file that cannot be extracted stops the rest; false then.
bool InstallNtldrFiles(const char16_t* root);
