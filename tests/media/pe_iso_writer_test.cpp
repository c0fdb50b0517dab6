// The USB job's sequences over a scripted set of steps: each step can be made to fail, and the
// table checks the status the job ends with, where it stopped and what the end step did. Also the
// copy progress, the system-image copy and the busy flag.
#include "media/pe_iso_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error_status.h"
#include "base/progress.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "media/image_report.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "support/log_capture.h"
#include "support/progress_recorder.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;

namespace {

// Gives distinct non-null handle values 16 apart from 0x1000, e.g. n = 1 gives 0x1010; they are
// only compared and never dereferenced.
platform::DriveHandle FakeHandle(uintptr_t n) { return reinterpret_cast<platform::DriveHandle>(0x1000 + n * 16); }

// Keeps what the job reported and waits for its end.
class RecordingSink : public ProgressRecorder {
 public:
  // Records the result and the busy flag under the lock before waking waiters, so busyAtFinish
  // shows whether the flag was still set while the job's sink ran.
  void Finish(int result) override {
    std::lock_guard<std::mutex> lock(mutex);
    finished.push_back(result);
    busyAtFinish = PEIsoWriterBusy.load();
    done.notify_all();
  }
  // Waits up to 20 s for the first Finish; false means the job never finished in that time.
  bool WaitFinished() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(20), [this] { return !finished.empty(); });
  }
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> finished;
  bool busyAtFinish = false;
};

// A scripted world: every step succeeds and is recorded, except the one named by failAt
// ("step" or "step#n" for its n-th call).
struct World {
  // "step" fails every call of that step, "step#n" only its n-th call, counted through `calls`.
  std::string failAt;
  uint32_t failStatus = 0;  // stored in ErrorStatus by the failing step, when not 0
  // Written into LastWriteError by the failing step even when 0, so a case with 0 clears any
  // earlier value.
  uint32_t failWriteError = 0;
  // The target's letters in the order getDriveLetters reports them; an empty string means the disk
  // has none.
  std::u16string letters = u"F";
  // Disk number diskOfPath reports for the image; 7 matches the Disk(7) in RunSequence, so the
  // image counts as being on the target.
  int isoDisk = -1;
  // The letter unusedDriveLetter hands out when the disk had none.
  char16_t unused = u'K';
  // Every scripted step's name in call order, the failing call included, so the test can check
  // what ran after a failure.
  std::vector<std::string> trace;
  std::map<std::string, int> calls;
  // Handles given out and not yet closed; every test expects this to be empty at the end.
  std::set<platform::DriveHandle> open;
  uintptr_t nextHandle = 1;
  // Both removed and newly mounted points land here, in call order.
  std::vector<std::u16string> mountPoints;
  std::u16string extractTarget;
  bool extractHadSink = false;
  bool wholeDiskVolume = false;  // the disk carries its file system without a table
  // Non-empty makes the job refuse the drive, with this text as the named holder.
  std::string holders;           // what keeps the disk from the job

  // Counts and traces the call first, so n in "step#n" is 1-based; on the scripted failure it sets
  // ErrorStatus only if failStatus is non-zero, but always overwrites LastWriteError.
  bool Fails(const std::string& step) {
    int n = ++calls[step];
    trace.push_back(step);
    if (failAt != step && failAt != step + "#" + std::to_string(n)) return false;
    if (failStatus) ErrorStatus = failStatus;
    LastWriteError = failWriteError;
    return true;
  }
  // A scripted failure returns the invalid handle and records nothing in `open`, so a close of it
  // would be caught as unknown.
  platform::DriveHandle Open(const std::string& step) {
    if (Fails(step)) return platform::InvalidDriveHandle();
    auto h = FakeHandle(nextHandle++);
    open.insert(h);
    return h;
  }

