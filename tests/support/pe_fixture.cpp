/*
 * Builds PE images for tests in two ways. MinimalPe lays out the header bytes by hand in a
 * zero-filled string. MakePeWithVersion writes a resource script into a temporary folder, compiles
 * it with mingw windres and links it into a DLL with ld. HavePeTools tells whether those tools are
 * present, so tests check it before calling MakePeWithVersion.
 */
#include "support/pe_fixture.h"

#include "support/test_support.h"

namespace testsupport {

std::string MinimalPe(uint16_t machine, uint32_t headerAt) {
  // Little-endian stores into a string already sized to hold them; put32 writes the low half
  // first.
  auto put16 = [](std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, size_t at, uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
  };
  constexpr uint32_t kOptionalSize = 0xF0, kSectionData = 0x80;
  const uint32_t table = headerAt + 24 + kOptionalSize;
  // With headerAt 0x40, table is 0x40+24+0xF0 = 0x148 and data is (0x148+40+0x7F) rounded down to
  // a multiple of 0x80, giving 0x180, so the image is 0x200 bytes.
  const uint32_t data = (table + 40 + 0x7F) & ~0x7Fu;  // the section's data, after the headers
  std::string pe(data + kSectionData, '\0');
  pe.replace(0, 2, "MZ");
  put32(pe, 0x3C, headerAt);  // e_lfanew
  pe.replace(headerAt, 4, std::string("PE\0\0", 4));
  put16(pe, headerAt + 4, machine);
  put16(pe, headerAt + 6, 1);  // one section
  put16(pe, headerAt + 20, kOptionalSize);
  // The optional header's magic follows the machine: these three machines get the PE32+ magic, and
  // every other machine gets PE32.
  const bool wide = machine == 0x8664 || machine == 0xAA64 || machine == 0x0200;
  put16(pe, headerAt + 24, wide ? 0x20B : 0x10B);  // PE32+ or PE32
  put32(pe, headerAt + 24 + 60, data);             // SizeOfHeaders
  // The 40-byte section header has its name at the start, and its size at +16 and file offset at
  // +20 point at the zero bytes after the headers.
  pe.replace(table, 5, ".text");
  put32(pe, table + 16, kSectionData);  // SizeOfRawData
  put32(pe, table + 20, data);          // PointerToRawData
  return pe;
}

// All five tools must be found; any one missing makes this false.
bool HavePeTools() {
  for (const char* tool : {"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld", "i686-w64-mingw32-windres",
                           "i686-w64-mingw32-ld", "cpp"})
    if (!HaveTool(tool)) return false;
  return true;
}

bool MakePeWithVersion(const std::string& path, bool is64, int major, int minor, int build, bool withVersion,
                       std::string* error) {
  TempDir dir;
  // Four comma-separated numbers, as the VERSIONINFO statements take them, the last always 0.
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
  // windres preprocesses with cpp, reads the script as UTF-8 (code page 65001) and writes an
  // object; 2>&1 folds its diagnostics into the output.
  auto r = Run(prefix + "windres --preprocessor=cpp -c 65001 -i " + ShellQuote(dir / "v.rc") + " -o " +
               ShellQuote(dir / "v.o") + " 2>&1");
  // The link runs only when compiling succeeded, so r holds the result of the first failing step;
  // the DLL gets entry point 0.
  if (r.exitCode == 0)
    r = Run(prefix + "ld --dll -e 0 -o " + ShellQuote(path) + " " + ShellQuote(dir / "v.o") + " 2>&1");
  if (r.exitCode != 0) *error = r.output;
  return r.exitCode == 0;
}

}  // namespace testsupport
