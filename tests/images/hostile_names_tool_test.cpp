// The program runs as root and reads and writes images on volumes other users can change: a FIFO
// where an image was seen never holds a reader, and a folder swapped for a link while an image is
// read or written never leads a library off the volume. wimlib-imagex and xorriso make the images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "boot/pe_version.h"
#include "disk/disk_model.h"
#include "images/disk_image_file.h"
#include "images/image_test_helpers.h"
#include "images/wim_image_ops.h"
#include "media/iso_image_source.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;
using imagetest::ProgramPath;
using imagetest::Sh;
namespace fs = std::filesystem;

namespace {

// Every name below `root` with the size and a hash of the files' bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string bytes = e.is_regular_file() ? ReadFileBytes(e.path()) : std::string();
    out[e.path()] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
  }
  return out;
}

// A WIM of one tiny tree whose only file says `marker`.
void MakeWim(const std::string& work, const std::string& marker, const std::string& wim) {
  fs::create_directories(work + "/" + marker);
  WriteFileBytes(work + "/" + marker + "/" + marker + ".txt", marker);
  Sh("wimlib-imagex capture " + ShellQuote(work + "/" + marker) + " " + ShellQuote(wim) + " one >/dev/null");
}

// A plain ISO 9660 image (Rock Ridge, no UDF) whose marker.txt says `marker`.
void MakeIso(const std::string& work, const std::string& marker, const std::string& iso) {
  const std::string tree = work + "/iso-" + marker;
  fs::create_directories(tree);
  WriteFileBytes(tree + "/marker.txt", marker);
  Sh("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -o " + ShellQuote(iso) + " " + ShellQuote(tree));
}

}  // namespace

// Each reader of a user's file, on a lettered volume and on the host's root, given a FIFO where the
// file is expected: it refuses it at once.
TEST(HostileNames, FifosAreRefusedByEveryReader) {
  if (!HaveTool("wimlib-imagex")) GTEST_SKIP() << "needs wimtools";
  WimImageOps* ops = WimImageOps::Instance();
  ASSERT_NE(ops, nullptr);
  VolumeSandbox volume(u'U');
  VolumeSandbox target(u'T');
  TempDir host;
  Disk disk(63);
  Partition partition(u"", 1, &disk);
  partition.drivePath = u"T:";
  partition.fileSystem = u"FAT32";
  const struct {
    const char* name;
    std::function<bool(const std::u16string&)> reads;  // true when the FIFO was taken as a file
  } readers[] = {
      {"image search's header test", [](const std::u16string& p) { return TestImageHeader(p.c_str()) != 0; }},
      {"image search's open", [](const std::u16string& p) { return OpenDiskImageFile(p.c_str()) != nullptr; }},
      {"version read", [](const std::u16string& p) { return GetPeFileVersion(p.c_str(), nullptr, 0x800) != 0; }},
      {"disc-image reader",
       [](const std::u16string& p) {
         IsoImageSource source;
         return source.OpenProgramFile(p.c_str());
       }},
      {"image apply",
       [&](const std::u16string& p) {
         MicrosoftImageFile image(p.c_str());
         return ops->ExtractImage(200, &partition, nullptr, &image, nullptr);
       }},
  };
  const struct {
    const char* name;
    std::string fifo;
    std::u16string path;
  } places[] = {
      {"on a volume", volume.Host("sources.wim"), volume.Path(u"sources.wim")},
      {"on the host's root", host / "sources.wim", ProgramPath(host / "sources.wim")},
  };
  for (const auto& place : places) {
    ASSERT_EQ(mkfifo(place.fifo.c_str(), 0666), 0);
    for (const auto& reader : readers) {
      SCOPED_TRACE(std::string(reader.name) + " " + place.name);
      bool taken = false;
      EXPECT_TRUE(ReturnsWithoutWaiting(place.fifo, [&] { taken = reader.reads(place.path); })) << "it waited";
      EXPECT_FALSE(taken);
    }
  }
}

