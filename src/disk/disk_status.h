#pragma once
// The codes a disk job leaves in ErrorStatus (base/error_status.h): Windows errors as
// 0xC0030000 | code, the program's own codes 0xE0031201 to 0xE003120C, and what each means.
#include <cstdint>

inline constexpr uint32_t kStatusNoVdsVolume = 0xC0030003;
inline constexpr uint32_t kStatusAccessDenied = 0xC0030005;
inline constexpr uint32_t kStatusInvalidVolumeHandle = 0xC0030006;
inline constexpr uint32_t kStatusOutOfMemory = 0xC0030008;
inline constexpr uint32_t kStatusNoImagePath = 0xC003000E;
inline constexpr uint32_t kStatusWriteProtected = 0xC0030013;
inline constexpr uint32_t kStatusNotReady = 0xC0030015;
inline constexpr uint32_t kStatusWriteFault = 0xC003001D;
inline constexpr uint32_t kStatusReadFault = 0xC003001E;
inline constexpr uint32_t kStatusGeneralFailure = 0xC003001F;
inline constexpr uint32_t kStatusNotSupported = 0xC0030032;
inline constexpr uint32_t kStatusInvalidParameter = 0xC0030057;
inline constexpr uint32_t kStatusOpenFailed = 0xC003006E;
inline constexpr uint32_t kStatusInvalidLabel = 0xC003009A;
inline constexpr uint32_t kStatusPartitionFailure = 0xC0030451;
inline constexpr uint32_t kStatusNoMedia = 0xC0030458;
inline constexpr uint32_t kStatusNoVolumeName = 0xC0030495;
inline constexpr uint32_t kStatusDriveTimeout = 0xC00305B4;
inline constexpr uint32_t kStatusDeviceInUse = 0xC0030964;
inline constexpr uint32_t kStatusCancelled = 0xC00304C7;
inline constexpr uint32_t kStatusBadClusterCount = 0xC0031203;
inline constexpr uint32_t kStatusIncompatibleFileSystem = 0xE0031201;
inline constexpr uint32_t kStatusCannotQuickFormat = 0xE0031202;
inline constexpr uint32_t kStatusInvalidClusterSize = 0xE0031203;
inline constexpr uint32_t kStatusInvalidVolumeSize = 0xE0031204;
inline constexpr uint32_t kStatusIsoScanFailed = 0xE0031207;
inline constexpr uint32_t kStatusIsoExtractFailed = 0xE0031208;
inline constexpr uint32_t kStatusRemountFailed = 0xE0031209;
inline constexpr uint32_t kStatusPatchFailed = 0xE003120A;
inline constexpr uint32_t kStatusNoDriveLetter = 0xE003120B;
inline constexpr uint32_t kStatusCannotMount = 0xE003120C;

// A VDS result stored as the status: its HRESULT, except S_FALSE which becomes a general failure.
uint32_t StatusFromVdsResult(uint32_t hresult);
// True when the low 16 bits say the user cancelled.
inline bool StatusIsCancelled(uint32_t status) { return (status & 0xFFFF) == 1223; }
// What a status means, for the log; null for a code the table does not have.
const char* DiskStatusMeaning(uint32_t status);
