// The add-on call after a repair: a library of the test's own, built with the C compiler and put
// beside the program as TQNAddon.dll, receives the partition's drive path.
#include "boot/boot_repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "disk/disk_model.h"
#include "platform/program_folders.h"
#include "support/test_support.h"

using namespace testsupport;

TEST(RunTQNAddon, CallsTheEntryPointWithTheDrivePathAndNothingWithoutTheLibrary) {
  if (!HaveTool("cc")) GTEST_SKIP() << "needs a C compiler";
  Disk disk(63);
  Partition partition(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 1, &disk);
  partition.drivePath = u"C:";
  TempDir dir;
  const std::string out = dir / "called.txt";
  const std::string beside = std::filesystem::path(platform::GetExecutableHostPath()).parent_path() / "TQNAddon.dll";
  ASSERT_FALSE(std::filesystem::exists(beside));
  RunTQNAddon(&partition);  // no add-on: nothing happens

  // The entry point writes the text it gets (UTF-16, ASCII here) to the file named in the environment.
  WriteFileBytes(dir / "addon.c",
                 "#include <stdio.h>\n#include <stdlib.h>\n"
                 "int TQNAddon(const unsigned short* path) {\n"
                 "  const char* name = getenv(\"ZZ_ADDON_OUT\");\n"
                 "  FILE* f = name ? fopen(name, \"a\") : NULL;\n"
                 "  if (!f) return 0;\n"
                 "  for (; *path; ++path) fputc(*path < 128 ? *path : '?', f);\n"
                 "  fputc('\\n', f);\n  fclose(f);\n  return 1;\n}\n");
  ASSERT_EQ(testsupport::Run("cc -shared -fPIC -o " + ShellQuote(beside) + " " + ShellQuote(dir / "addon.c")).exitCode,
            0);
  setenv("ZZ_ADDON_OUT", out.c_str(), 1);
  RunTQNAddon(&partition);
  Partition letterless(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}", 2, &disk);
  RunTQNAddon(&letterless);  // no letter: not called
  unsetenv("ZZ_ADDON_OUT");
  std::filesystem::remove(beside);
  EXPECT_EQ(ReadFileBytes(out), "C:\n");
}
