// Direct backup and restore: the starters' refusals, the workers' finish codes with engines of the
// test, and the Windows-inspection functions on volumes the test lays out.
#include "images/native_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "disk/disk_model.h"
#include "disk/operation_counter.h"
#include "images/disk_image_file.h"
#include "images/image_ops.h"
#include "platform/offline_hive.h"
#include "platform/volume_namespace.h"
#include "support/log_capture.h"
#include "support/progress_recorder.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;

namespace {

class FakeEngine : public ImageOps {
 public:
  bool Apply(DiskImageFile* image, RestoreParams* request, Progress*) override {
    // Apply records GetType() of the image it gets, so the restore test can match the kind read
    // from the header against the engine that was called.
    ++applies;
    appliedType = image->GetType();
    (void)request;
    return result;
  }
  bool Capture(BackupParams* request, Progress*) override {
    ++captures;
    // Kept as seen at call time. The backup test compares it with the rate left in the request
    // afterwards, so a rate the wrapper sets before capturing shows up in both places.
    capturedRate = request->compressionRate;
    return result;
  }
  bool result = true;
  // capturedRate starts at -1 so that "never captured" differs from a capture at rate 0.
  int applies = 0, captures = 0, appliedType = 0, capturedRate = -1;
};

// Writes nothing. It only counts WriteTool and Release calls, so the restore test can check that
// the provider is released once per job and that no tool is written to a target without Windows.
class CountingProvider : public RunOnceToolProvider {
 public:
  bool WriteTool(const char16_t*, const void*, uint32_t, int) override {
    ++writes;
    return true;
  }
  void Release() override { ++releases; }
  int writes = 0, releases = 0;
};

class NativeWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ghost engine comes first and the WIM engine second. Clearing both in TearDown keeps a
    // later test from reaching this fixture's destroyed engines.
    NativeWrapper::SetEngines(&ghost_, &wim_);
    // Paths from volume_ carry this letter too, as the "T:\images.zip" log line shows.
    partition_.drivePath = u"T:";
  }
  void TearDown() override { NativeWrapper::SetEngines(nullptr, nullptr); }

  std::u16string Image(const std::string& name, const std::string& bytes) {
    WriteFileBytes(volume_.Host(name), bytes);
    return volume_.Path(WideString::FromUtf8(name.c_str()).GetText());
  }

  VolumeSandbox volume_;
  FakeEngine ghost_, wim_;
  Disk disk_{63};
  // The letterless partitions in the tests use number 2 and a different volume name, and get no
  // drive path; this one is number 1 with drive path T:.
  Partition partition_{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 1, &disk_};
};

// Both headers are 32 bytes. The restore refusals show that the two lead bytes alone are not
// enough to be taken as an image.
const std::string kGhostHeader = std::string("\xFE\xEF", 2) + std::string(30, '\x01');
const std::string kWimHeader = std::string("MSWIM\0\0\0", 8) + std::string(24, '\x02');

}  // namespace

// Every refusal comes from the starter itself, before any worker runs: no source partition, a
// partition with no drive path, a folder where the image should go, and an existing read-only
// image. None of them captures or reports progress.
TEST_F(NativeWrapperTest, BackupRefusalsLeaveTheSinkAlone) {
  NativeWrapper* wrapper = NativeWrapper::Instance();
  FinishRecorder sink;
  BackupParams request;
  request.fileType = BACKUP_FILE_WIM;
  request.imagePath = volume_.Path(u"备份.wim").c_str();
  EXPECT_FALSE(wrapper->Backup(&request, &sink));  // no partition
  Partition letterless{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}", 2, &disk_};
  request.sourcePartition = &letterless;
  EXPECT_FALSE(wrapper->Backup(&request, &sink));
  request.sourcePartition = &partition_;
  std::filesystem::create_directories(volume_.Host("folder.wim"));
  request.imagePath = volume_.Path(u"folder.wim").c_str();
  EXPECT_FALSE(wrapper->Backup(&request, &sink));
  WriteFileBytes(volume_.Host("readonly.wim"), kWimHeader);
  // With only owner_read set, the existing image cannot be opened for writing.
  std::filesystem::permissions(volume_.Host("readonly.wim"), std::filesystem::perms::owner_read);
  request.imagePath = volume_.Path(u"readonly.wim").c_str();
  EXPECT_FALSE(wrapper->Backup(&request, &sink));
  EXPECT_EQ(wim_.captures, 0);
  EXPECT_TRUE(sink.percents().empty());
}

