#pragma once
// Reading a ZIP archive that the caller holds in memory (the skin, the update archives, the x64
// build carried by the x86 build). The object is the handle slot: closed until Open succeeds.
// Each object keeps its own reader state, so several archives (and the payload) can be open at
// the same time.
#include <cstddef>
#include <cstdint>
#include <memory>

class ZipMemoryReader;

class MemoryZip {
 public:
  MemoryZip();
  ~MemoryZip();
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  // Opens the block as a ZIP archive (closing what was open before); the block must stay valid
  // until Close. false leaves the slot closed.
  bool Open(const void* data, size_t size);
  // Closes the archive; nothing when it is closed.
  void Close();
  bool IsOpen() const;

  // true when the entry (name converted to UTF-8) exists and its uncompressed size is not 0.
  bool Contains(const char16_t* name);
  // The whole entry in a new malloc block (the caller frees it) and its size; null when the
  // slot is closed, the entry is missing, or it cannot be read whole and intact.
  void* ReadEntryUtf8(const char* name, uint32_t* size = nullptr);
  void* ReadEntry(const char16_t* name, uint32_t* size = nullptr);

 private:
  std::unique_ptr<ZipMemoryReader> reader_;
};