  // The lambdas capture this, so the World must outlive the run; RunSequence resets the steps
  // before returning.
  PEIsoWriterSteps Steps() {
    PEIsoWriterSteps s;
    s.openPhysical = [this](uint32_t, bool, bool, bool) { return Open("openPhysical"); };
    s.openVolume = [this](const char16_t*, bool, bool, bool) { return Open("openVolume"); };
    s.openLogical = [this](uint32_t, uint64_t, bool lock, bool write, bool share) {
      // The partition boot record is written as every other write: locked, not shared.
      EXPECT_TRUE(lock && write && !share);
      return Open("openLogical");
    };
    // Besides its scripted result, it checks that the job only compares handles it still holds
    // open.
    s.sameDisk = [this](const Disk*, platform::DriveHandle h) {
      EXPECT_TRUE(open.count(h));
      return !Fails("sameDisk");
    };
    // erase returns 1 only on the first close of a handle, which catches double closes; the handle
    // is removed even when the scripted close fails.
    s.closeDrive = [this](platform::DriveHandle h) {
      EXPECT_EQ(open.erase(h), 1u) << "closed twice or never opened";
      return !Fails("closeDrive");
    };
    s.updateProperties = [this](platform::DriveHandle) { return !Fails("updateProperties"); };
    s.dismount = [this](platform::DriveHandle) { return !Fails("dismount"); };
    // Copies the letters with their terminator, so `out` must hold letters.size() + 1 units.
    s.getDriveLetters = [this](uint32_t, char16_t* out, uint32_t* type) {
      if (Fails("getDriveLetters")) return false;
      std::memcpy(out, letters.c_str(), (letters.size() + 1) * sizeof(char16_t));
      *type = 2;
      return true;
    };
    s.diskOfPath = [this](const char16_t*) { return isoDisk; };
    s.deleteMountPoint = [this](const char16_t* point) {
      mountPoints.push_back(point);
      return !Fails("deleteMountPoint");
    };
    s.unusedDriveLetter = [this]() { return Fails("unusedDriveLetter") ? char16_t(0) : unused; };
    s.vdsDeletePartitions = [this](Disk*) { return !Fails("vdsDeletePartitions"); };
    s.vdsRefreshLayout = [this](Disk*) { return !Fails("vdsRefreshLayout"); };
    // Offset 0 maps to the step "volumeName0" and any other offset to "volumeNameMain", so each
    // can be failed apart; the name comes from WideDup and the caller frees it.
    s.logicalVolumeName = [this](uint32_t, uint64_t offset, bool trailing) -> char16_t* {
      std::string step = offset ? "volumeNameMain" : "volumeName0";
      if (Fails(step)) return nullptr;
      return WideDup(trailing ? u"\\\\?\\Volume{1}\\" : u"\\\\?\\Volume{1}");
    };
    s.zeroPartitionTableSectors = [this](platform::DriveHandle h, Disk*, bool) {
      EXPECT_TRUE(open.count(h));
      return !Fails("zeroSectors");
    };
    s.deleteDriveLayout = [this](platform::DriveHandle) { return !Fails("deleteLayout"); };
    s.createPartitionLayout = [this](Disk* d, platform::DriveHandle h, int, uint32_t, bool, uint32_t, bool) {
      EXPECT_TRUE(open.count(h));
      // Sets the main partition at 1 MiB, the offset formatPartition expects below.
      d->mainPartitionOffset = 1048576;
      return !Fails("createLayout");
    };
    // A scripted failure returns 1164 in place of 0; CycleRetriedOnceAfterBusy relies on this to
    // test the single retry.
    s.cycleDevice = [this](Disk*) { return Fails("cycleDevice") ? 1164u : 0u; };
    // Offset 0 maps to the step "wait0" and any other offset to "waitMain".
    s.waitForLogicalDrive = [this](uint32_t, uint64_t offset) { return !Fails(offset ? "waitMain" : "wait0"); };
    s.formatPartition = [this](Disk*, bool vds, uint64_t offset, uint32_t, uint32_t, const char16_t*, uint32_t,
                               Progress*) {
      EXPECT_EQ(offset, 1048576u);
      return !Fails(vds ? "formatVds" : "format");
    };
    s.writeMbr = [this](Disk*, platform::DriveHandle h, int, uint8_t, int, const ImageReport*) {
      EXPECT_TRUE(open.count(h));
      return !Fails("writeMbr");
    };
    s.writeSbr = [this](Disk*, platform::DriveHandle, bool, const ImageReport*) { return !Fails("writeSbr"); };
    s.writePartitionBootRecord = [this](Disk*, platform::DriveHandle h, const ImageReport*) {
      EXPECT_TRUE(open.count(h));
      return !Fails("writePbr");
    };
    s.mountVolume = [this](char16_t* point, const char16_t*) {
      mountPoints.push_back(point);
      return !Fails("mountVolume");
    };
    // ErrorStatus is set after Fails, so a failed remount always leaves 0xE0031209, whatever
    // failStatus says.
    s.remountVolume = [this](const char16_t*) {
      bool failed = Fails("remount");
      if (failed) ErrorStatus = 0xE0031209;
      return !failed;
    };
    s.setAttributes = [this](const char16_t*, uint32_t) { return !Fails("setAttributes"); };
    s.extractIso = [this](ImageReport*, const char16_t* target, Progress* progress) {
      extractTarget = target;
      extractHadSink = progress != nullptr;
      return !Fails("extract");
    };
    s.patchXpSetupFiles = [this](char16_t, ImageReport*) { return !Fails("patchXp"); };
    s.runChkdsk = [this](Disk*, char16_t, Progress*) { return !Fails("chkdsk"); };
    s.searchHolders = [](Disk*, uint32_t) { return 0u; };
    s.volumeIsWholeDisk = [this](uint32_t, const char16_t*) { return wholeDiskVolume; };
    // Counted under their own keys but never traced and never failing, so trace checks after a
    // failure ignore them.
    s.diskHolders = [this](uint32_t, bool takeDown) {
      ++calls[takeDown ? "diskHoldersAfterTakeDown" : "diskHolders"];
      return holders;
    };
    // A no-op, so retries and waits take no real time.
    s.sleep = [](uint32_t) {};
    return s;
  }
};

struct FailCase {
  const char* failAt;
  uint32_t failStatus;  // what the failing step itself leaves in ErrorStatus
  uint32_t failWriteError;
  uint32_t vista;  // expected result of each sequence; 1 = the sequence never takes that step
  uint32_t xp;
};

// No real result of a sequence is 1, so it can mark a step the sequence skips.
constexpr uint32_t kNotTaken = 1;

// Clears ErrorStatus, LastWriteError and the drive letter before each run so that nothing from an
// earlier case leaks into its result; the scripted steps are installed only for this call.
int32_t RunSequence(bool vista, World& world, uint8_t fileSystem, bool winPe, bool isIso = true) {
  Disk disk(7);
  disk.size = 8ull << 30;
  PEIsoWriterContext context;
  context.options.fileSystem = fileSystem;
  context.options.disk = &disk;
  context.options.label = u"LABEL";
  context.isoPath = u"C:\\images\\pe.iso";
  ImageReport report(u"");
  report.isIso = isIso;
  // Setting winPeBits to 0x7 marks the image as a PE image.
  if (winPe) report.winPeBits = 0x7;
  ErrorStatus = 0;
  LastWriteError = 0;
  PEIsoWriterDriveLetter = 0;
  SetPEIsoWriterSteps(world.Steps());
  int32_t r = vista ? MakeBootableDiskVista(&context, &report) : MakeBootableDiskXP(&context, &report);
  ResetPEIsoWriterSteps();
  return r;
}

}  // namespace

