#pragma once
// A system image file found by the search or chosen by the user: its kind and its path.
#include "base/wide_string.h"

// DiskImageFile::GetType, and the header test's answer.
enum DiskImageKind : int {
  IMAGE_KIND_NONE = 0,
  IMAGE_KIND_GHOST = 1,
  IMAGE_KIND_WIM = 2,  // WIM, ESD and split WIM (SWM)
};

class DiskImageFile {
 public:
  virtual int GetType() const = 0;
  virtual WideString GetPath() const { return path_; }
  virtual void Release() { delete this; }
  virtual ~DiskImageFile() = default;

 protected:
  explicit DiskImageFile(const char16_t* path) : path_(path) {}  // null counts as empty

 private:
  WideString path_;
};

class GhostImageFile : public DiskImageFile {
 public:
  explicit GhostImageFile(const char16_t* path) : DiskImageFile(path) {}
  int GetType() const override { return IMAGE_KIND_GHOST; }
};

class MicrosoftImageFile : public DiskImageFile {
 public:
  explicit MicrosoftImageFile(const char16_t* path) : DiskImageFile(path) {}
  int GetType() const override { return IMAGE_KIND_WIM; }
};

// The header test: the first 32 bytes of the file; 0xEFFE as the first little-endian word is a Ghost
// image, "MSWIM" and a zero byte a WIM. IMAGE_KIND_NONE for anything else, a shorter file or one
// that cannot be read.
int TestImageHeader(const char16_t* path);

// A new image object of the kind the header shows; null when the file is no image.
DiskImageFile* OpenDiskImageFile(const char16_t* path);
