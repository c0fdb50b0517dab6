/*
 * Fills a VolumeProbe by running libblkid's superblock probe on a device node and reading its
 * type, version, label and UUID. The type is renamed to the name Windows volume information uses,
 * and a FAT label is recoded from the ANSI code page to UTF-8.
 */
#include "platform/volume_probe.h"

#include <blkid.h>

#include "platform/text_encoding.h"

namespace platform {

namespace {
// File-system names as the Windows volume information reports them.
std::string SystemName(const std::string& type, const std::string& version) {
  // Only a VERSION of exactly "FAT32" gives FAT32; any other version, or none at all, reports
  // plain FAT.
  if (type == "vfat") return version == "FAT32" ? "FAT32" : "FAT";
  if (type == "ntfs") return "NTFS";
  if (type == "exfat") return "exFAT";
  if (type == "udf") return "UDF";
  if (type == "refs") return "ReFS";
  return type;
}
}  // namespace

bool ProbeVolume(const std::string& devicePath, VolumeProbe* out) {
  *out = VolumeProbe{};
  blkid_probe pr = blkid_new_probe_from_filename(devicePath.c_str());
  if (!pr) return false;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr,
                                    BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  bool ok = false;
  // Any non-zero result (nothing found, more than one candidate, or an error) leaves ok false and
  // every field empty.
  if (blkid_do_safeprobe(pr) == 0) {
    const char* type = nullptr;
    const char* value = nullptr;
    std::string version;
    if (blkid_probe_lookup_value(pr, "VERSION", &value, nullptr) == 0) version = value;
    // Only the type decides success; the label and UUID are optional extras.
    if (blkid_probe_lookup_value(pr, "TYPE", &type, nullptr) == 0) {
      out->fileSystem = SystemName(type, version);
      ok = true;
    }
    if (blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0) out->label = value;
    // FAT keeps its label in the ANSI code page; the other file systems' labels come as UTF-8.
    std::u16string wide;
    // If the ANSI conversion fails, the label stays exactly as it was read.
    if (type && std::string(type) == "vfat" &&
        MultiByteToUtf16(kCodePageAnsi, out->label.data(), out->label.size(), &wide))
      Utf16ToMultiByte(kCodePageUtf8, wide.data(), wide.size(), &out->label);
    if (blkid_probe_lookup_value(pr, "UUID", &value, nullptr) == 0) out->uuid = value;
  }
  blkid_free_probe(pr);
  return ok;
}

}  // namespace platform