// Each case runs under both sequences; a case whose expected result is kNotTaken is skipped for
// that sequence.
TEST(PEIsoWriterSequences, FailingStepsGiveTheirStatusAndEndStep) {
  const std::vector<FailCase> cases = {
      {"", 0, 0, 0, 0},
      {"openPhysical#1", 0, 0, 0xC003006E, 0xC003006E},
      {"sameDisk#1", 0, 0, 0xC003006E, 0xC003006E},  // another device under the disk's number
      {"sameDisk#2", 0, 0, 0xC003006E, 0xC003006E},
      {"getDriveLetters", 0, 0, 0xE003120B, 0xE003120B},
      {"deleteMountPoint", 0, 0, 0, 0},
      {"vdsDeletePartitions", 0xC0030015, 0, 0, kNotTaken},
      {"openPhysical#2", 0, 0, 0xC003006E, kNotTaken},
      {"updateProperties", 0, 0, 0, kNotTaken},
      {"openVolume", 0, 0, 0xC003006E, 0xC003006E},
      {"dismount", 0, 0, 0, 0},
      {"zeroSectors", 0, 0xC003001D, 0xC003001D, 0xC003001D},
      {"zeroSectors", 0, 0, 0xC0030451, 0xC0030451},
      {"createLayout", 0, 0xC0030013, 0xC0030013, 0xC0030013},
      {"createLayout", 0, 0, 0xC0030451, 0xC0030451},
      {"closeDrive#1", 0, 0, 0, 0xC0030005},  // Vista: the drive's close at step 5 is not tested
      {"closeDrive#2", 0, 0, 0xC0030005, 0},
      {"waitMain", 0, 0, 0xC00305B4, 0xC00305B4},
      {"waitMain", 0xC00304C7, 0, 0xC00304C7, 0xC00304C7},
      {"formatVds", 0xE0031202, 0, 0xE0031202, kNotTaken},
      {"format", 0xE0031202, 0, kNotTaken, 0xE0031202},
      {"openPhysical#3", 0, 0, 0xC003006E, kNotTaken},
      {"writeMbr", 0, 0, 0xC003001D, 0xC003001D},
      {"writeSbr", 0, 0, 0xC003001D, 0xC003001D},
      {"writeSbr", 0xC0030015, 0, 0xC0030015, 0xC0030015},
      {"volumeNameMain", 0, 0, 0xC0030495, 0xC0030495},
      {"mountVolume#1", 0, 0, 0xE003120C, 0xE003120C},
      {"setAttributes", 0, 0, 0, 0},
      {"openLogical", 0, 0, 0xC003006E, 0xC003006E},
      {"writePbr", 0, 0, 0xC003001D, 0xC003001D},
      {"remount#1", 0, 0, 0xE0031209, 0xE0031209},
      {"extract", 0, 0, 0xE0031208, 0xE0031208},
      {"extract", 0xE0031207, 0, 0xE0031207, 0xE0031207},
      {"patchXp", 0, 0, 0xE003120A, 0xE003120A},
      {"chkdsk", 0xC003001F, 0, 0xC003001F, 0xC003001F},
  };
  for (bool vista : {true, false}) {
    for (const auto& c : cases) {
      const uint32_t expected = vista ? c.vista : c.xp;
      if (expected == kNotTaken) continue;
      SCOPED_TRACE(std::string(vista ? "Vista " : "XP ") + (c.failAt[0] ? c.failAt : "no failure"));
      World world;
      world.failAt = c.failAt;
      world.failStatus = c.failStatus;
      world.failWriteError = c.failWriteError;
      LogCapture log;
      const int32_t result = RunSequence(vista, world, kFileSystemNtfs, true);
      EXPECT_EQ(static_cast<uint32_t>(result), expected);
      EXPECT_TRUE(world.open.empty()) << "a handle was left open";
      // Nothing after the failing step ran but the end step: handles closed, the letter given back.
      const std::string failAt = c.failAt;
      // A run that ended with 0, or failed at patchXp or chkdsk, may go on after the failing step,
      // so only the other failures get the trace check.
      const bool continues = failAt.empty() || expected == 0 || failAt == "patchXp" || failAt == "chkdsk";
      if (!continues) {
        // Finds the trace index of the n-th call of the failing step, e.g. "sameDisk#2" stops at
        // the second "sameDisk" entry and a bare name at the first.
        std::string step = failAt.substr(0, failAt.find('#'));
        int nth = failAt.find('#') == std::string::npos ? 1 : std::stoi(failAt.substr(failAt.find('#') + 1));
        size_t at = 0;
        for (int seen = 0; at < world.trace.size(); ++at)
          if (world.trace[at] == step && ++seen == nth) break;
        ASSERT_LT(at, world.trace.size());
        // After the failure only the end step may run: closing handles and getting the old
        // volume's name and mount back.
        for (size_t i = at + 1; i < world.trace.size(); ++i)
          EXPECT_TRUE(world.trace[i] == "closeDrive" || world.trace[i] == "volumeName0" ||
                      world.trace[i] == "mountVolume")
              << "step " << world.trace[i] << " ran after the failure";
      }
      // A failure gives the disk's volume its letter back; success leaves the letter in place.
      const bool negative = result < 0;
      // Failures at the first open, the first disk check or the letter lookup come before the
      // letters were read, so there is nothing to remount and no "Re-mounted" line is logged.
      const bool hasLetter = !std::string(c.failAt).starts_with("openPhysical#1") &&
                             !std::string(c.failAt).starts_with("sameDisk#1") &&
                             !std::string(c.failAt).starts_with("getDriveLetters");
      EXPECT_EQ(log.Count("Re-mounted volume as ") > 0, negative && hasLetter);
      // The letter stays F after success and after failures at patchXp, remount, extract and
      // chkdsk; every other failure clears it to 0.
      EXPECT_EQ(PEIsoWriterDriveLetter.load(),
                result == 0 || std::string(c.failAt) == "patchXp" || std::string(c.failAt).starts_with("remount") ||
                        std::string(c.failAt) == "extract" || std::string(c.failAt) == "chkdsk"
                    ? u'F'
                    : u'\0');
      if (result == 0) {
        EXPECT_EQ(world.extractTarget, u"F:");
        EXPECT_TRUE(world.extractHadSink);  // without one the extraction would only scan
      }
    }
  }
}

