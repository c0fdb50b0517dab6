// Loading a library file by its full path and finding entry points by name (zlib as the sample).
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/last_error.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"

namespace {

std::u16string ProgramPath(const std::string& host) {
  std::u16string path;
  platform::VolumeNamespace::FromHostPath(host, &path);
  return path;
}

}  // namespace

TEST(SharedLibrary, LoadsByPathAndFindsByName) {
  std::string zlib = testsupport::Run("ldconfig -p | sed -n 's/.*libz.so.1 .*=> //p' | head -n1").output;
  while (!zlib.empty() && zlib.back() == '\n') zlib.pop_back();
  if (zlib.empty()) GTEST_SKIP() << "no libz.so.1 in the loader's cache";
  auto library = platform::SharedLibrary::Load(ProgramPath(zlib).c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library->Find("zlibVersion"), nullptr);
  EXPECT_EQ(library->Find("zz_no_such_entry"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_PROC_NOT_FOUND);

  testsupport::TempDir dir;
  testsupport::WriteFileBytes(dir / "libfake.so", "not a library");
  for (const std::string& bad : {dir / "libfake.so", dir / "missing.so"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(platform::SharedLibrary::Load(ProgramPath(bad).c_str()), nullptr);
    EXPECT_EQ(platform::GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  // A bare name would be searched for in the loader's folders: refused.
  EXPECT_EQ(platform::SharedLibrary::Load(u"libz.so.1"), nullptr);
}

TEST(SharedLibrary, LoadsASystemLibraryByFileNameOnly) {
  auto zlib = platform::SharedLibrary::LoadSystem("libz.so.1");
  ASSERT_NE(zlib, nullptr);
  EXPECT_NE(zlib->Find("zlibVersion"), nullptr);

  testsupport::TempDir dir;
  testsupport::WriteFileBytes(dir / "libz.so.1", "not a library");
  // Anything with a folder part would be loaded from there, not from the system's folders.
  for (const std::string& bad :
       {std::string("zz_no_such_library.so.0"), dir / "libz.so.1", std::string("./libz.so.1"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(platform::SharedLibrary::LoadSystem(bad.c_str()), nullptr);
    EXPECT_EQ(platform::GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}
