// Makes an XP-style WinPE extracted to a USB volume start from that drive: the loader files at the root,
// the setup source device in txtsetup.sif, and setupldr.bin (as BOOTMGR) pointed at the right folders.
#include <cstring>
#include <string>

#include "media/image_report.h"
#include "media/program_file.h"
#include "media/setup_file.h"
#include "platform/path_case.h"

namespace {

// Images spell these names in either case ("I386\NTDETECT.COM"), and the volume may not compare
// names without regard to case: the path as the volume spells it where it exists.
std::u16string VolumePath(char16_t letter, const char* rest) {
  // Builds "X:\" followed by rest, widening each byte to one UTF-16 unit, which keeps its meaning
  // only for the ASCII names passed here.
  std::u16string p{letter, u':', u'\\'};
  for (const char* r = rest; *r; ++r) p.push_back(static_cast<char16_t>(*r));
  return platform::SpellAsOnVolume(p.c_str());
}

// Copies a file unless the target is there already.
void CopyWithoutOverwrite(const std::u16string& from, const std::u16string& to) {
  std::string bytes;
  // Nothing is reported: a missing source or a failed create just ends the copy, and the callers
  // go on either way.
  if (!ReadWholeProgramFile(from.c_str(), &bytes)) return;
  ProgramOutputFile out;
  if (!out.Create(to.c_str(), bytes.size(), ProgramOutputFile::Mode::CreateNew)) return;
  out.Write(bytes.data(), bytes.size());
  out.Close();
}

bool MatchesNoCase(const std::string& buf, size_t at, const char* text, size_t count) {
  // Only ASCII capitals are folded, on both sides, so "I386" matches "i386"; a range running past
  // the buffer's end is no match.
  if (at + count > buf.size()) return false;
  for (size_t i = 0; i < count; ++i) {
    char a = buf[at + i], b = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

bool PatchXPSetupFiles(char16_t letter, ImageReport* report) {
  if (!report) return false;
  const uint16_t bits = report->winPeBits;
  // All of 0x23 set gives amd64, else all of 0x1C0 gives minint, else i386. The loader files come
  // from i386 unless the folder is minint, so an amd64 image takes ntdetect.com and setupldr.bin
  // from i386.
  const char* c = (bits & 0x23) == 0x23 ? "amd64" : (bits & 0x1C0) == 0x1C0 ? "minint" : "i386";
  const char* a = std::strcmp(c, "minint") == 0 ? "minint" : "i386";
  const std::string aDir = std::string(a) + "\\";
  const std::string cDir = std::string(c) + "\\";

  CopyWithoutOverwrite(VolumePath(letter, (aDir + "ntdetect.com").c_str()), VolumePath(letter, "ntdetect.com"));
  if (!report->usesMinint) {
    const std::u16string sif = VolumePath(letter, "txtsetup.sif");
    CopyWithoutOverwrite(VolumePath(letter, (cDir + "txtsetup.sif").c_str()), sif);
    if (!InsertLineAfterSection(sif.c_str(), "SetupSourceDevice = \"\\device\\harddisk0\\partition1\"")) return false;
  }
  const std::u16string bootmgr = VolumePath(letter, "BOOTMGR");
  CopyWithoutOverwrite(VolumePath(letter, (aDir + "setupldr.bin").c_str()), bootmgr);
  // Any of the 0x1C0 bits ends here with the copied loader unpatched, and the result is then
  // usesMinint.
  if (bits & 0x1C0) return report->usesMinint;

  std::string buf;
  if (!ReadWholeProgramFile(bootmgr.c_str(), &buf)) return false;
  const size_t n = buf.size();
  // n > 8289 (0x2061) keeps both bytes inside the buffer; only the exact pair 0x74 0x03 is
  // rewritten.
  if (n > 8289 && static_cast<unsigned char>(buf[0x2060]) == 0x74 && static_cast<unsigned char>(buf[0x2061]) == 0x03) {
    buf[0x2060] = static_cast<char>(0xEB);
    buf[0x2061] = 0x1A;
  }
  struct Pair {
    const char* from;
    const char* to;
  };
  const Pair i386Pairs[2] = {{"\\minint\\txtsetup.sif", "\\i386\\txtsetup.sif"},
                             {"\\minint\\system32\\", "\\i386\\system32\\"}};
  const Pair amd64Pairs[2] = {{"\\minint\\txtsetup.sif", "\\amd64\\txtsetup.sif"},
                              {"\\minint\\system32\\", "\\amd64\\system32\\"}};
  const Pair* pairs = std::strcmp(c, "amd64") == 0 ? amd64Pairs : std::strcmp(c, "i386") == 0 ? i386Pairs : nullptr;
  if (pairs) {
    // Scans from offset 1 and stops 32 bytes short of the end, leaving room for each write. A
    // match compares all but the last character of from, then writes to and its zero over it:
    // "\minint\txtsetup.sif" (20 bytes) becomes "\i386\txtsetup.sif" plus a zero in 19, and the
    // scan resumes just past the old name.
    for (size_t g = 1; g + 32 < n; ++g) {
      for (int k = 0; k < 2; ++k) {
        const size_t fromLen = std::strlen(pairs[k].from), toLen = std::strlen(pairs[k].to);
        if (!MatchesNoCase(buf, g, pairs[k].from, fromLen - 1)) continue;
        std::memcpy(&buf[g], pairs[k].to, toLen + 1);
        g += (fromLen > toLen ? fromLen : toLen) - 1;
        break;
      }
    }
  }
  if (!report->usesMinint) {
    static const char kBt[] = "$win_nt$.~bt";
    const size_t nameLen = std::strlen(c);
    for (size_t j = 0; j + 32 < n; ++j) {
      // Compares the first 11 of the 12 characters. The byte after the full name is saved, the
      // folder name written, that byte put back and a zero added: "$win_nt$.~bt\" becomes "i386\"
      // and a zero.
      if (!MatchesNoCase(buf, j, kBt, sizeof kBt - 2)) continue;
      const char next = buf[j + 12];
      std::memcpy(&buf[j], c, nameLen);
      buf[j + nameLen] = next;
      buf[j + nameLen + 1] = 0;
    }
  }
  return ReplaceProgramFile(bootmgr.c_str(), buf);
}