// The stage texts come from `context.progress`; only the Vista sequence goes through VDS.
TEST(PEIsoWriterSequences, StageTextsAndVdsOnlyInTheVistaSequence) {
  for (bool vista : {true, false}) {
    World world;
    RecordingSink sink;
    Disk disk(7);
    disk.size = 8ull << 30;
    PEIsoWriterContext context;
    context.options.disk = &disk;
    context.isoPath = u"C:\\pe.iso";
    context.progress = &sink;
    ImageReport report(u"");
    report.isIso = true;
    ErrorStatus = 0;
    SetPEIsoWriterSteps(world.Steps());
    int32_t r = vista ? MakeBootableDiskVista(&context, &report) : MakeBootableDiskXP(&context, &report);
    ResetPEIsoWriterSteps();
    EXPECT_EQ(r, 0);
    if (vista) {
      // Vista reports stage ids 111, 116 and 117 in this order, while XP reports none.
      EXPECT_EQ(sink.ids(), (std::vector<unsigned>{111, 116, 117}));
      EXPECT_EQ(world.calls["vdsDeletePartitions"], 1);
      EXPECT_EQ(world.calls["formatVds"], 1);
      // Vista opens the physical disk three times against XP's once, because it opens it again
      // after the VDS steps.
      EXPECT_EQ(world.calls["openPhysical"], 3);
    } else {
      EXPECT_TRUE(sink.ids().empty());
      EXPECT_EQ(world.calls["vdsDeletePartitions"], 0);
      EXPECT_EQ(world.calls["format"], 1);
      EXPECT_EQ(world.calls["openPhysical"], 1);
      EXPECT_EQ(world.calls["deleteLayout"], 2);  // once whatever the image, once in the reset
    }
    // FAT32: no file-indexing change and no disk check.
    EXPECT_EQ(world.calls["setAttributes"], 0);
    EXPECT_EQ(world.calls["chkdsk"], 0);
  }
}

// The image is on the target if its drive letter C is among the target's letters, wherever it sits
// in the list, or if diskOfPath names disk 7.
TEST(PEIsoWriterSequences, ImageOnTheTargetIsRefusedBeforeAnyLetterIsRemoved) {
  struct Case {
    const char* what;
    std::u16string letters;
    int isoDisk;
  };
  // The image is C:\images\pe.iso; the target's letters, and which disk holds the image.
  const std::vector<Case> cases = {
      {"last letter", u"FGC", -1},
      {"first letter", u"CFG", -1},
      {"same disk under another letter", u"FG", 7},
      {"same disk without letters", u"", 7},
  };
  for (bool vista : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      World world;
      world.letters = c.letters;
      world.isoDisk = c.isoDisk;
      LogCapture log;
      // Refused with 0xC0030005 before any letter is removed or any sector is zeroed, with exactly
      // one log line.
      EXPECT_EQ(static_cast<uint32_t>(RunSequence(vista, world, kFileSystemFat32, false)), 0xC0030005u);
      EXPECT_EQ(world.calls["deleteMountPoint"], 0);
      EXPECT_EQ(world.calls["zeroSectors"], 0);
      EXPECT_EQ(log.Count("ABORTED: Cannot use an image that is located on the target drive!\n"), 1);
    }
  }
}

// Letters are removed from the last to the first, and the new volume is then mounted at the first
// letter.
TEST(PEIsoWriterSequences, LettersRemovedLastFirstAndTheFirstKept) {
  World world;
  world.letters = u"FGH";
  ASSERT_EQ(RunSequence(true, world, kFileSystemFat32, false), 0);
  // Entries 0 to 2 are the removals of H, G and F; entry 3 is the mount of the new volume.
  ASSERT_GE(world.mountPoints.size(), 4u);
  EXPECT_EQ(world.mountPoints[0], u"H:\\");
  EXPECT_EQ(world.mountPoints[1], u"G:\\");
  EXPECT_EQ(world.mountPoints[2], u"F:\\");
  EXPECT_EQ(world.mountPoints[3], u"F:\\");  // the new volume
  EXPECT_EQ(PEIsoWriterDriveLetter.load(), u'F');

  // A disk without letters logs this and takes the free letter K.
  World none;
  none.letters = u"";
  LogCapture log;
  ASSERT_EQ(RunSequence(true, none, kFileSystemFat32, false), 0);
  EXPECT_EQ(log.Count("No drive letter was assigned...\n"), 1);
  EXPECT_EQ(PEIsoWriterDriveLetter.load(), u'K');

  // No letter on the disk and no free letter either ends the job with 0xE003120B.
  World full;
  full.letters = u"";
  full.failAt = "unusedDriveLetter";
  EXPECT_EQ(static_cast<uint32_t>(RunSequence(true, full, kFileSystemFat32, false)), 0xE003120Bu);
}

// The first mount fails with ERROR_DIR_NOT_EMPTY; the job asks for another free letter, which is L
// once a mount has been tried.
TEST(PEIsoWriterSequences, FreeLetterTakenMeanwhileIsReplaced) {
  World world;
  world.letters = u"";
  world.unused = u'K';
  PEIsoWriterSteps steps = world.Steps();
  int mounts = 0;
  steps.mountVolume = [&](char16_t* point, const char16_t*) {
    world.mountPoints.push_back(point);
    if (++mounts > 1) return true;
    platform::SetLastError(ERROR_DIR_NOT_EMPTY);
    return false;
  };
  steps.unusedDriveLetter = [&]() { return mounts ? u'L' : u'K'; };
  Disk disk(7);
  disk.size = 8ull << 30;
  PEIsoWriterContext context;
  context.options.disk = &disk;
  context.isoPath = u"C:\\pe.iso";
  ImageReport report(u"");
  report.isIso = true;
  ErrorStatus = 0;
  SetPEIsoWriterSteps(steps);
  EXPECT_EQ(MakeBootableDiskVista(&context, &report), 0);
  ResetPEIsoWriterSteps();
  EXPECT_EQ(world.mountPoints, (std::vector<std::u16string>{u"K:\\", u"L:\\"}));
  EXPECT_EQ(PEIsoWriterDriveLetter.load(), u'L');
}

