#pragma once
// What the boot code written to a drive depends on in the image. The caller fills it from the image's
// report, so the disk library needs no image scanner.
struct BootImageFacts {
  bool hasBootmgr = false;  // BOOTMGR (bootmgr.efi starts from no BIOS boot code)
  bool isWinPE = false;
  bool usesMinint = false;
  bool hasGrub2 = false;
  bool hasGrldr = false;

  bool HasWindows() const { return hasBootmgr || usesMinint || isWinPE; }
};
