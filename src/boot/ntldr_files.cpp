#include "boot/ntldr_files.h"

#include "base/payload_archive.h"
#include "base/wide_string.h"
#include "platform/files.h"

bool InstallNtldrFiles(const char16_t* root) {
  static const struct {
    const char16_t* name;
    const char* entry;
  } kFiles[] = {
      {u"NTDETECT.COM", "windows/ntldr/NTDETECT.COM"},
      {u"BOOTFONT.BIN", "windows/ntldr/BOOTFONT.BIN"},
      {u"NTLDR", "windows/ntldr/ntldr"},
  };
  for (const auto& f : kFiles) {
    WideString path;
    path.Format(u"%s\\%s", root, f.name);
    const uint32_t attributes = platform::GetPathAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (!PayloadArchive::Instance()->ExtractFile(f.entry, path)) return false;
    }
    platform::SetPathAttributes(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  return true;
}