// A volume over the whole disk, without a partition table, is the disk's own device: the disk's lock
// holds it and its dismount goes through the disk's handle, with no second open of the device.
TEST(PEIsoWriterSequences, AWholeDiskVolumeIsHeldThroughTheDisksLock) {
  // For both sequences, a whole-disk volume never gets its own openVolume call and is dismounted
  // once, through the disk's handle.
  for (bool vista : {true, false}) {
    SCOPED_TRACE(vista ? "Vista" : "XP");
    World world;
    world.wholeDiskVolume = true;
    ASSERT_EQ(RunSequence(vista, world, kFileSystemFat32, false), 0);
    EXPECT_EQ(world.calls["openVolume"], 0);
    EXPECT_EQ(world.calls["dismount"], 1);
    EXPECT_TRUE(world.open.empty());
  }
}

// Something that keeps the drive once its volumes were to go down (a volume that stays mounted, a
// writer) refuses the drive before anything is written, and names the holder for the window; so
// does one that keeps the disk from being opened at all.
TEST(PEIsoWriterSequences, ADriveInUseIsRefusedBeforeAnythingIsWritten) {
  // Runs with every step succeeding and with the first open of the disk failing; both must end in
  // the same refusal.
  for (bool vista : {true, false}) {
    for (const char* failAt : {"", "openPhysical#1"}) {
      SCOPED_TRACE(std::string(vista ? "Vista" : "XP") + (failAt[0] ? ", the disk does not open" : ""));
      World world;
      world.failAt = failAt;
      // The holder text must reach both the refusal's subject and the log line unchanged.
      world.holders = "sleep (PID 42), dm-3";
      LogCapture log;
      EXPECT_EQ(static_cast<uint32_t>(RunSequence(vista, world, kFileSystemFat32, false)), 0xC003006Eu);
      // None of the steps that write to the disk may have been called.
      for (const char* write : {"vdsDeletePartitions", "zeroSectors", "deleteLayout", "createLayout"})
        EXPECT_EQ(world.calls[write], 0) << write;
      EXPECT_TRUE(world.open.empty());
      const PrecheckRefusal refusal = PEIsoWriterLastOutcome().refusal;
      EXPECT_EQ(refusal.cause, PrecheckCause::kDriveInUse);
      EXPECT_EQ(refusal.subject, "sleep (PID 42), dm-3");
      EXPECT_EQ(log.Count("Refusing to write the drive: it is in use by sleep (PID 42), dm-3\n"), 1);
    }
  }
}

// The first cycle fails with 1164 and the second succeeds, so there are exactly two calls and one
// success line.
TEST(PEIsoWriterSequences, CycleRetriedOnceAfterBusy) {
  World world;
  world.failAt = "cycleDevice#1";
  LogCapture log;
  ASSERT_EQ(RunSequence(true, world, kFileSystemFat32, false), 0);
  EXPECT_EQ(world.calls["cycleDevice"], 2);
  EXPECT_EQ(log.Count("Successfully cycled device\n"), 1);
}

// With isIso false, the head and tail sectors are never zeroed in either sequence.
TEST(PEIsoWriterSequences, NonIsoImagesSkipTheReset) {
  for (bool vista : {true, false}) {
    World world;
    ASSERT_EQ(RunSequence(vista, world, kFileSystemFat32, false, false), 0);
    EXPECT_EQ(world.calls["zeroSectors"], 0);
  }
}

// The first argument is the total and the second the bytes done: 50 of 200 gives 25. A total of 0
// reports nothing, 8e9 of 8e9 needs 64-bit math to give 100, and a null sink is ignored; every
// call returns 0.
TEST(PEIsoWriterCopy, ProgressRoutineReportsPercentOfBytes) {
  RecordingSink sink;
  EXPECT_EQ(CopyProgressRoutine(0, 0, &sink), 0u);
  EXPECT_TRUE(sink.percents().empty());
  EXPECT_EQ(CopyProgressRoutine(200, 50, &sink), 0u);
  EXPECT_EQ(CopyProgressRoutine(8000000000ll, 8000000000ll, &sink), 0u);
  EXPECT_EQ(CopyProgressRoutine(100, 1, nullptr), 0u);
  EXPECT_EQ(sink.percents(), (std::vector<int>{25, 100}));
  EXPECT_EQ(sink.ids(), (std::vector<unsigned>{113, 113}));
}

TEST(PEIsoWriterCopy, CopiesAndRemovesAPartialTarget) {
  // Q: is mapped onto a host folder, and Host() gives the host path of a file in it.
  VolumeSandbox volume(u'Q');
  // A 3 MiB source, large enough for more than one progress report.
  WriteFileBytes(volume.Host("source.wim"), std::string(3 << 20, 'w'));
  RecordingSink sink;
  ASSERT_TRUE(CopyFileWithProgress(u"Q:\\source.wim", u"Q:\\copy.wim", CopyProgressRoutine, &sink));
  EXPECT_EQ(ReadFileBytes(volume.Host("copy.wim")), std::string(3 << 20, 'w'));
  ASSERT_FALSE(sink.percents().empty());
  EXPECT_EQ(sink.percents().back(), 100);
  // A target folder that does not exist: nothing is left behind.
  EXPECT_FALSE(CopyFileWithProgress(u"Q:\\source.wim", u"Q:\\missing\\copy.wim", nullptr, nullptr));
  EXPECT_FALSE(CopyFileWithProgress(u"Q:\\absent.wim", u"Q:\\copy2.wim", nullptr, nullptr));
  EXPECT_EQ(platform::GetPathAttributes(u"Q:\\copy2.wim"), INVALID_FILE_ATTRIBUTES);
}

