/*
 * Maps a GPT partition type GUID to a readable name for the disk log. The GUID is turned into its
 * text form once, then compared with each entry of a fixed table of name and GUID-text pairs from
 * first to last, and the first match gives the name. A GUID missing from the table gives an empty
 * name rather than an error. Each lookup is a linear scan of the table.
 */
#include "disk/gpt_type_names.h"

#include <string>

namespace {

// Pairs a display name with its GUID in text form. The match is an exact string comparison against
// formats::GuidText, so an entry only matches if it is spelled exactly as GuidText writes it,
// including letter case and dashes.
struct TypeName {
  const char* name;
  const char* guid;
};

// Ordered by name.
const TypeName kTypes[] = {
    {"Android Boot Partition", "49A4D17F-93A3-45C1-A0DE-F50B2EBE2599"},
    {"Android Bootloader Partition", "2568845D-2332-4675-BC39-8FA5A4748D15"},
    {"Android Cache Partition", "A893EF21-E428-470A-9E55-0668FD91A2D9"},
    {"Android Data Partition", "DC76DDA9-5AC1-491C-AF42-A82591580C0D"},
    {"Android Metadata Partition", "20AC26BE-20B7-11E3-84C5-6CFDB94711E9"},
    {"Android Recovery Partition", "4177C722-9E92-4AAB-8644-43502BFD5506"},
    {"Android System Partition", "38F428E6-D326-425D-9140-6E0EA133647C"},
    {"Apple APFS Partition", "7C3457EF-0000-11AA-AA11-00306543ECAC"},
    {"Apple Boot Partition", "426F6F74-0000-11AA-AA11-00306543ECAC"},
    {"Apple Core Storage Partition", "53746F72-6167-11AA-AA11-00306543ECAC"},
    {"Apple HFS+ Partition", "48465300-0000-11AA-AA11-00306543ECAC"},
    {"Apple Label", "4C616265-6C00-11AA-AA11-00306543ECAC"},
    {"Apple RAID Partition", "52414944-0000-11AA-AA11-00306543ECAC"},
    {"Apple TV Recovery Partition", "5265636F-7665-11AA-AA11-00306543ECAC"},
    {"Apple UFS Partition", "55465300-0000-11AA-AA11-00306543ECAC"},
    {"BIOS Boot Partition", "21686148-6449-6E6F-744E-656564454649"},
    {"Ceph Journal Partition", "45B0969E-9B03-4F30-B4C6-B4B80CEFF106"},
    {"Ceph OSD Partition", "4FBD7E29-9D25-41B8-AFD0-062C0CEFF05D"},
    {"ChromeOS Kernel Partition", "FE3A2A5D-4F32-41A7-B725-ACCC3285A309"},
    {"ChromeOS Reserved Partition", "2E0A753D-9E48-43B0-8337-B15192CB1B5E"},
    {"ChromeOS Root Partition", "3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC"},
    {"CoreOS Reserved Partition", "C95DC21A-DF0E-4340-8D7B-26CBFA9A03E0"},
    {"CoreOS Root Partition", "3884DD41-8582-4404-B9A8-E9B84F2DF50E"},
    {"CoreOS Usr Partition", "5DFBF5F4-2848-4BAC-AA5E-0D9A20B745A6"},
    {"EFI System Partition", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"FreeBSD Boot Partition", "83BD6B9D-7F41-11DC-BE0B-001560B84F0F"},
    {"FreeBSD Data Partition", "516E7CB4-6ECF-11D6-8FF8-00022D09712B"},
    {"FreeBSD Swap Partition", "516E7CB5-6ECF-11D6-8FF8-00022D09712B"},
    {"FreeBSD UFS Partition", "516E7CB6-6ECF-11D6-8FF8-00022D09712B"},
    {"FreeBSD Vinum Partition", "516E7CB8-6ECF-11D6-8FF8-00022D09712B"},
    {"FreeBSD ZFS Partition", "516E7CBA-6ECF-11D6-8FF8-00022D09712B"},
    {"HP-UX Data Partition", "75894C1E-3AEB-11D3-B7C1-7B03A0000000"},
    {"IBM GPFS Partition", "37AFFC90-EF7D-4E96-91C3-2D7AE055B174"},
    {"Lenovo System Partition", "BFBFAFE7-A34F-448A-9A5B-6213EB736C22"},
    {"Linux Filesystem Partition", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"Linux Home Partition", "933AC7E1-2EB4-4F13-B844-0E14E2AEF915"},
    {"Linux LUKS Partition", "CA7D7CCB-63ED-4C53-861C-1742536059CC"},
    {"Linux LVM Partition", "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
    {"Linux RAID Partition", "A19D880F-05FC-4D3B-A006-743F0F84911E"},
    {"Linux Reserved Partition", "8DA63339-0007-60C0-C436-083AC8230908"},
    {"Linux Root Partition (x86)", "44479540-F297-41B2-9AF7-D131D5F0458A"},
    {"Linux Root Partition (x86-64)", "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"},
    {"Linux Server Data Partition", "3B8F8425-20E0-4F3B-907F-1A25A76F98E8"},
    {"Linux Swap Partition", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
    {"MBR Partition Scheme", "024DEE41-33E7-11D3-9D69-0008C781F39F"},
    {"Microsoft Basic Data Partition", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    {"Microsoft LDM Data Partition", "AF9B60A0-1431-4F62-BC68-3311714A69AD"},
    {"Microsoft LDM Metadata Partition", "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"},
    {"Microsoft Recovery Partition", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
    {"Microsoft Storage Spaces Partition", "E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D"},
    {"Microsoft System Reserved Partition", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
    {"NetBSD FFS Partition", "49F48D5A-B10E-11DC-B99B-0019D1879648"},
    {"NetBSD Swap Partition", "49F48D32-B10E-11DC-B99B-0019D1879648"},
    {"OpenBSD Data Partition", "824CC7A0-36A8-11E3-890A-952519AD3F61"},
    {"Solaris Backup Partition", "6A8B642B-1DD2-11B2-99A6-080020736631"},
    {"Solaris Boot Partition", "6A82CB45-1DD2-11B2-99A6-080020736631"},
    {"Solaris Root Partition", "6A85CF4D-1DD2-11B2-99A6-080020736631"},
    {"Solaris Swap Partition", "6A87C46F-1DD2-11B2-99A6-080020736631"},
    {"Solaris Usr Partition", "6A898CC3-1DD2-11B2-99A6-080020736631"},
    {"Sony System Partition", "F4019732-066E-4E12-8273-346C5641494F"},
    {"VMware Reserved Partition", "9198EFFC-31C0-11DB-8F78-000C2911D1B8"},
    {"VMware VMFS Partition", "AA31E02A-400F-11DB-9590-000C2911D1B8"},
};

}  // namespace

// The returned pointer is either a table string or a literal, both with static storage. The caller
// never frees it, and it stays valid for the whole run.
const char* GptTypeName(const formats::Guid& type) {
  // The GUID is converted once, outside the loop, so each pass only compares a std::string with a
  // C string.
  const std::string text = formats::GuidText(type);
  for (const auto& t : kTypes)
    if (text == t.guid) return t.name;
  // An empty literal rather than null, so the result can go straight into a %s log format or a
  // std::string without a check.
  return "";
}
