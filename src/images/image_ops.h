#pragma once
// An image engine: applies a system image onto a partition or captures a partition into one.
class DiskImageFile;
class Progress;
struct BackupParams;
struct RestoreParams;

class ImageOps {
 public:
  // Writes the image onto RestoreParams::targetPartition.
  virtual bool Apply(DiskImageFile* image, RestoreParams* request, Progress* progress) = 0;
  // Writes BackupParams::sourcePartition into BackupParams::imagePath.
  virtual bool Capture(BackupParams* request, Progress* progress) = 0;
  virtual ~ImageOps() = default;
};

// Stage texts of the image jobs (language-file ids).
inline constexpr unsigned kTextRestoringPartition = 200;
inline constexpr unsigned kTextBackingUpPartition = 201;
inline constexpr unsigned kTextInstallingSystem = 202;
inline constexpr unsigned kTextLoadingImage = 204;
inline constexpr unsigned kTextBackingUpDesktop = 121;
inline constexpr unsigned kTextBackingUpDocuments = 122;
inline constexpr unsigned kTextBackingUpFavorites = 123;
