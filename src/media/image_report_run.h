#pragma once
// State of one walk over an image: a scan (nothing written) or an extraction.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "media/image_report.h"
#include "media/iso_image_source.h"

struct ImageReport::Run {
  bool scan = true;
  IsoExtractFilter filter = nullptr;
  IsoConfig* filterConfig = nullptr;
  Progress* progress = nullptr;
  // The word that stops the walk: ErrorStatus for an extraction, a private word for a scan.
  std::atomic<uint32_t>* status = nullptr;
  std::string target;  // UTF-8, "" for a scan
  IsoImageSource source;
  std::vector<uint8_t> buffer;
  // Locations of the UDF folders entered so far: a folder met again closes a loop.
  std::set<uint64_t> udfFolders;

  bool Stopped() const { return status->load(std::memory_order_relaxed) != 0; }
};

// FAT reader callback over a whole FAT image held in a std::string (user).
uint32_t ReadSectorFromBytes(void* user, uint8_t* buffer, uint32_t size, uint64_t sector);

// Blocks read and written per call: large runs keep the reads and writes cheap.
inline constexpr uint32_t kIsoRunBlocks = 256;