// Backup returns true once the worker is under way; the finish code comes later through the sink.
// Type 7 is none of the known kinds: the worker fails it without calling either engine, and rate
// -1 skips the rate checks.
TEST_F(NativeWrapperTest, BackupWorkerFinishesOnceWithItsCode) {
  const struct {
    int32_t fileType;
    bool engineResult;
    int expected;
    int ghostCaptures, wimCaptures, rate;
  } kCases[] = {
      {BACKUP_FILE_GHO, true, 0, 1, 0, 0},
      {BACKUP_FILE_WIM, true, 0, 0, 1, 0},
      {BACKUP_FILE_ESD, true, 0, 0, 1, 2},  // an ESD is always solid LZMS
      {BACKUP_FILE_WIM, false, kDirectImageJobFailed, 0, 1, 0},
      {7, true, kDirectImageJobFailed, 0, 0, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fileType);
    // Assigning fresh objects clears the counters, and the addresses registered in SetUp stay
    // valid.
    ghost_ = FakeEngine();
    wim_ = FakeEngine();
    ghost_.result = wim_.result = c.engineResult;
    FinishRecorder sink;
    BackupParams request;
    request.fileType = c.fileType;
    request.sourcePartition = &partition_;
    // The suffix is .img for every type, so the engine is picked by fileType alone: a GHO request
    // still reaches the ghost engine.
    request.imagePath = volume_.Path(u"系统备份.img").c_str();
    ASSERT_TRUE(NativeWrapper::Instance()->Backup(&request, &sink));
    EXPECT_EQ(sink.WaitResult(), c.expected);
    EXPECT_EQ(ghost_.captures, c.ghostCaptures);
    EXPECT_EQ(wim_.captures, c.wimCaptures);
    // GHO and WIM keep rate 0. For ESD the wrapper writes 2 into the request before capturing, and
    // both the engine and the request show it.
    if (c.rate >= 0) {
      EXPECT_EQ((c.ghostCaptures ? ghost_ : wim_).capturedRate, c.rate);
      EXPECT_EQ(request.compressionRate, c.rate);
    }
  }
}

// Four refusals, each logged: no target, a letterless target, a file whose header is neither kind,
// and a ghost header cut to two bytes. Only the first three lines are compared as text, and the
// refused image keeps its "PK" head.
TEST_F(NativeWrapperTest, RestoreRefusalsAreLoggedAndTheImageIsNotTouched) {
  NativeWrapper* wrapper = NativeWrapper::Instance();
  FinishRecorder sink;
  RestoreParams request;
  request.imagePath = Image("a.wim", kWimHeader).c_str();
  LogCapture log;
  EXPECT_FALSE(wrapper->Restore(&request, &sink));
  Partition letterless{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}", 2, &disk_};
  request.targetPartition = &letterless;
  EXPECT_FALSE(wrapper->Restore(&request, &sink));
  request.targetPartition = &partition_;
  request.imagePath = Image("images.zip", std::string("PK\x03\x04", 4) + std::string(60, 'z')).c_str();
  EXPECT_FALSE(wrapper->Restore(&request, &sink));
  request.imagePath = Image("short.gho", "\xFE\xEF").c_str();
  EXPECT_FALSE(wrapper->Restore(&request, &sink));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Invalid drive (empty)\n");
  EXPECT_EQ(lines[1], "Invalid drive name (empty)\n");
  EXPECT_EQ(lines[2], "ImageFile T:\\images.zip invalid format\n");
  EXPECT_EQ(ghost_.applies + wim_.applies, 0);
  EXPECT_EQ(ReadFileBytes(volume_.Host("images.zip")).substr(0, 2), "PK");
}

