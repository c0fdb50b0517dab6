/*
 * Gives a partition a drive letter for the lifetime of a VolumeLetter. It uses the partition's own
 * letter when there is one; otherwise it maps a free letter to the volume's device for now, and
 * the destructor removes that mapping again. drivePath returns the letter as "X:", or an empty
 * string when no letter could be had.
 */
#include "boot/volume_letter.h"

#include <string>

#include "base/debug_log.h"
#include "base/error_text.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/temporary_drive_letter.h"

VolumeLetter::VolumeLetter(Partition* partition, const char16_t* volumeName) {
  // An existing letter is only borrowed and is never removed, because temporary_ stays false.
  if (partition && !partition->GetDrivePath().IsEmpty()) {
    letter_ = partition->GetDrivePath().GetText()[0];
    return;
  }
  if (!volumeName) return;
  const char16_t t = GetUnusedDriveLetter();
  DebugLog("GetUnusedDriveLetter = %c\n", t ? static_cast<char>(t) : '0');
  if (!t) return;
  StorageDeviceNumber number;
  if (!GetVolumeDriveNumber(volumeName, &number)) {
    DebugLog("GetVolumeDriveNumber = %d\n", static_cast<int>(platform::GetLastError()));
    return;
  }
  WideString name;
  // The volume's disk and partition numbers name its device, whose target QueryDosDevice then
  // looks up for the new letter.
  name.Format(u"Harddisk%uPartition%u", number.deviceNumber, number.partitionNumber);
  std::u16string device;
  if (!platform::QueryDosDevice(name.GetText(), &device) || !platform::DefineTemporaryDriveLetter(t, device)) {
    DebugLog("DefineDosDeviceW err: %s\n", LastErrorText());
    return;
  }
  letter_ = t;
  temporary_ = true;
}

VolumeLetter::~VolumeLetter() {
  // Only a letter this object defined is removed, and a failure to remove it is only logged.
  if (temporary_ && !platform::RemoveTemporaryDriveLetter(letter_))
    DebugLog("DefineDosDeviceW err: %s\n", LastErrorText());
}

WideString VolumeLetter::drivePath() const {
  if (!letter_) return WideString();
  const char16_t text[3] = {letter_, u':', 0};
  return WideString(text);
}
