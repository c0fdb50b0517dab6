/*
 * Turns the thread's last Windows error into a log text. It prefers the built-in table of Virtual
 * Disk Service result codes and otherwise asks the system for the message of the code's low 16
 * bits. VdsErrorText finds rows by binary search, so the table must stay in ascending code order.
 * LastErrorText writes into a per-thread buffer and puts the last error back after the system
 * lookup, which may change it.
 */
#include "base/error_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/last_error.h"
#include "platform/system_messages.h"

namespace {

// One table row: a result code and its fixed description. Rows are constant for the whole run, so
// VdsErrorText hands out the text pointer directly.
struct VdsText {
  uint32_t code;
  const char* text;
};

// Virtual Disk Service result codes with their documented descriptions, sorted by code.
constexpr VdsText kVdsTexts[] = {
    {0x0004241AU, "The clean operation was not a full clean or was canceled before it could be completed."},
    {0x00042421U, "The provider encountered errors while loading the cache."},
    {0x00042434U, "The operation was successful, but VDS failed to update the boot options."},
    {0x00042436U, "The boot partition's partition number will change as a result of the operation."},
    {0x00042443U, "The file system was formatted successfully but could not be compressed."},
    {0x0004244DU, "The asynchronous operation is in progress."},
    {0x0004245BU, "Unable to retrieve the GPT attributes for this volume."},
    {0x00042508U, "The disk is missing and not all information could be returned."},
    {0x0004250AU, "The disk's partition information does not conform to what is expected on a dynamic disk."},
    {0x0004250EU, "There was a failure while checking for the system partition."},
    {0x00042517U, "No volume arrival notification was received."},
    {0x00042577U, "Failed to dismount/remount the volume after setting the volume flags."},
    {0x00042578U, "Failed to dismount/remount the volume after setting the volume flags."},
    {0x00042583U, "Failed to obtain a file system lock."},
    {0x0004258EU, "The boot entries cannot be updated automatically on WinPE."},
    {0x00042700U, "No iSCSI session was found, but a persistent login was removed."},
    {0x00042714U, "The object already exists."},
    {0x00042715U, "The persistent iSCSI login may not have been removed."},
    {0x00042808U, "One or more of the volumes on the disk could not be mounted/dismounted."},
    {0x00042809U, "One or more of the volumes on the disk could not be mounted/dismounted."},
    {0x80042400U, "The operation is not supported by the object."},
    {0x80042401U, "VDS or the provider failed to initialize."},
    {0x80042402U, "VDS did not call the hardware provider's initialization method."},
    {0x80042403U, "The provider is already registered."},
    {0x80042404U, "A concurrent second call is made on an object before the first call is completed."},
    {0x80042405U, "The specified object was not found."},
    {0x80042406U, "The specified space is neither free nor valid."},
    {0x80042407U, "No more partitions can be created on the specified disk."},
    {0x80042408U, "The extended partition is not empty."},
    {0x80042409U, "The operation is still in progress."},
    {0x8004240AU, "The operation is not permitted on the specified disk, partition, or volume."},
    {0x8004240BU, "The object no longer exists."},
    {0x8004240CU, "The operation can no longer be canceled."},
    {0x8004240DU, "The operation has already been canceled."},
    {0x8004240EU, "The file system does not support extending this volume."},
    {0x8004240FU, "There is not enough space to complete the operation."},
    {0x80042410U, "There are not enough free disk drives in the subsystem to complete the operation."},
    {0x80042411U, "The cookie was not found."},
    {0x80042412U, "There is no removable media in the drive."},
    {0x80042413U, "The device is currently in use."},
    {0x80042414U, "The disk contains partitions or volumes."},
    {0x80042415U, "The specified operation is not valid."},
    {0x80042416U, "The specified path was not found."},
    {0x80042417U, "The specified disk has not been initialized."},
    {0x80042418U, "The specified disk is not an unallocated disk."},
    {0x80042419U, "An unrecoverable error occurred. The service MUST shut down."},
    {0x8004241BU, "The provider failed to connect to the LDMA service."},
    {0x8004241CU, "The provider failed to initialize."},
    {0x8004241DU, "The object already exists."},
    {0x8004241EU, "No disks were found on the target machine."},
    {0x8004241FU, "The cache for a provider is corrupt."},
    {0x80042420U, "A method call to the LDMA service failed."},
    {0x80042422U, "The device form of the volume pathname could not be retrieved."},
    {0x80042423U, "Failed to open the volume device."},
    {0x80042424U, "A corrupted notification was sent from the LDMA service."},
    {0x80042425U, "The file system is incompatible with the specified operation."},
    {0x80042426U, "The media is incompatible with the specified operation."},
    {0x80042427U, "Access is denied. A VDS operation MUST run elevated."},
    {0x80042428U, "The media is write-protected."},
    {0x80042429U, "The volume label is not valid."},
    {0x8004242AU, "The volume cannot be quick-formatted."},
    {0x8004242BU, "An I/O error occurred during the operation."},
    {0x8004242CU, "The volume size is too small."},
    {0x8004242DU, "The volume size is too large."},
    {0x8004242EU, "The cluster size is too small."},
    {0x8004242FU, "The cluster size is too large."},
    {0x80042430U, "The number of clusters is too large to be represented as a 32-bit integer."},
    {0x80042431U, "The component that the provider is trying to access has failed."},
    {0x80042432U, "The volume is incomplete."},
    {0x80042433U, "The specified extent size is too small."},
    {0x80042436U, "The boot partition's partition number will change as a result of the operation."},
    {0x80042437U, "There is not enough free space on the disk to complete the operation."},
    {0x80042438U, "An active partition was detected on the selected disk."},
    {0x80042439U, "The partition information cannot be read."},
    {0x8004243AU, "A partition with an unknown type was detected on the specified disk."},
    {0x8004243CU, "A volume on the specified disk could not be opened."},
    {0x8004243DU, "The volume is not online."},
    {0x8004243EU, "The volume is failing or has failed."},
    {0x8004243FU, "The volume spans multiple disks."},
    {0x80042440U, "The volume does not consist of a single disk extent."},
    {0x80042441U, "A provider returned bad data."},
    {0x80042442U, "A provider failed to complete an operation."},
    {0x80042444U, "The pack is offline."},
    {0x80042445U, "The volume is not a mirror."},
    {0x80042446U, "No extents were found for the volume."},
    {0x80042447U, "The migrated disk failed to load to the cache."},
    {0x80042448U, "VDS encountered an internal error."},
    {0x8004244AU, "The method call is not supported for the specified provider type."},
    {0x8004244BU, "One or more of the specified disks are not online."},
    {0x8004244CU, "One or more extents of the disk are already being used by the volume."},
    {0x8004244EU, "The asynchronous object failed to initialize."},
    {0x8004244FU, "The volume is not mounted."},
    {0x80042450U, "The pack was not found."},
    {0x80042453U, "The reference to the object might be stale."},
    {0x80042454U, "The specified disk could not be found."},
    {0x80042455U, "The provider's list of PnP registered disks has become corrupted."},
    {0x80042457U, "The provider does not support the VDS_VF_NO DRIVELETTER volume flag."},
    {0x80042459U, "Some volume flags are already set; they are cleared first and set again afterwards."},
    {0x8004245CU, "The volume is already dismounted temporarily."},
    {0x8004245DU, "The volume is permanently dismounted and cannot be dismounted temporarily."},
    {0x8004245EU, "The volume cannot be dismounted permanently because it still has an access path."},
    {0x8004245FU, "The operation timed out."},
    {0x80042461U, "The operation timed out in the LDMA service. Retry the operation."},
    {0x80042462U, "The flags to be cleared do not match the flags that were set previously."},
    {0x80042463U, "The operation failed. Retry the operation."},
    {0x80042464U, "The operation failed, because an online pack object already exists."},
    {0x80042468U, "Only the first 2 TB are usable on large MBR disks."},
    {0x80042500U, "There are no software providers loaded."},
    {0x80042501U, "The disk is not missing."},
    {0x80042502U, "The volume's layout could not be retrieved."},
    {0x80042503U, "The volume's driver information is corrupted."},
    {0x80042504U, "The enumerator is corrupted."},
    {0x80042505U, "An internal error occurred in the volume management driver."},
    {0x80042507U, "The volume name is not valid."},
    {0x80042509U, "The disk's partition information is corrupted."},
    {0x8004250BU, "The disk's extent information is corrupted."},
    {0x8004250FU, "The PnP service sent a corrupted notification to the provider."},
    {0x80042510U, "No disk/volume arrival notification was received."},
    {0x80042511U, "No disk/volume arrival notification was received."},
    {0x80042512U, "No disk/volume removal notification was received."},
    {0x80042513U, "No disk/volume removal notification was received."},
    {0x80042514U, "The provider is exiting."},
    {0x80042519U, "The specified disk is not valid."},
    {0x8004251AU, "The specified disk pack is not valid."},
    {0x8004251BU, "This operation is not allowed on disks with volumes."},
    {0x8004251CU, "The drive letter is not available for assignment."},
    {0x8004253DU, "The disk configuration data is corrupted."},
    {0x8004253EU, "The disk configuration is not in sync with the in-memory configuration."},
    {0x8004253FU, "One or more disks failed to be updated with the new configuration."},
    {0x80042540U, "The disk is dynamic."},
    {0x80042543U, "Dynamic disks are not supported by this operation."},
    {0x8004254DU, "The file system failed to extend."},
    {0x8004254EU, "The operation is not supported on a volume that spans multiple disks."},
    {0x8004254FU, "The disk failed to be brought online."},
    {0x80042550U, "The disk failed to be taken offline."},
    {0x80042551U, "The file system could not be determined."},
    {0x80042553U, "The disk failed to be converted to a dynamic disk."},
    {0x80042554U, "The GPT attributes could not be set for this partition."},
    {0x80042555U, "The boot volume extent information is not correct."},
    {0x80042556U, "The system volume extent information is not correct."},
    {0x80042557U, "The disk is too small to hold the partitions."},
    {0x80042558U, "The layout of the specified disk cannot be converted."},
    {0x8004255AU, "The pack is already online."},
    {0x8004255BU, "The plex member is not valid."},
    {0x8004255CU, "The plex size is not valid."},
    {0x8004255EU, "The drive letter is not valid."},
    {0x8004255FU, "The drive letter count is not valid."},
    {0x80042560U, "The file-system flag is not valid."},
    {0x80042561U, "The file-system type is not valid."},
    {0x80042562U, "The object type is not valid."},
    {0x80042563U, "The partition layout is not valid."},
    {0x80042564U, "VDS only supports MBR or GPT partition style disks."},
    {0x80042565U, "The partition type is not valid for this operation."},
    {0x80042566U, "A NULL GUID was passed to the provider."},
    {0x80042567U, "A NULL GUID was passed to the provider."},
    {0x80042568U, "A NULL provider name was passed to the provider."},
    {0x80042569U, "The provider type is not valid."},
    {0x8004256AU, "A NULL GUID was passed to the provider."},
    {0x8004256BU, "A NULL provider version string was passed to the provider."},
    {0x8004256CU, "The specified query type is not valid."},
    {0x8004256DU, "The service flag is not valid."},
    {0x8004256EU, "The volume flag is not valid."},
    {0x8004256FU, "The partition is not an OEM partition."},
    {0x80042570U, "The partition is protected and cannot be deleted."},
    {0x80042571U, "The partition style of the disk does not match the requested style."},
    {0x80042572U, "An internal error occurred in the provider."},
    {0x80042575U, "An unrecoverable error occurred in the provider."},
    {0x80042576U, "The volume is hidden."},
    {0x80042579U, "The volume flag is already set."},
    {0x8004257BU, "The operation requires a distinct volume."},
    {0x80042584U, "The volume is read-only."},
    {0x80042585U, "The volume type is not valid for this operation."},
    {0x80042588U, "This operation is not supported on a mirrored volume."},
    {0x80042589U, "The operation is only supported on simple or spanned volumes."},
    {0x8004258CU, "The operation is not supported on this type of partitions."},
    {0x8004258DU, "The operation is not supported on this type of partitions."},
    {0x8004258FU, "The alignment is beyond the first cylinder."},
    {0x80042590U, "The alignment is not a multiple of the sector size."},
    {0x80042593U, "The specified volume flag cannot be cleared."},
    {0x80042595U, "The disk cannot be converted to the requested partition style."},
    {0x80042596U, "The operation is not supported on removable media."},
    {0x80042597U, "The operation is not supported on a non-empty removable disk."},
    {0x80042598U, "The specified drive letter is already in use."},
    {0x80042701U, "The iSCSI target portal was not found."},
    {0x8004270FU, "The iSCSI initiator service could not be reached."},
    {0x80042711U, "The iSCSI group is not valid."},
    {0x80042712U, "The iSCSI target is not valid."},
    {0x80042713U, "The iSCSI session was not found."},
    {0x80042803U, "The number of disks in the volume exceeds the maximum allowed."},
    {0x80042807U, "The sector size of the disks does not match."},
    {0x8004280AU, "The operation cannot be performed on a disk that is offline or read-only."},
    {0x8004280BU, "The operation cannot be performed on a disk that is offline or read-only."},
    {0x8004280FU, "The disk is in use by the shrink operation."},
    {0x80042810U, "The volume cannot be shrunk because it is locked by drive encryption."},
    {0x80042811U, "The disk attributes cannot be changed on a disk that holds a critical volume."},
    {0x80042823U, "The volume cannot be extended because it is not contiguous."},
    {0x80042907U, "Volume disk extent information could not be retrieved for the boot volume."},
    {0x8004290CU, "Disk attributes cannot be changed on the boot disk."},
    {0x8004290DU, "Disk attributes cannot be changed on the current page file disk."},
    {0x8004290EU, "Disk attributes cannot be changed on the current hibernation file disk."},
    {0x8004290FU, "Disk attributes cannot be changed on the current crash dump file disk."},
    {0x80042910U,
     "The FORCE parameter MUST be set to TRUE in order to clean a disk that contains a data or OEM volume."},
    {0x80042911U,
     "The FORCE parameter MUST be set to TRUE in order to clean a disk that contains a data or OEM volume."},
    {0x80042912U, "Clean is not allowed on the critical disk."},
    {0x80042913U, "Format is not allowed on a critical volume."},
    {0x80042917U, "The volume is not formattable."},
    {0x80042918U, "The specified file system does not support compression."},
};

// Each thread gets its own 256-byte buffer, so one thread's call never overwrites text another
// thread is still reading; only that thread's next call does.
thread_local char tErrorText[kErrorTextSize];

}  // namespace