// The header picks the engine and the suffix does not: install.esd with a WIM header goes to the
// WIM engine. Whether the engine succeeds or fails, the provider is released exactly once.
TEST_F(NativeWrapperTest, RestoreWorkerPicksTheEngineByHeaderAndReleasesTheProvider) {
  const struct {
    const char* name;
    const std::string* header;
    bool engineResult;
    int expected;
    int type;
  } kCases[] = {
      {"系统.gho", &kGhostHeader, true, 0, IMAGE_KIND_GHOST},
      {"install.esd", &kWimHeader, true, 0, IMAGE_KIND_WIM},
      {"install.wim", &kWimHeader, false, kDirectImageJobFailed, IMAGE_KIND_WIM},
      {"backup.gho", &kGhostHeader, false, kDirectImageJobFailed, IMAGE_KIND_GHOST},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ghost_ = FakeEngine();
    wim_ = FakeEngine();
    ghost_.result = wim_.result = c.engineResult;
    const std::u16string path = Image(c.name, *c.header);
    FinishRecorder sink;
    // Release only counts here, so the test still owns the provider and deletes it once the checks
    // are done.
    auto* provider = new CountingProvider;
    RestoreParams request;
    request.targetPartition = &partition_;  // a data partition: no Windows, no SOFTWARE hive
    request.imagePath = path.c_str();
    request.runOnceProvider = provider;
    ASSERT_TRUE(NativeWrapper::Instance()->Restore(&request, &sink));
    EXPECT_EQ(sink.WaitResult(), c.expected);
    const FakeEngine& used = c.type == IMAGE_KIND_GHOST ? ghost_ : wim_;
    EXPECT_EQ(used.applies, 1);
    EXPECT_EQ(used.appliedType, c.type);
    EXPECT_EQ(ghost_.applies + wim_.applies, 1);
    EXPECT_EQ(provider->releases, 1);
    EXPECT_EQ(provider->writes, 0);  // nothing to register the tool in
    // The fake engines write nothing, so the image must come back byte for byte; the wrapper
    // itself leaves it alone.
    EXPECT_EQ(ReadFileBytes(volume_.Host(c.name)), *c.header);
    delete provider;
  }
}

