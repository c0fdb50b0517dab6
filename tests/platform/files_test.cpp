/*
 * Exercises the platform file layer against a sandboxed volume whose drive-letter paths map onto a
 * host folder: opening under each creation disposition, reading, writing, seeking and truncating,
 * copying between open files, folders, moves and removals, symbolic links, attributes, listings,
 * and the temp and executable paths. Calls take volume paths built by P, and their effects are
 * checked on the host side through vol_.Host. Most checks pair a call's result with the
 * Windows-style last error it leaves, read by GetLastError right after. Google Test builds a new
 * fixture, and so a fresh sandbox, for each test.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/last_error.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// P turns a path relative to the sandbox root into the full volume path the platform calls take.
class FilesTest : public ::testing::Test {
 protected:
  testsupport::VolumeSandbox vol_;
  std::u16string P(const std::u16string& rel) const { return vol_.Path(rel); }
};

}  // namespace

TEST_F(FilesTest, CreateDispositions) {
  const std::u16string f = P(u"a.bin");
  // Each row gives a disposition, whether a.bin exists beforehand, whether the open succeeds, and
  // the last error it must leave; CreateAlways and OpenAlways on an existing file succeed yet
  // still leave ERROR_ALREADY_EXISTS.
  struct Case {
    CreateDisposition d;
    bool exists;
    bool opens;
    uint32_t lastError;
  } cases[] = {
      {CreateDisposition::CreateNew, false, true, ERROR_SUCCESS},
      {CreateDisposition::CreateNew, true, false, ERROR_FILE_EXISTS},
      {CreateDisposition::CreateAlways, false, true, ERROR_SUCCESS},
      {CreateDisposition::CreateAlways, true, true, ERROR_ALREADY_EXISTS},
      {CreateDisposition::OpenExisting, false, false, ERROR_FILE_NOT_FOUND},
      {CreateDisposition::OpenExisting, true, true, ERROR_SUCCESS},
      {CreateDisposition::OpenAlways, false, true, ERROR_SUCCESS},
      {CreateDisposition::OpenAlways, true, true, ERROR_ALREADY_EXISTS},
      {CreateDisposition::TruncateExisting, false, false, ERROR_FILE_NOT_FOUND},
      {CreateDisposition::TruncateExisting, true, true, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    // Each case starts clean, with the 3-byte "old" written back only when the row wants the file,
    // so the size check tells a truncated file (0) from a kept one (3).
    fs::remove(vol_.Host("a.bin"));
    if (c.exists) testsupport::WriteFileBytes(vol_.Host("a.bin"), "old");
    auto file = File::Open(f.c_str(), kAccessRead | kAccessWrite, kShareRead, c.d);
    EXPECT_EQ(file != nullptr, c.opens) << static_cast<int>(c.d) << " exists " << c.exists;
    EXPECT_EQ(GetLastError(), c.lastError) << static_cast<int>(c.d) << " exists " << c.exists;
    if (file && c.exists) {
      uint64_t size = 99;
      ASSERT_TRUE(file->GetSize(&size));
      bool truncates = c.d == CreateDisposition::CreateAlways || c.d == CreateDisposition::TruncateExisting;
      EXPECT_EQ(size, truncates ? 0u : 3u);
    }
  }
  // A missing parent folder gives ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(File::Open(P(u"missing\\x").c_str(), kAccessRead, 0, CreateDisposition::OpenExisting), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  fs::create_directory(vol_.Host("dir"));
  // Opening a folder as a file is refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(File::Open(P(u"dir").c_str(), kAccessRead, 0, CreateDisposition::OpenExisting), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Truncating a file opened without write access is a parameter error, not an access error.
  EXPECT_EQ(File::Open(P(u"a.bin").c_str(), kAccessRead, 0, CreateDisposition::TruncateExisting), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FilesTest, ReadWriteSeekSize) {
  auto file = File::Open(P(u"data.bin").c_str(), kAccessRead | kAccessWrite, 0, CreateDisposition::CreateNew);
  ASSERT_NE(file, nullptr);
  std::string data(100000, '\0');
  // i*7 narrowed to char gives a position-dependent pattern, so a byte in the wrong place shows in
  // the comparisons.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  size_t done = 0;
  ASSERT_TRUE(file->Write(data.data(), data.size(), &done));
  EXPECT_EQ(done, data.size());
  uint64_t pos = 0;
  // Seeking -10 from the end of the 100000-byte file lands at 99990, leaving 10 bytes for the
  // 32-byte read.
  ASSERT_TRUE(file->Seek(-10, SeekOrigin::End, &pos));
  EXPECT_EQ(pos, data.size() - 10);
  char tail[32];
  ASSERT_TRUE(file->Read(tail, sizeof tail, &done));
  EXPECT_EQ(done, 10u);  // short only at the end
  EXPECT_EQ(std::string(tail, 10), data.substr(data.size() - 10));
  ASSERT_TRUE(file->Read(tail, sizeof tail, &done));
  EXPECT_EQ(done, 0u);
  // A seek before the start fails with ERROR_NEGATIVE_SEEK.
  EXPECT_FALSE(file->Seek(-1, SeekOrigin::Begin));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // SetEnd cuts the file at the current position, so 4096 bytes remain and the host read sees only
  // data's first 4096.
  ASSERT_TRUE(file->Seek(4096, SeekOrigin::Begin));
  ASSERT_TRUE(file->SetEnd());
  uint64_t size = 0;
  ASSERT_TRUE(file->GetSize(&size));
  EXPECT_EQ(size, 4096u);
  ASSERT_TRUE(file->Flush());
  file.reset();
  EXPECT_EQ(testsupport::ReadFileBytes(vol_.Host("data.bin")), data.substr(0, 4096));
}

TEST_F(FilesTest, CopyFromMovesThePositionAndTellsWhereTheSourceEnds) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  testsupport::WriteFileBytes(vol_.Host("source.bin"), data);
  auto source = File::Open(P(u"source.bin").c_str(), kAccessRead, kShareRead, CreateDisposition::OpenExisting);
  auto target = File::Open(P(u"target.bin").c_str(), kAccessRead | kAccessWrite, 0, CreateDisposition::CreateNew);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  size_t done = 0;
  // The 2 bytes already in the target show that CopyFrom writes at the target's current position,
  // and the "z" after it shows that position moved on by 50000.
  ASSERT_TRUE(target->Write("ab", 2, &done));
  ASSERT_TRUE(target->CopyFrom(*source, 1000, 50000, &done));
  EXPECT_EQ(done, 50000u);
  ASSERT_TRUE(target->Write("z", 1, &done));
  // The source ends 10000 bytes into this copy: those are copied, and the end is told.
  EXPECT_FALSE(target->CopyFrom(*source, 90000, 20000, &done));
  // The source has 100000 − 90000 = 10000 bytes left, so the call returns false with
  // ERROR_HANDLE_EOF while done still counts the 10000 copied.
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_EQ(done, 10000u);
  target.reset();
  // Expected layout: 2 + 50000 + 1 + 10000 = 60003 bytes.
  EXPECT_EQ(testsupport::ReadFileBytes(vol_.Host("target.bin")),
            "ab" + data.substr(1000, 50000) + "z" + data.substr(90000));
}

TEST_F(FilesTest, FoldersAndMoves) {
  ASSERT_TRUE(CreateFolder(P(u"sub").c_str()));
  EXPECT_FALSE(CreateFolder(P(u"sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateFolder(P(u"no\\such").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The private folder must come out with mode 0700, owner access only.
  ASSERT_TRUE(CreatePrivateFolder(P(u"private").c_str()));
  struct stat st;
  ASSERT_EQ(stat(vol_.Host("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(CreatePrivateFolder(P(u"private").c_str()));  // never reuses an existing folder
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  testsupport::WriteFileBytes(vol_.Host("sub/f.txt"), "x");
  // The three errors tell apart a non-empty folder, a folder passed to RemoveFile, and a file
  // passed to RemoveFolder.
  EXPECT_FALSE(RemoveFolder(P(u"sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveFile(P(u"sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveFolder(P(u"sub\\f.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

  testsupport::WriteFileBytes(vol_.Host("g.txt"), "g");
  // Without kMoveReplaceExisting an existing destination keeps its content; with the flag the
  // source's "g" replaces it.
  EXPECT_FALSE(MovePath(P(u"g.txt").c_str(), P(u"sub\\f.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(testsupport::ReadFileBytes(vol_.Host("sub/f.txt")), "x");
  ASSERT_TRUE(MovePath(P(u"g.txt").c_str(), P(u"sub\\f.txt").c_str(), kMoveReplaceExisting));
  EXPECT_EQ(testsupport::ReadFileBytes(vol_.Host("sub/f.txt")), "g");
  // A folder moves with its contents.
  ASSERT_TRUE(MovePath(P(u"sub").c_str(), P(u"renamed").c_str(), 0));
  EXPECT_TRUE(fs::exists(vol_.Host("renamed/f.txt")));
  EXPECT_FALSE(MovePath(P(u"nothing").c_str(), P(u"x").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(RemoveFile(P(u"renamed\\f.txt").c_str()));
  ASSERT_TRUE(RemoveFolder(P(u"renamed").c_str()));
  // Once the folder is gone, the file path fails with ERROR_PATH_NOT_FOUND because its parent is
  // missing.
  EXPECT_FALSE(RemoveFile(P(u"renamed\\f.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, SymbolicLinksAreNeverFollowedByRemoval) {
  testsupport::TempDir outside;
  testsupport::WriteFileBytes(outside / "keep.txt", "keep");
  fs::create_directory(vol_.Host("inner"));
  // A link's absolute target is taken from the volume's root, as on the disk it came from.
  fs::create_symlink("/inner", vol_.Host("dirlink"));
  fs::create_symlink(outside / "keep.txt", vol_.Host("filelink"));
  fs::create_symlink(outside.path(), vol_.Host("outlink"));
  PathInfo info;
  // Links carry the reparse-point bit; only one that resolves to a folder inside the volume also
  // carries the directory bit.
  ASSERT_TRUE(GetPathInfo(P(u"dirlink").c_str(), &info));
  EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(GetPathInfo(P(u"filelink").c_str(), &info));
  EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_REPARSE_POINT);
  // Out of the volume a link leads to no folder.
  ASSERT_TRUE(GetPathInfo(P(u"outlink").c_str(), &info));
  EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_REPARSE_POINT);
  // Removal takes only the links: "inner" and the outside file are checked to survive below.
  ASSERT_TRUE(RemoveFolder(P(u"dirlink").c_str()));
  ASSERT_TRUE(RemoveFile(P(u"filelink").c_str()));
  ASSERT_TRUE(RemoveFile(P(u"outlink").c_str()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol_.Host("dirlink"))));
  EXPECT_TRUE(fs::is_directory(vol_.Host("inner")));
  EXPECT_EQ(testsupport::ReadFileBytes(outside / "keep.txt"), "keep");
}

TEST_F(FilesTest, AttributesAndListing) {
  fs::create_directory(vol_.Host("d"));
  testsupport::WriteFileBytes(vol_.Host("d/file.txt"), "12345");
  fs::create_directory(vol_.Host("d/inner"));
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(P(u"d").c_str(), &entries));
  // Listing order is not fixed, so entries are sorted by name; the count of 2 shows "." and ".."
  // are not listed.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"file.txt");
  // A file with no bits set reports FILE_ATTRIBUTE_NORMAL rather than 0.
  EXPECT_EQ(entries[0].info.attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(entries[0].info.size, 5u);
  EXPECT_GT(entries[0].info.lastWriteTime, 130000000000000000ull);  // after 2012
  EXPECT_EQ(entries[1].name, u"inner");
  EXPECT_EQ(entries[1].info.attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(ListFolder(P(u"d\\file.txt").c_str(), &entries));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(ListFolder(P(u"none").c_str(), &entries));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Hidden is set here but reads back absent on this sandbox volume, while read-only is kept.
  ASSERT_TRUE(SetPathAttributes(P(u"d\\file.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetPathAttributes(P(u"d\\file.txt").c_str()), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(SetPathAttributes(P(u"d\\file.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetPathAttributes(P(u"d\\file.txt").c_str()), FILE_ATTRIBUTE_NORMAL);
  // The parent "d" exists, so the missing name gives ERROR_FILE_NOT_FOUND rather than a path
  // error.
  EXPECT_EQ(GetPathAttributes(P(u"d\\none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, TempFolderAndExecutable) {
  // The temp folder must be a drive-letter path ending in a backslash that maps to an existing
  // host folder.
  std::u16string temp = GetTempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), u'\\');
  EXPECT_EQ(temp.substr(1, 2), u":\\");
  std::string host;
  ASSERT_TRUE(VolumeNamespace::ToHostPath(temp.c_str(), &host));
  EXPECT_TRUE(fs::is_directory(host));
  // The executable path must map back to the running test binary.
  std::u16string exe = GetExecutablePath();
  ASSERT_TRUE(VolumeNamespace::ToHostPath(exe.c_str(), &host));
  EXPECT_TRUE(fs::equivalent(host, "/proc/self/exe"));
}
