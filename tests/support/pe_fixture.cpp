#include "support/pe_fixture.h"

#include "support/test_support.h"

namespace testsupport {

std::string MinimalPe(uint16_t machine) {
  std::string pe(512, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = static_cast<char>(0x80);  // e_lfanew
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  pe[0x84] = static_cast<char>(machine & 0xFF);
  pe[0x85] = static_cast<char>(machine >> 8);
  return pe;
}

bool HavePeTools() {
  for (const char* tool : {"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld", "i686-w64-mingw32-windres",
                           "i686-w64-mingw32-ld", "cpp"})
    if (!HaveTool(tool)) return false;
  return true;
}

bool MakePeWithVersion(const std::string& path, bool is64, int major, int minor, int build, bool withVersion,
                       std::string* error) {
  TempDir dir;
  const std::string v = std::to_string(major) + "," + std::to_string(minor) + "," + std::to_string(build) + ",0";
  std::string rc = "STRINGTABLE\nBEGIN\n 1, \"澜岳装机\"\nEND\n";
  if (withVersion)
    rc += "1 VERSIONINFO\nFILEVERSION " + v + "\nPRODUCTVERSION " + v +
          "\nFILEOS 0x40004\nFILETYPE 0x2\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904B0\"\n"
          "  BEGIN\n   VALUE \"ProductName\", \"Microsoft Windows Operating System\"\n"
          "   VALUE \"OriginalFilename\", \"kernel32\"\n  END\n END\n"
          " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\nEND\n";
  WriteFileBytes(dir / "v.rc", rc);
  const std::string prefix = is64 ? "x86_64-w64-mingw32-" : "i686-w64-mingw32-";
  auto r = Run(prefix + "windres --preprocessor=cpp -c 65001 -i " + ShellQuote(dir / "v.rc") + " -o " +
               ShellQuote(dir / "v.o") + " 2>&1");
  if (r.exitCode == 0)
    r = Run(prefix + "ld --dll -e 0 -o " + ShellQuote(path) + " " + ShellQuote(dir / "v.o") + " 2>&1");
  if (r.exitCode != 0) *error = r.output;
  return r.exitCode == 0;
}

}  // namespace testsupport
