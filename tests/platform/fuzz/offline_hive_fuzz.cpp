// libFuzzer target: any bytes as a hive file from a user's disk, opened through OfflineHive, every
// key walked and every value read in each of the wrapper's ways, then a key written, a value and a
// key deleted and the hive committed to a second file and opened again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/offline_hive.h"
#include "support/fuzz_scratch.h"

using platform::HiveValueType;
using platform::OfflineHive;

namespace {

// One scratch path is made per process and reused, so every input overwrites the same two files.
const std::string& Base() {
  static const std::string base = fuzzsupport::ScratchPath("hive-fuzz");
  return base;
}

// Widens byte by byte, which keeps ASCII paths intact.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Recursive key walker; keys counts visits across the whole walk, not per level.
struct Walk {
  OfflineHive* hive;
  int keys = 0;

  void Key(const std::u16string& path, int depth) {
    // Depth beyond 16 or more than 2000 visited keys stops the walk, bounding the time a deep or
    // wide hive can take.
    if (depth > 16 || ++keys > 2000) return;
    std::vector<std::u16string> values;
    if (hive->ListValues(path.c_str(), &values)) {
      for (const auto& name : values) {
        // Every reader is tried on each value whatever its type and every result is ignored, so
        // only a crash or a sanitizer report fails the input.
        HiveValueType type;
        hive->GetValueType(path.c_str(), name.c_str(), &type);
        std::vector<uint8_t> raw;
        hive->ReadBinary(path.c_str(), name.c_str(), &raw, &type);
        std::u16string text;
        hive->ReadString(path.c_str(), name.c_str(), &text);
        std::vector<std::u16string> list;
        hive->ReadMultiString(path.c_str(), name.c_str(), &list);
        uint32_t dword;
        hive->ReadDword(path.c_str(), name.c_str(), &dword);
        uint64_t qword;
        hive->ReadQword(path.c_str(), name.c_str(), &qword);
      }
    }
    std::vector<std::u16string> children;
    if (!hive->ListSubKeys(path.c_str(), &children)) return;
    for (const auto& child : children) {
      // Names that are empty or hold a backslash are skipped, since joined with a backslash they
      // would name some other key.
      if (child.empty() || child.find(u'\\') != std::u16string::npos) continue;
      Key(path.empty() ? child : path + u"\\" + child, depth + 1);
    }
  }
};

// A short write or a failed close returns false, and the input is then dropped.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = Base() + ".hive";
  const std::string copy = Base() + ".copy";
  if (!WriteFile(file, data, size)) return 0;
  if (auto hive = OfflineHive::Open(U16(file).c_str(), true)) {
    Walk{hive.get()}.Key(u"", 0);
    std::vector<std::u16string> names;
    // The first root value and, when its name holds no backslash, the first root subkey are
    // deleted.
    if (hive->ListValues(u"", &names) && !names.empty()) hive->DeleteValue(u"", names.front().c_str());
    if (hive->ListSubKeys(u"", &names) && !names.empty() && names.front().find(u'\\') == std::u16string::npos)
      hive->DeleteKey(names.front().c_str());
    // Writing under missing keys makes the writer create the nested path; the commit goes to a
    // second file, which is opened again and walked.
    hive->WriteString(u"Objects\\{fuzz}\\Elements\\12000004", u"Element", u"PE");
    hive->WriteMultiString(u"Objects", u"List", {u"{a}", u"b"});
    if (hive->CommitTo(U16(copy).c_str())) {
      if (auto again = OfflineHive::Open(U16(copy).c_str(), false)) Walk{again.get()}.Key(u"", 0);
    }
  }
  ::unlink(file.c_str());
  ::unlink(copy.c_str());
  // Both scratch files were unlinked above whatever the steps returned; the target returns 0 for
  // every input.
  return 0;
}
