// A file replaced whole on a volume others can write: the new file has no name until it is complete
// where the file system allows, and fresh names that killed writers left are removed by the next
// replacement, never through a link, never a FIFO, a folder or a name a live writer holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/settings_store.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace platform;
namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool Write(FileReplacement& replacement, const std::string& bytes) {
  size_t done = 0;
  return replacement.file().Write(bytes.data(), bytes.size(), &done) && done == bytes.size();
}

}  // namespace

TEST(FileReplacement, UnnamedUntilCommittedAndNothingLeftWhenDropped) {
  testsupport::VolumeSandbox volume;
  WriteFileBytes(volume.Host("image.gho"), "older");
  const std::u16string target = volume.Path(u"image.gho");
  {
    auto dropped = FileReplacement::Create(target.c_str());
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(Write(*dropped, "half"));
    // Where the file system holds unnamed files (ext4, tmpfs) nothing shows while it is written.
    EXPECT_EQ(Names(volume.root()).size(), dropped->named() ? 2u : 1u);
  }
  EXPECT_EQ(Names(volume.root()), std::vector<std::string>{"image.gho"});
  EXPECT_EQ(ReadFileBytes(volume.Host("image.gho")), "older");
  auto replacement = FileReplacement::Create(target.c_str());
  ASSERT_TRUE(replacement && Write(*replacement, "newer"));
  ASSERT_TRUE(replacement->Commit());
  EXPECT_EQ(Names(volume.root()), std::vector<std::string>{"image.gho"});
  EXPECT_EQ(ReadFileBytes(volume.Host("image.gho")), "newer");
  EXPECT_EQ(fs::status(volume.Host("image.gho")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Records fresh names at `paths` as the program records them before it makes them.
void RecordAsMade(const std::vector<std::u16string>& paths) {
  ASSERT_TRUE(SettingsStore::EditMultiString(u"Software\\YRV", u"FreshNames", [&](std::vector<std::u16string>* names) {
    names->insert(names->end(), paths.begin(), paths.end());
  }));
}

// Only names the program recorded before it made them are a killed writer's: one of the same form
// that it did not record is the user's and stays.
TEST(FileReplacement, StaleFreshNamesGoButNothingElse) {
  testsupport::VolumeSandbox volume;
  testsupport::TempDir host;
  WriteFileBytes(host / "passwd", "host file");
  WriteFileBytes(volume.Host("image.gho"), "older");
  struct Entry {
    const char* name;
    const char* kind;  // "file", "held", "link", "fifo", "folder"
    bool stays;
  };
  const std::vector<Entry> entries = {
      {"image.gho.~Abc123XY", "file", false}, {"image.gho.~zz000000", "file", false},
      {"image.gho.~Held0000", "held", true},  {"image.gho.~Link0000", "link", true},
      {"image.gho.~Fifo0000", "fifo", true},  {"image.gho.~Fold0000", "folder", true},
      {"image.gho.~short", "file", true},     {"image.gho.~Abc123X!", "file", true},
      {"IMAGE.gho.~Abc123XY", "file", true},  {"other.gho.~Abc123XY", "file", true},
      {"image.gho.~20240101", "file", true},  // the user's, recorded by no writer
  };
  std::unique_ptr<File> holder;
  for (const auto& e : entries) {
    const std::string path = volume.Host(e.name);
    const std::string kind = e.kind;
    if (kind == "file" || kind == "held") WriteFileBytes(path, "part");
    if (kind == "link") fs::create_symlink(host / "passwd", path);
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (kind == "folder") fs::create_directory(path);
    if (kind == "held") {
      const std::u16string program = volume.Path(std::u16string(e.name, e.name + std::string(e.name).size()));
      holder = File::Open(program.c_str(), kAccessRead, kShareRead, CreateDisposition::OpenExisting);
      ASSERT_TRUE(holder && holder->TryLock());
    }
  }
  std::vector<std::u16string> recorded;
  for (const auto& e : entries)
    if (std::string(e.name) != "image.gho.~20240101")
      recorded.push_back(volume.Path(std::u16string(e.name, e.name + std::string(e.name).size())));
  ASSERT_NO_FATAL_FAILURE(RecordAsMade(recorded));
  const std::u16string target = volume.Path(u"image.gho");
  auto replacement = FileReplacement::Create(target.c_str());
  ASSERT_TRUE(replacement);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(fs::symlink_status(volume.Host(e.name)).type() != fs::file_type::not_found, e.stays);
  }
  EXPECT_EQ(ReadFileBytes(host / "passwd"), "host file");
  ASSERT_TRUE(Write(*replacement, "newer") && replacement->Commit());
  EXPECT_EQ(ReadFileBytes(volume.Host("image.gho")), "newer");
}
