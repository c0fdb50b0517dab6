#pragma once
// Which keys of a registry hive can be edited without the hive library freeing a cell that is not
// there. The library trusts the cell offsets it frees when a key's values are rewritten or a key is
// deleted: a damaged hive that points two owners at one cell, or a key at a cell that is no cell,
// makes it abort the whole process. The audit walks every key from the root over the hive's bytes
// and marks the keys whose own cells such an edit would free unsafely.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace formats {

// What of a key cannot be freed safely, as bits.
enum HiveCellFault : uint8_t {
  kHiveValueCells = 1,   // its value list, value records or value data: no value may be written or deleted
  kHiveSubkeyCells = 2,  // its subkey list records: no subkey may be added or deleted
  kHiveKeyCells = 4,     // the key record, its class name or its security record: the key may not be deleted
};

struct HiveCellAudit {
  // False when the hive's bins or cells cannot be walked at all: no edit is safe then.
  bool walked = false;
  // Faulty keys by the offset of their key record from the start of the file.
  std::unordered_map<uint64_t, uint8_t> faults;
  // The first fault found, for the log.
  std::string firstFault;
};

HiveCellAudit AuditHiveCells(const uint8_t* data, size_t size);

}  // namespace formats