// Counts the table's rows, computed at compile time from the array.
size_t VdsErrorTextCount() { return std::size(kVdsTexts); }

const char* VdsErrorText(uint32_t code) {
  // lower_bound returns the first row whose code is not less than the one asked for, which needs
  // the rows in ascending order. Example: 0x80042421 has no row, so the search lands on
  // 0x80042422, the codes differ and null is returned.
  auto it = std::lower_bound(std::begin(kVdsTexts), std::end(kVdsTexts), code,
                             [](const VdsText& t, uint32_t c) { return t.code < c; });
  // Both a search that runs past the last row and a near miss give null.
  return (it != std::end(kVdsTexts) && it->code == code) ? it->text : nullptr;
}

const char* LastErrorText() {
  // Read once at the start, because the system message lookup below can replace the thread's last
  // error.
  const uint32_t c = platform::GetLastError();
  char* buf = tErrorText;
  // The mask keeps bits 16 to 28, the HRESULT facility field plus the two bits above it, and
  // ignores the top three bits, severity among them. Only facility 4 with those extra bits clear
  // matches. Example: 0x80042405 & 0x1FFF0000 is 0x00040000, so it is looked up; 0x80070005 gives
  // 0x00070000 and goes to the system message.
  if ((c & 0x1FFF0000u) == 0x00040000u) {
    // A facility-4 code without a row still falls through to the system message path.
    if (const char* vds = VdsErrorText(c)) {
      // Example: 0x80042405 yields "[0x80042405] The specified object was not found."; every row
      // plus the 13-byte prefix fits in the 256 bytes.
      std::snprintf(buf, kErrorTextSize, "[0x%08lX] %s", static_cast<unsigned long>(c), vds);
      return buf;
    }
  }
  // The prefix "[0x", 8 hex digits and "] " is 13 bytes, leaving 243 for the message, terminator
  // included.
  int prefix = std::snprintf(buf, kErrorTextSize, "[0x%08lX] ", static_cast<unsigned long>(c));
  // Only the low 16 bits are asked for, so 0x80070005 and 5 both give the system text of code 5.
  size_t n = platform::SystemErrorMessage(c & 0xFFFFu, buf + prefix, kErrorTextSize - static_cast<size_t>(prefix));
  // n is used as the count of characters stored after the prefix, and 0 as failure. On success,
  // trailing CR, LF and spaces are trimmed back no further than the prefix, so its own blank
  // survives. A message ending in CR LF loses both characters.
  if (n > 0) {
    // Cut a closing line break and the blanks before it.
    char* end = buf + prefix + n;
    while (end > buf + prefix && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ')) --end;
    *end = '\0';
  } else {
    // Read right after the failed lookup, this is the lookup's own error, not the code being
    // described.
    uint32_t failure = platform::GetLastError();
    // ERROR_MR_MID_NOT_FOUND means the system has no text for the code. It is reported as an
    // unknown error, the same as a failure with no error set.
    if (failure != 0 && failure != ERROR_MR_MID_NOT_FOUND) {
      // Both fallbacks rewrite the buffer from its start, dropping the bracketed prefix; the code
      // appears inside the sentence instead.
      std::snprintf(buf, kErrorTextSize, "Windows error code 0x%08lX (FormatMessage error code 0x%08lX)",
                    static_cast<unsigned long>(c), static_cast<unsigned long>(failure));
    } else {
      // Example: a code 0x1234 with no system text gives "Unknown error 0x00001234".
      std::snprintf(buf, kErrorTextSize, "Unknown error 0x%08lX", static_cast<unsigned long>(c));
    }
  }
  // Puts back the code read at the start, because the message lookup may have replaced it.
  platform::SetLastError(c);
  return buf;
}
