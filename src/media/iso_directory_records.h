#pragma once
// ISO 9660 directory records read by the program itself, with their Rock Ridge data: libcdio keeps only
// the part of a Rock Ridge name held in the record and drops what stands in continuation areas, and
// it reports symbolic links as empty files.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A ZF entry: the file's data is compressed (zisofs), and this is how.
struct IsoZisofsEntry {
  uint8_t version = 0;     // 1: zlib blocks behind a 16-byte header
  char algorithm[2] = {};  // "pz" for zlib
  uint8_t headerQuads = 0;
  uint8_t blockLog2 = 0;
  uint32_t size = 0;  // the file's bytes once decoded
};

struct IsoDirRecord {
  std::string name;  // the Rock Ridge name when the record has one, else the name as recorded
  bool rockRidge = false;
  bool isDir = false;
  bool multiExtent = false;  // more records of the same file follow
  uint32_t lsn = 0;
  uint32_t size = 0;
  bool isLink = false;
  std::string linkTarget;  // "/" separated, as the link records it
  // A folder moved elsewhere to keep the tree shallow: this record (CL) stands for the folder whose
  // extent starts at childLink; the moved folder's own record (RE) is `relocated`.
  uint32_t childLink = 0;
  bool relocated = false;
  bool zisofs = false;
  IsoZisofsEntry zf;
};

// Reads one block (2048 bytes) of the image at lsn into block; false when it cannot be read.
using IsoBlockRead = std::function<bool(uint32_t lsn, std::string* block)>;

// The records of one directory's extent (the directory's own and its parent's records excluded).
// suspSkip is the number of bytes that start every system use area (the SP entry's count). A
// continuation area that cannot be read, or a chain of them too long, leaves the name or link as read
// so far; false only when the records themselves are malformed.
bool ParseIsoDirectory(const std::string& extent, uint32_t suspSkip, const IsoBlockRead& readBlock,
                       std::vector<IsoDirRecord>* out);

// Whether libiso9660 can read a directory's extent (the whole blocks it fills) within its buffer: every
// record within its block and the extent and holding its name and, with checkSystemUse, every
// system use entry within its record.
bool IsoDirectoryIsSound(const std::string& extent, uint32_t suspSkip, bool checkSystemUse);

// Whether the system use area of a directory's first record ("." of the root) starts with an SP entry.
bool IsoHasSusp(const std::string& rootExtent);

// The SP entry's byte count from the system use area of a directory's first record ("." of the
// root); 0 when there is none.
uint32_t IsoSuspSkip(const std::string& rootExtent);
