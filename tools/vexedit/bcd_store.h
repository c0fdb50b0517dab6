#pragma once
// The BCD store as a registry hive:
//   Description                     KeyName = "BCD00000000", System = 1, TreatAsSystem = 1
//   Objects\{guid}\Description      Type = object type (DWORD)
//   Objects\{guid}\Elements\XXXXXXXX Element = the element's value, its kind given by the type
// Object identifiers are stored in lower case.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/offline_hive.h"

namespace bcd {

// Object types.
inline constexpr uint32_t kTypeBootManager = 0x10100002;
inline constexpr uint32_t kTypeOsLoader = 0x10200003;
inline constexpr uint32_t kTypeBootSector = 0x10400008;
inline constexpr uint32_t kTypeDeviceOptions = 0x30000000;

inline constexpr const char16_t* kBootManagerId = u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// The value kinds, from bits 24-27 of an element type.
enum class ElementFormat : uint32_t { Device = 1, String = 2, Object = 3, ObjectList = 4, Integer = 5, Boolean = 6 };

struct ElementInfo {
  const char16_t* name;
  uint32_t type;
  uint32_t objectType;  // the only object type that takes it; 0: any object
};

// The element of a name (any letter case); null when the tool does not know it.
const ElementInfo* FindElement(const std::u16string& name);
inline ElementFormat FormatOf(uint32_t elementType) { return static_cast<ElementFormat>((elementType >> 24) & 0xF); }
// "Elements\XXXXXXXX" below an object.
std::u16string ElementKey(const std::u16string& id, uint32_t elementType);
std::u16string ObjectKey(const std::u16string& id);

// "{...}" in the 38-character form, returned in lower case; empty when the text is not one.
std::u16string NormalizeId(const std::u16string& text);

// Device elements (our own binary layout, see the README):
//   0  16  options object GUID (zero when none), as the GUID structure lays it out
//   16  4  kind: 1 boot device, 2 partition, 3 ramdisk
//   20  4  length of the whole element in bytes
//   24  4  bytes of the partition text (UTF-16LE, no terminator)
//   28  4  bytes of the path text (UTF-16LE, no terminator)
//   32     the partition text ("C:"), then the path text ("\KEXOPE\KEXOBoot.wim")
enum class DeviceKind : uint32_t { Boot = 1, Partition = 2, Ramdisk = 3 };
struct Device {
  DeviceKind kind = DeviceKind::Boot;
  std::u16string partition;  // "X:"
  std::u16string path;       // ramdisk image path on that partition
  std::u16string options;    // "{guid}" of the ramdisk's options object, or empty
};
// Parses "boot", "partition=X:" or "ramdisk=[X:]\path,{guid}". false with a message.
bool ParseDevice(const std::u16string& text, Device* device, std::string* error);
std::vector<uint8_t> EncodeDevice(const Device& device);

// Creates a store with the boot manager object; false when the file exists.
std::unique_ptr<platform::OfflineHive> CreateStore(const char16_t* path);

// The store of the running Windows: on the system disk's boot partition, "\EFI\Microsoft\Boot\BCD"
// or else "\Boot\BCD". Empty when there is none.
std::u16string FindSystemStore();

}  // namespace bcd
