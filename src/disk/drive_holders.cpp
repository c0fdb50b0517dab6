#include "disk/drive_holders.h"

#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/holder_search.h"
#include "platform/device_names.h"

uint32_t SearchDriveHolders(Disk* disk, uint32_t budgetMs) {
  const uint32_t kBudget = 5000;
  const uint64_t start = DriveAccessNow();
  auto elapsed = [&] { return DriveAccessNow() - start; };
  WideString name;
  name.Format(u"PhysicalDrive%u", disk->number);
  std::u16string device;
  if (platform::QueryDosDevice(U16Of(name), &device)) SearchProcessHandles(device.c_str(), kBudget);
  char16_t letters[27];
  GetDriveLetters(disk->number, letters, nullptr);
  for (int i = 0; letters[i]; ++i) {
    const char16_t drive[3] = {letters[i], u':', 0};
    if (!platform::QueryDosDevice(drive, &device)) continue;
    if (elapsed() >= kBudget) break;
    SearchProcessHandles(device.c_str(), static_cast<uint32_t>(kBudget - elapsed()));
  }
  uint64_t used = elapsed();
  return used >= kBudget ? 0 : static_cast<uint32_t>(kBudget - used);
}