// The job runs on a worker thread; Start only checks the busy flag and the options before handing
// over.
TEST(PEIsoWriterStart, RefusedImageFinishesWithMinusOneAndSecondJobIsRefused) {
  VolumeSandbox volume(u'Q');
  WriteFileBytes(volume.Host("not-an-image.iso"), std::string(4096, 'x'));
  Disk disk(61);
  disk.size = 1ull << 30;
  PEIsoWriterOptions options;
  options.disk = &disk;
  RecordingSink sink;
  // A job is running: the next one is refused and its sink is never called.
  PEIsoWriterBusy = true;
  PEIsoWriter writer;
  EXPECT_FALSE(writer.Start(&options, u"Q:\\not-an-image.iso", nullptr, &sink));
  PEIsoWriterBusy = false;
  // Nothing to write to: refused, and the flag stays clear.
  PEIsoWriterOptions noDisk;
  // No disk in the options is refused at once, without setting the flag.
  EXPECT_FALSE(writer.Start(&noDisk, u"Q:\\not-an-image.iso", nullptr, &sink));
  EXPECT_FALSE(PEIsoWriterBusy.load());
  // A file of 'x' bytes is not an image, so the job finishes with -1.
  ASSERT_TRUE(writer.Start(&options, u"Q:\\not-an-image.iso", nullptr, &sink));
  ASSERT_TRUE(sink.WaitFinished());
  // The flag is cleared after Finish returns, so the test polls for up to 2 s before checking it.
  for (int i = 0; i < 200 && PEIsoWriterBusy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(PEIsoWriterBusy.load());
  EXPECT_TRUE(sink.busyAtFinish);  // still set while the sink runs
  EXPECT_EQ(sink.finished, (std::vector<int>{-1}));

  // Without a context the worker only clears the flag.
  PEIsoWriterBusy = true;
  // A null context returns 0 and only clears the flag.
  EXPECT_EQ(PEIsoWriterWorker(nullptr), 0u);
  EXPECT_FALSE(PEIsoWriterBusy.load());
}

// What the precheck refuses, by the report's facts and the options; every refusal names its cause.
// Windows and PE images, GRUB 2 and Grub4DOS under BIOS, and images with a removable-media UEFI
// loader go on as they are.
TEST(PEIsoWriterPrecheck, RefusalsNameTheirCause) {
  Disk disk(7);
  disk.size = disk.diskSize = 8ull << 30;
  disk.sectorSize = 512;
  struct Case {
    const char* what;
    std::function<void(ImageReport&, PEIsoWriterOptions&)> change;
    std::string cause;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a Windows ISO", [](ImageReport&, PEIsoWriterOptions&) {}, ""},
      {"a file of 4 GiB and one byte on FAT32",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.largestFilePath = "/sources/install.wim";
         // One byte over 4 GiB (4294967297) is refused on FAT32; 0xFFFFFFFF is the largest size it
         // takes.
         r.largestFileSize = 0x100000001ull;
       },
       "/sources/install.wim is 4294967297 bytes, larger than FAT32 holds"},
      {"a file of 4 GiB less one byte on FAT32",
       [](ImageReport& r, PEIsoWriterOptions&) { r.largestFileSize = 0xFFFFFFFFull; }, ""},
      {"a file of 4 GiB and one byte on NTFS",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.largestFileSize = 0x100000001ull;
         o.fileSystem = kFileSystemNtfs;
       },
       ""},
      {"the longest path one unit short of the limit",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.longestPath = "/a/b";
         // The path's length on the drive is its units plus 2 against a limit of 259: 257 units
         // gives 259 and passes, 258 gives 260 and is refused.
         r.longestPathUnits = 257;
       },
       ""},
      {"the longest path at the limit",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.longestPath = "/a/b";
         r.longestPathUnits = 258;
       },
       "/a/b: the path on the drive is 260 characters, more than 259"},
      {"a name the host cannot hold", [](ImageReport& r, PEIsoWriterOptions&) { r.overlongName = "/docs/long"; },
       "/docs/long: a name longer than the 255 bytes"},
      {"names that land on one name",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.unwritableNames = true;
         r.unwritableName = "/SETUP.TXT";
       },
       "/SETUP.TXT: a name that cannot be written"},
      {"GRUB 2 for BIOS under BIOS",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.hasBootmgr = false;
         r.efiBits = 0;
         r.uefiLoaderBits = 0;
         r.hasGrub2 = true;
       },
       ""},
      {"GRUB 2 for BIOS under UEFI",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.hasBootmgr = false;
         r.efiBits = 0;
         r.uefiLoaderBits = 0;
         r.hasGrub2 = true;
         o.partitionStyle = kPartitionStyleGpt;
         o.targetType = kBootTargetUefi;
       },
       "no UEFI loader"},
      {"Grub4DOS under BIOS",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.hasBootmgr = false;
         r.efiBits = 0;
         r.uefiLoaderBits = 0;
         r.hasGrldr = true;
       },
       ""},
      // The firmware starts only a removable-media loader, whatever Windows loaders the image has.
      {"an XP-style PE without UEFI loader under UEFI",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.hasBootmgr = false;
         r.efiBits = 0;
         r.uefiLoaderBits = 0;
         r.winPeBits = 0x7;
         o.targetType = kBootTargetUefi;
       },
       "no UEFI loader"},
      {"bootmgr without UEFI loader under UEFI on GPT FAT32",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.efiBits = 0;
         r.uefiLoaderBits = 0;
         o.partitionStyle = kPartitionStyleGpt;
         o.targetType = kBootTargetUefi;
       },
       "no UEFI loader"},
      {"bootmgr and bootmgr.efi at the root only, under UEFI on GPT NTFS",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.hasBootmgrEfi = true;
         r.efiBits = 1u << 0;
         r.uefiLoaderBits = 0;
         o.fileSystem = kFileSystemNtfs;
         o.partitionStyle = kPartitionStyleGpt;
         o.targetType = kBootTargetUefi;
       },
       "no UEFI loader"},
      {"only a UEFI loader, under BIOS", [](ImageReport& r, PEIsoWriterOptions&) { r.hasBootmgr = false; }, ""},
      {"only a 32-bit UEFI loader, under UEFI",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.hasBootmgr = false;
         r.efiBits = 1u << 1;
         r.uefiLoaderBits = 1u << 1;
         o.targetType = kBootTargetUefi;
       },
       ""},
      {"the loader only inside efi.img, under UEFI",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.hasBootmgr = false;
         r.efiBits = 0x80;
         r.uefiLoaderBits = 1u << 3;
         o.targetType = kBootTargetUefi;
       },
       ""},
      {"bootmgr.efi alone, under BIOS",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.hasBootmgr = false;
         r.hasBootmgrEfi = true;
         r.efiBits = 1u << 0;
         r.uefiLoaderBits = 0;
       },
       "no loader the BIOS boot code starts"},
      {"a BOOTX64.EFI that is no x64 PE image, under UEFI",
       [](ImageReport& r, PEIsoWriterOptions& o) {
         r.uefiLoaderBits = 0;
         o.partitionStyle = kPartitionStyleGpt;
         o.targetType = kBootTargetUefi;
       },
       "no UEFI loader"},
      {"no loader at all, under BIOS",
       [](ImageReport& r, PEIsoWriterOptions&) {
         r.hasBootmgr = false;
         r.efiBits = 0;
         r.uefiLoaderBits = 0;
       },
       "no loader the BIOS boot code starts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageReport report(u"");
    report.isIso = true;
    report.projectedBytes = 1 << 20;
    report.hasBootmgr = true;
    report.efiBits = report.uefiLoaderBits = 1u << 3;  // bootx64.efi
    PEIsoWriterOptions options;
    options.disk = &disk;
    c.change(report, options);
    const std::string refusal = ImageRefusal(options, report).logLine;
    if (c.cause.empty())
      EXPECT_EQ(refusal, "");
    else
      EXPECT_NE(refusal.find(c.cause), std::string::npos) << refusal;
  }
  // Every kind from 0 up to kFileSystemKindCount inclusive is tried; only FAT16, FAT32 and NTFS
  // are accepted.
  for (uint8_t kind = 0; kind <= kFileSystemKindCount; ++kind) {
    PEIsoWriterOptions options;
    options.fileSystem = kind;
    const bool writable = kind == kFileSystemFat16 || kind == kFileSystemFat32 || kind == kFileSystemNtfs;
    EXPECT_EQ(FileSystemRefusal(options).empty(), writable) << int{kind};
  }
}