namespace {

// A SYSTEM hive from the program's template, changed at one header offset when `offset` is set.
void WriteSystemHive(const VolumeSandbox& volume, int offset = -1, uint8_t value = 0, size_t cutTo = 0) {
  std::filesystem::create_directories(volume.Host("Windows/system32/config"));
  const std::string host = volume.Host("Windows/system32/config/SYSTEM");
  // The old file is removed so that each call starts again from a fresh template hive.
  std::filesystem::remove(host);
  ASSERT_TRUE(platform::OfflineHive::Create(volume.Path(u"Windows\\system32\\config\\SYSTEM").c_str(), u"SYSTEM"));
  std::string bytes = ReadFileBytes(host);
  // An offset of -1 leaves the bytes alone. cutTo truncates the file, which is how the "exactly
  // 4096 bytes" case is made.
  if (offset >= 0) bytes[offset] = static_cast<char>(value);
  if (cutTo) bytes.resize(cutTo);
  WriteFileBytes(host, bytes);
}

// An ntdll.dll head: "MZ", the header at 0x80, its machine and optional-header magic.
void WriteNtdll(const VolumeSandbox& volume, uint16_t machine, uint16_t magic) {
  // There is room for "PE\0\0" at 0x80, then the machine at 0x84 and the magic at 0x80+24, both
  // little-endian. Byte 60 holds the header's offset, 0x80.
  std::string bytes(0x80 + 264, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[60] = '\x80';
  bytes.replace(0x80, 4, std::string("PE\0\0", 4));
  bytes[0x84] = static_cast<char>(machine);
  bytes[0x85] = static_cast<char>(machine >> 8);
  bytes[0x80 + 24] = static_cast<char>(magic);
  bytes[0x80 + 25] = static_cast<char>(magic >> 8);
  WriteFileBytes(volume.Host("Windows/system32/ntdll.dll"), bytes);
}

}  // namespace

// The check needs the Windows folder, a template hive that survives every single-field break in
// kBroken, and a partition with a drive path: a sound hive on a letterless partition is still
// refused.
TEST_F(NativeWrapperTest, WindowsInstallationNeedsASoundSystemHive) {
  EXPECT_FALSE(IsWindowsInstallation(&partition_));  // no Windows folder
  WriteSystemHive(volume_);
  EXPECT_TRUE(IsWindowsInstallation(&partition_));
  const struct {
    const char* what;
    int offset;
    uint8_t value;
    size_t cut;
  } kBroken[] = {
      {"signature", 0, 'R', 0}, {"sequence numbers differ", 4, 0x7F, 0}, {"file type", 28, 1, 0}, {"format", 32, 2, 0},
      {"clustering", 44, 0, 0}, {"exactly 4096 bytes", -1, 0, 4096},
  };
  for (const auto& b : kBroken) {
    SCOPED_TRACE(b.what);
    WriteSystemHive(volume_, b.offset, b.value, b.cut);
    EXPECT_FALSE(IsWindowsInstallation(&partition_));
  }
  WriteSystemHive(volume_);
  Partition letterless{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}", 2, &disk_};
  EXPECT_FALSE(IsWindowsInstallation(&letterless));
}

TEST_F(NativeWrapperTest, ArchitectureFromNtdll) {
  WriteSystemHive(volume_);
  const struct {
    uint16_t machine, magic;
    int bitness;
  } kCases[] = {{0x14C, 0x10B, 1}, {0x8664, 0x20B, 2}, {0xAA64, 0x20B, 0}, {0x8664, 0x107, 0}};
  // Only the first two pairs give a nonzero bitness. A pair that does not match, a missing
  // ntdll.dll and the others all still return true, with bitness 0.
  for (const auto& c : kCases) {
    WriteNtdll(volume_, c.machine, c.magic);
    int bitness = -1;
    EXPECT_TRUE(GetWindowsArchitecture(&partition_, &bitness));
    EXPECT_EQ(bitness, c.bitness) << std::hex << c.machine;
  }
  std::filesystem::remove(volume_.Host("Windows/system32/ntdll.dll"));
  int bitness = -1;
  EXPECT_TRUE(GetWindowsArchitecture(&partition_, &bitness));
  EXPECT_EQ(bitness, 0);
  // A hive whose sequence numbers differ makes the call fail even with a good ntdll.dll.
  WriteSystemHive(volume_, 4, 0x7F);
  WriteNtdll(volume_, 0x8664, 0x20B);
  EXPECT_FALSE(GetWindowsArchitecture(&partition_, &bitness));
  EXPECT_EQ(bitness, 0);
}

TEST_F(NativeWrapperTest, BootRepairRunsUnderAnOperationTokenAndReportsItsResult) {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  bool result = true;
  // The wait below, for exactly one call, means the test expects no callback from this
  // null-partition request.
  NativeWrapper::Instance()->FixBootAsync(nullptr, [&](bool) { ++calls; });
  const int before = OperationCounter::Count();
  // A partition whose disk has no boot partition: nothing is repaired, and that is what is reported.
  NativeWrapper::Instance()->FixBootAsync(&partition_, [&](bool repaired) {
    EXPECT_EQ(OperationCounter::Count(), before + 1);  // the token is held while the repair runs
    std::lock_guard<std::mutex> lock(mutex);
    result = repaired;
    ++calls;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls == 1; }));
  EXPECT_FALSE(result);
  lock.unlock();
  // The token may be given back a little after the callback returns, so the counter is polled for
  // up to 200 × 10 ms = 2 s before comparing.
  for (int i = 0; i < 200 && OperationCounter::Count() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(OperationCounter::Count(), before);
}

namespace {

// Writes the tool file where it is asked to.
class FileProvider : public RunOnceToolProvider {
 public:
  bool WriteTool(const char16_t* path, const void*, uint32_t, int) override {
    std::string host;
    // Fails when the program path has no host path. Otherwise it puts the bytes "tool" at that
    // host path.
    if (!platform::VolumeNamespace::ToHostPath(path, &host)) return false;
    WriteFileBytes(host, "tool");
    ++writes;
    return true;
  }
  void Release() override {}
  int writes = 0;
};

}  // namespace

// The SOFTWARE file has a regf head but does not open. The one write of the tool is then not left
// at Windows\TQNRe.exe, and no native registry stays loaded afterwards.
TEST_F(NativeWrapperTest, RunOnceToolGoesAgainWhenItCannotBeRegistered) {
  std::filesystem::create_directories(volume_.Host("Windows/system32/config"));
  const std::string software = volume_.Host("Windows/system32/config/SOFTWARE");
  // 4 + 8188 = 8192 bytes.
  WriteFileBytes(software, "regf" + std::string(8188, '\x5A'));  // not a hive that opens
  FileProvider provider;
  InstallRunOnceTool(&partition_, &provider, nullptr, nullptr, 2);
  EXPECT_EQ(provider.writes, 1);
  EXPECT_FALSE(std::filesystem::exists(volume_.Host("Windows/TQNRe.exe")));
  EXPECT_FALSE(IsNativeRegistryLoaded());

  // Without a provider the offline registry is never touched.
  std::filesystem::remove(software);
  ASSERT_TRUE(platform::OfflineHive::Create(volume_.Path(u"Windows\\system32\\config\\SOFTWARE").c_str(), u"SOFTWARE"));
  const std::string before = ReadFileBytes(software);
  // No provider: the sound SOFTWARE hive must stay byte-identical, and no tool file appears.
  InstallRunOnceTool(&partition_, nullptr, u"D:\\KEXOBackup", nullptr, 2);
  EXPECT_EQ(ReadFileBytes(software), before);
  EXPECT_FALSE(std::filesystem::exists(volume_.Host("Windows/TQNRe.exe")));
}