// A user of the volume swaps the image's folder with a link to a host folder, over and over, while
// images are written, applied and read there: nothing is written to the host folder, nothing read
// from it, and the runs that find the folder in place still work.
TEST(HostileNames, ImageLibrariesNeverLeaveTheVolume) {
  if (!HaveTool("wimlib-imagex") || !HaveTool("xorriso")) GTEST_SKIP() << "needs wimtools and xorriso";
  WimImageOps* ops = WimImageOps::Instance();
  ASSERT_NE(ops, nullptr);
  TempDir work;
  TempDir outside;  // the host folder the link names
  VolumeSandbox volume(u'U');
  VolumeSandbox target(u'T');
  fs::create_directories(volume.Host("backup"));
  fs::create_symlink(outside.path(), volume.Host("swap"));
  MakeWim(work.path(), "inside", volume.Host("backup/img.wim"));
  MakeWim(work.path(), "outside", outside / "img.wim");
  MakeIso(work.path(), "inside", volume.Host("backup/image.iso"));
  MakeIso(work.path(), "outside", outside / "image.iso");
  fs::create_directories(work / "desktop");
  WriteFileBytes(work / "desktop/note.txt", "a user's note");
  const std::u16string source = ProgramPath(work / "desktop");
  Disk disk(63);
  Partition partition(u"", 1, &disk);
  partition.drivePath = u"T:";
  partition.fileSystem = u"FAT32";
  const auto hostBefore = Snapshot(outside.path());

  constexpr int kRuns = 200;
  // Every fourth run the swapper is held still with the folder in place: on a slow machine a run can
  // outlast every pause of the swapper, and without these no run would show that the folder in place
  // still works.
  constexpr int kHeldEvery = 4;
  const struct {
    const char* name;
    std::function<int()> run;  // 1: the run worked, 0: it failed, -1: it reached the host folder
  } roads[] = {
      {"capture's write",
       [&] {
         return ops->CaptureSysBackup(121, source.c_str(), volume.Path(u"backup\\new.wim").c_str(), nullptr) ? 1 : 0;
       }},
      {"apply's read",
       [&] {
         MicrosoftImageFile image(volume.Path(u"backup\\img.wim").c_str());
         const bool ok = ops->ExtractImage(200, &partition, nullptr, &image, nullptr);
         const bool outsideRead = fs::exists(target.Host("outside.txt"));
         for (const auto& e : fs::directory_iterator(target.root())) fs::remove_all(e.path());
         return outsideRead ? -1 : ok ? 1 : 0;
       }},
      {"disc-image read",
       [&] {
         IsoImageSource iso;
         std::string marker;
         if (!iso.OpenProgramFile(volume.Path(u"backup\\image.iso").c_str()) ||
             !iso.ReadFile("marker.txt", &marker, 64))
           return 0;
         return marker == "inside" ? 1 : -1;
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    int worked = 0, strayed = 0, inPlace = 0, inPlaceFailed = 0;
    LogCapture log;
    {
      NameSwapper swapper(volume.Host("backup"), volume.Host("swap"));
      for (int i = 0; i < kRuns; ++i) {
        const bool held = i % kHeldEvery == 0;
        if (held) {
          ASSERT_TRUE(swapper.Hold());
        }
        const long before = swapper.stamp();
        const int r = road.run();
        const bool folderStayed = NameSwapper::InPlaceThroughout(before, swapper.stamp());
        if (held) swapper.Release();
        worked += r == 1;
        strayed += r < 0;
        inPlace += folderStayed;
        inPlaceFailed += folderStayed && r != 1;
      }
      EXPECT_GT(swapper.swaps(), 0);
    }
    EXPECT_EQ(strayed, 0);
    const auto lines = log.lines();
    std::string distinct;
    for (const auto& l : std::set<std::string>(lines.begin(), lines.end())) distinct += l;
    EXPECT_GT(worked, 0) << distinct;
    EXPECT_GE(inPlace, kRuns / kHeldEvery);
    EXPECT_EQ(inPlaceFailed, 0) << "of " << inPlace << " runs that had the folder in place throughout\n" << distinct;
    EXPECT_EQ(Snapshot(outside.path()), hostBefore);
    // The swapper stops with either name on the folder.
    if (fs::is_symlink(volume.Host("backup"))) {
      ASSERT_EQ(
          renameat2(AT_FDCWD, volume.Host("backup").c_str(), AT_FDCWD, volume.Host("swap").c_str(), RENAME_EXCHANGE),
          0);
    }
  }
  // Outside the race each road works as before.
  ASSERT_TRUE(ops->CaptureSysBackup(121, source.c_str(), volume.Path(u"backup\\new.wim").c_str(), nullptr));
  EXPECT_EQ(Sh("wimlib-imagex dir " + ShellQuote(volume.Host("backup/new.wim"))), "/\n/note.txt\n");
}
