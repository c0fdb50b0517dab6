#pragma once
// Files linked into the executable at build time (the payload "DADA", the skin "SKIN", the x64
// build "WIN64"), read in place by name.
#include <cstddef>
#include <cstdint>

namespace platform {

struct EmbeddedBlob {
  const uint8_t* data = nullptr;  // null when no blob has the name
  size_t size = 0;
};

// The blob with this exact name; {nullptr, 0} when the executable carries none.
// An override set below takes precedence over the linked blob.
EmbeddedBlob FindEmbeddedBlob(const char* name);

// Lets a test stand a memory block in for a linked blob (or hide one: data null).
// The block must stay valid until the override is cleared.
void SetEmbeddedBlobOverride(const char* name, const void* data, size_t size);
void ClearEmbeddedBlobOverride(const char* name);

}  // namespace platform