// What the window words a refusal with: the file or path, the sizes and the file system.
TEST(PEIsoWriterPrecheck, RefusalsCarryWhatTheWindowNames) {
  Disk disk(7);
  disk.size = disk.diskSize = 8ull << 30;
  disk.sectorSize = 512;
  // A Windows ISO with a 64-bit UEFI loader.
  auto windowsIso = [](ImageReport& r) {
    r.isIso = true;
    r.projectedBytes = 1 << 20;
    r.hasBootmgr = true;
    r.efiBits = r.uefiLoaderBits = 1u << 3;
  };
  PEIsoWriterOptions options;
  options.disk = &disk;
  {
    ImageReport r(u"");
    windowsIso(r);
    r.largestFilePath = "/sources/install.wim";
    // Exactly 4 GiB is already over the FAT32 limit of 0xFFFFFFFF bytes.
    r.largestFileSize = 0x100000000ull;
    const PrecheckRefusal refusal = ImageRefusal(options, r);
    EXPECT_EQ(refusal.cause, PrecheckCause::kFileTooLarge);
    EXPECT_EQ(refusal.subject, "/sources/install.wim");
    EXPECT_EQ(refusal.size, 0x100000000ull);
    EXPECT_EQ(refusal.limit, 0xFFFFFFFFull);
    EXPECT_EQ(refusal.fileSystem, "FAT32");
  }
  {
    ImageReport r(u"");
    windowsIso(r);
    // 9 GiB projected on an 8 GiB disk is refused, with the disk size as the limit.
    r.projectedBytes = 9ull << 30;
    const PrecheckRefusal refusal = ImageRefusal(options, r);
    EXPECT_EQ(refusal.cause, PrecheckCause::kImageTooLarge);
    EXPECT_EQ(refusal.size, 9ull << 30);
    EXPECT_EQ(refusal.limit, 8ull << 30);
  }
  {
    ImageReport r(u"");
    windowsIso(r);
    // A non-ASCII path passes into the subject byte for byte, while its size comes from
    // longestPathUnits, 258 + 2 = 260.
    r.longestPath = "/\xe7\xa8\x8b\xe5\xba\x8f/a";
    r.longestPathUnits = 258;
    const PrecheckRefusal refusal = ImageRefusal(options, r);
    EXPECT_EQ(refusal.cause, PrecheckCause::kPathTooLong);
    EXPECT_EQ(refusal.subject, "/\xe7\xa8\x8b\xe5\xba\x8f/a");
    EXPECT_EQ(refusal.size, 260u);
    EXPECT_EQ(refusal.limit, 259u);
  }
  {
    // For UEFI, a cut x64 loader is named with its length and the length its image needs; beside a
    // whole IA32 loader, or for BIOS with bootmgr, the drive is written.
    ImageReport r(u"");
    windowsIso(r);
    r.uefiLoaderBits = 0;
    r.cutUefiLoader = "/efi/boot/bootx64.efi";
    r.cutUefiLoaderSize = 4096;
    r.cutUefiLoaderNeeds = 1434112;
    PEIsoWriterOptions uefi = options;
    uefi.partitionStyle = kPartitionStyleGpt;
    uefi.targetType = kBootTargetUefi;
    const PrecheckRefusal refusal = ImageRefusal(uefi, r);
    EXPECT_EQ(refusal.cause, PrecheckCause::kUefiLoaderCut);
    EXPECT_EQ(refusal.subject, "/efi/boot/bootx64.efi");
    EXPECT_EQ(refusal.size, 4096u);
    EXPECT_EQ(refusal.limit, 1434112u);
    // The same report passes under the default BIOS options, and passes under UEFI once a whole
    // IA32 loader is present.
    EXPECT_TRUE(ImageRefusal(options, r).empty());
    r.uefiLoaderBits = 1u << 1;
    EXPECT_TRUE(ImageRefusal(uefi, r).empty());
  }
  PEIsoWriterOptions exfat = options;
  exfat.fileSystem = kFileSystemExFat;
  // exFAT is refused as a file system and named in the refusal.
  EXPECT_EQ(FileSystemRefusal(exfat).cause, PrecheckCause::kFileSystem);
  EXPECT_EQ(FileSystemRefusal(exfat).fileSystem, "exFAT");
}

