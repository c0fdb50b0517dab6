#pragma once
// A drive letter for a volume that tools and file paths reach it by: its own, or one given for the
// while the object lives (a volume without a letter, such as the ESP or the first partition of a
// Windows system disk) and taken back when it goes.
#include "base/wide_string.h"

class Partition;

class VolumeLetter {
 public:
  // `partition` is the disk list's record of the volume (may be null); `volumeName` its volume name.
  VolumeLetter(Partition* partition, const char16_t* volumeName);
  ~VolumeLetter();
  VolumeLetter(const VolumeLetter&) = delete;
  VolumeLetter& operator=(const VolumeLetter&) = delete;

  // 0 when the volume could not be reached.
  char16_t letter() const { return letter_; }
  // "X:", or empty when the volume could not be reached.
  WideString drivePath() const;

 private:
  char16_t letter_ = 0;
  bool temporary_ = false;
};
