// libFuzzer target: any bytes as a kernel32.dll on a user's disk, read by the PE version reader as
// the boot repair reads it (product version with the boot repair's buffer and with a short one, the
// raw version resource) and mapped to a Windows generation.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "boot/pe_version.h"
#include "support/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzzsupport::ScratchPath("pe-fuzz") + ".dll";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return 0;
  const std::u16string wide(path.begin(), path.end());
  int kind = -1;
  WindowsVersionOf(GetPeFileVersion(wide.c_str(), &kind, kVersionBufferSize));
  GetPeFileVersion(wide.c_str(), nullptr, 60);
  std::vector<uint8_t> resource;
  ReadPeVersionResource(wide.c_str(), kVersionBufferSize, &resource);
  ::unlink(path.c_str());
  return 0;
}