// A written drive that starts in less than the chosen mode says so, by the loaders it gets (a PE
// image of its name's machine): only under UEFI when chosen for BIOS without a loader the BIOS boot
// code starts, only on 32-bit firmware when its only UEFI loader is the 32-bit one, only on the
// firmware of its loaders' machines when none is for x64 or IA32.
TEST(PEIsoWriterPrecheck, WhereTheStickStartsFollowsItsLoaders) {
  Disk disk(7);
  disk.size = disk.diskSize = 8ull << 30;
  disk.sectorSize = 512;
  // Loader bits by machine; kInEfiImg marks a loader found only inside efi.img.
  constexpr uint8_t kIa32 = 1u << 1, kIa64 = 1u << 2, kX64 = 1u << 3, kArm = 1u << 4, kAa64 = 1u << 5, kEbc = 1u << 6,
                    kInEfiImg = 0x80;
  struct Case {
    const char* what;
    uint8_t target;
    bool biosLoader;  // GRUB 2 for BIOS
    uint8_t efiBits;
    uint8_t uefiLoaderBits;
    DriveStartsOnly startsOnly;
    const char* machines;
  };
  const Case cases[] = {
      {"BIOS loader and a 64-bit UEFI loader, for BIOS", kBootTargetBios, true, kX64, kX64, DriveStartsOnly::kAsChosen,
       ""},
      {"BIOS loader and only a 32-bit UEFI loader, for BIOS", kBootTargetBios, true, kIa32, kIa32,
       DriveStartsOnly::kAsChosen, ""},
      {"only a 64-bit UEFI loader, for BIOS", kBootTargetBios, false, kX64, kX64, DriveStartsOnly::kUefi, ""},
      {"only the loader in efi.img, for BIOS", kBootTargetBios, false, kInEfiImg, kX64, DriveStartsOnly::kUefi, ""},
      {"only a 32-bit UEFI loader, for BIOS", kBootTargetBios, false, kIa32, kIa32, DriveStartsOnly::kUefi32, ""},
      {"both UEFI loaders, for UEFI", kBootTargetUefi, false, kIa32 | kX64, kIa32 | kX64, DriveStartsOnly::kAsChosen,
       ""},
      {"only a 32-bit UEFI loader, for UEFI", kBootTargetUefi, true, kIa32 | 1u /* bootmgr.efi */, kIa32,
       DriveStartsOnly::kUefi32, ""},
      {"only a 32-bit loader in efi.img, for UEFI", kBootTargetUefi, false, kInEfiImg, kIa32, DriveStartsOnly::kUefi32,
       ""},
      // BOOTX64.EFI that is no x64 PE image beside a real BOOTIA32.EFI.
      {"a 32-bit loader and a BOOTX64.EFI that is none, for UEFI", kBootTargetUefi, false, kIa32 | kX64, kIa32,
       DriveStartsOnly::kUefi32, ""},
      {"only an ARM64 loader, for UEFI", kBootTargetUefi, false, kAa64, kAa64, DriveStartsOnly::kUefiOtherMachines,
       "ARM64"},
      {"only an ARM64 loader in efi.img, for BIOS", kBootTargetBios, false, kInEfiImg, kAa64,
       DriveStartsOnly::kUefiOtherMachines, "ARM64"},
      {"IA64, ARM and EBC loaders, for UEFI", kBootTargetUefi, false, kIa64 | kArm | kEbc, kIa64 | kArm | kEbc,
       DriveStartsOnly::kUefiOtherMachines, "IA64/ARM/EBC"},
      {"32-bit and ARM64 loaders, for UEFI", kBootTargetUefi, false, kIa32 | kAa64, kIa32 | kAa64,
       DriveStartsOnly::kUefiOtherMachines, "IA32/ARM64"},
      {"x64 and ARM64 loaders, for UEFI", kBootTargetUefi, false, kX64 | kAa64, kX64 | kAa64,
       DriveStartsOnly::kAsChosen, ""},
      {"an ARM64 loader beside GRUB 2 for BIOS, for BIOS", kBootTargetBios, true, kAa64, kAa64,
       DriveStartsOnly::kAsChosen, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageReport r(u"");
    r.isIso = true;
    r.projectedBytes = 1 << 20;
    r.hasGrub2 = c.biosLoader;
    r.efiBits = c.efiBits;
    r.uefiLoaderBits = c.uefiLoaderBits;
    PEIsoWriterOptions options;
    options.disk = &disk;
    options.targetType = c.target;
    // UEFI targets get GPT and BIOS targets get MBR, so every case passes the precheck.
    options.partitionStyle = c.target == kBootTargetUefi ? kPartitionStyleGpt : kPartitionStyleMbr;
    // None of these cases is refused; where the stick starts is reported apart from any refusal.
    EXPECT_TRUE(ImageRefusal(options, r).empty());
    const DriveStartsOnly startsOnly = StartsOnly(options, r);
    EXPECT_EQ(startsOnly, c.startsOnly);
    // The machine names are checked only for the other-machines result; they are joined with "/",
    // e.g. "IA32/ARM64".
    if (startsOnly == DriveStartsOnly::kUefiOtherMachines) {
      EXPECT_EQ(UefiLoaderMachines(r.uefiLoaderBits), c.machines);
    }
  }
}
