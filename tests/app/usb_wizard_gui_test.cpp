// The USB drive from its button to the written stick, in this process on SDL's offscreen display:
// the real main window, the real download engine (aria2c from the payload) fetching a PE ISO made by
// xorriso from a local HTTP server that the configuration's first resource points at, and the real
// USB job writing a loop-backed stick. Referees: sfdisk, fsck.fat -n and diff -r against the ISO's
// tree. Then the same click with the ISO cached (the server is gone), a 404, and a stick too small.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "app/aria2_rpc_requests.h"
#include "app/aria2_service.h"
#include "app/custom_controls.h"
#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/task_wizards.h"
#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "http_test_server.h"
#include "offscreen_main_window.h"
#include "platform/embedded_blob.h"
#include "platform/settings_store.h"
#include "rpc_test_call.h"
#include "support/disk_image_support.h"
#include "support/log_capture.h"
#include "support/settings_sandbox.h"
#include "support/sysfs_fixture.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"
#include "ui/ui_kit.h"
#include "ui/zip_skin_source.h"

using namespace ui;
using testsupport::ShellQuote;

namespace {

std::string Utf8(const std::u16string& text) {
  char* utf8 = WideToUtf8(text.c_str());
  std::string s = utf8 ? utf8 : "";
  std::free(utf8);
  return s;
}

class UsbWizardStory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!testsupport::HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
    if (!testsupport::HaveTool("aria2c")) GTEST_SKIP() << "aria2c is not installed";
    std::string error;
    ASSERT_TRUE(testsupport::BuildTestIso(dir_.path(), testsupport::TestIsoKind::EfiGrub, &iso_, &tree_, &error))
        << error;
    http_ = std::make_unique<HttpTestServer>();
    http_->AddFile("ZRPE.iso", testsupport::ReadFileBytes(iso_));

    sandbox_ = std::make_unique<testsupport::SettingsSandbox>();
    std::u16string data = u"C:";
    for (char c : downloads_.path()) data.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    platform::SettingsStore::WriteDword(u"Software\\YRV", u"AutoUpdate", 0);
    platform::SettingsStore::WriteString(u"Software\\YRV", u"AppDataDir", data);
    GlobalConfig::Instance().Load();
    // As start-up does: the settings are published before the download engine starts.
    SetEnvironment(&GlobalConfig::Instance());
    Aria2Service::SetOptions({});
    // The engine runs from start-up on, long before a click: the story starts once it answers.
    ASSERT_NE(Aria2Service::Instance(), nullptr);
    const std::string secret = Aria2Service::Instance()->rpcSecret();
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      RecordingCall call([&secret](int id) { return BuildTellStatusRequest(id, secret, "0000000000000001"); });
      answered = SubmitAndWait(call) == kRpcAnswered;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(answered) << "aria2c does not answer";
  }

  // The window, over a configuration whose first resource is `path` on the test's server, loaded
  // before the window's own default.xml (a resource keeps its first definition), as a downloaded
  // configuration would be.
  void Open(const std::string& path) {
    std::string xml = "<Default><PEBoot><URL>" + http_->Url(path) + "</URL><Hint>ZRPE.iso</Hint></PEBoot></Default>";
    ASSERT_TRUE(GlobalConfig::Instance().LoadDefaultXml(xml.c_str(), xml.size()));
    frame_ = OpenOffscreenMainWindow();
    ASSERT_NE(frame_, nullptr);
  }

  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log_.lines()) std::fprintf(stderr, "log: %s", line.c_str());
    CloseOffscreenMainWindow(frame_);
    frame_ = nullptr;
    Aria2Service::DestroyInstance();
    SetEnvironment(nullptr);
    GlobalDiskCache::DestroyInstance();
  }

  // The stick as the only entry of the device list, chosen on the USB page.
  void Choose(testsupport::UsbJobTarget* target, bool addOnly = false, const char16_t* name = u"SanDisk Cruzer Blade") {
    auto* entry = new DeviceEntry;  // the disk owns it
    entry->displayText = (std::u16string(name) + u"|澜岳装机|256 MB").c_str();
    entry->disk = target->disk();
    target->disk()->device = entry;
    auto* combo = static_cast<CComboUI*>(frame_->FindControl(u"combo_select_device")->GetInterface(u"Combo"));
    if (!addOnly) combo->RemoveAll();
    auto* item = new CListLabelElementUI;
    item->SetText(entry->displayText);
    item->SetTag(reinterpret_cast<uintptr_t>(entry));
    combo->Add(item);
    combo->SelectItem(combo->GetCount() - 1, false, false);
    frame_->ShowPage(kPageUdiskSelected);
  }

  // Clicks `button` ("btn_make_udisk_only" by default), answers yes, and waits for the result page.
  // `meanwhile` runs once right after the click, while the job is on its way.
  int MakeUsbOnly(const char16_t* name = u"btn_make_udisk_only", const std::function<void()>& meanwhile = nullptr) {
    bool asked = false;
    PostToUiThread([&asked] {
      if (CPaintManagerUI* box = CPaintManagerUI::FindManagerByName(u"DuiMessageBox")) {
        asked = box->FindControl(u"msgbox_text")->GetText().find(u"SanDisk") != std::u16string::npos;
        box->SendNotify(box->FindControl(u"btn_ok"), u"click");
      }
    });
    CControlUI* button = frame_->FindControl(name);
    frame_->PaintManager().SendNotify(button, u"click");
    EXPECT_TRUE(asked) << "no question naming the stick";
    if (meanwhile) meanwhile();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    seen_.clear();
    while (std::chrono::steady_clock::now() < end &&
           (WizardBase::AnyRunning() || frame_->CurrentPage() == kPageProgress)) {
      PumpFor(20);
      seen_.insert(Text(u"notification"));
    }
    PumpFor(50);
    return frame_->CurrentPage();
  }
  std::u16string Text(const char16_t* name) { return frame_->FindControl(name)->GetText(); }

  // The written stick: the layout, the file system and the files.
  void ExpectCleanStick(testsupport::UsbJobTarget* target) {
    const std::string folder = target->MountFolder();
    ASSERT_FALSE(folder.empty());
    // FUSE's FAT driver lists the volume label (in the ANSI code page) as a root entry of its own.
    auto diff = testsupport::Run("LC_ALL=C diff -r " + ShellQuote(tree_) + " " + ShellQuote(folder));
    std::string findings;
    int labelLines = 0;
    std::istringstream lines(diff.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Only in " + folder + ": ", 0) == 0 && line.find('/', folder.size() + 10) == std::string::npos)
        ++labelLines;
      else
        findings += line + "\n";
    }
    EXPECT_EQ(findings, "");
    EXPECT_LE(labelLines, 1) << diff.output;
    target->Unmount();
    testsupport::DumpedTable table;
    ASSERT_TRUE(testsupport::DumpTable(target->image(), &table));
    ASSERT_EQ(table.partitions.size(), 1u);
    const testsupport::DumpedPartition& p = table.partitions[0];
    testsupport::LoopDevice part(target->image(), p.start * table.sectorSize, p.size * table.sectorSize);
    ASSERT_TRUE(part.ok());
    // fsck.fat takes a label outside ASCII for invalid; everything else must be clean.
    auto fsck = testsupport::Run("fsck.fat -n " + part.device());
    EXPECT_EQ(testsupport::FatCheckFindings(fsck.output), "") << fsck.output;
  }

  // The progress page's label texts seen while the last job ran.
  std::set<std::u16string> seen_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_, downloads_, work_;
  std::string iso_, tree_;
  std::unique_ptr<HttpTestServer> http_;
  std::unique_ptr<testsupport::SettingsSandbox> sandbox_;
  MainFrame* frame_ = nullptr;
};

TEST_F(UsbWizardStory, DownloadedThenCachedIsoWrittenToTheStick) {
  Open("/ZRPE.iso");
  {
    SCOPED_TRACE("downloaded and written");
    testsupport::UsbJobTarget stick(work_.path(), 256ull << 20);
    ASSERT_TRUE(stick.ok());
    testsupport::TempDir otherDir;
    testsupport::UsbJobTarget other(otherDir.path(), 256ull << 20);
    ASSERT_TRUE(other.ok());
    Choose(&stick);
    // While the ISO downloads, another stick is chosen on the page: the job writes the one that was
    // chosen at the click.
    ASSERT_EQ(MakeUsbOnly(u"btn_make_udisk_only", [&] { Choose(&other, true, u"Kingston DataTraveler"); }),
              kPageSuccess)
        << Utf8(Text(u"error_message"));
    testsupport::DumpedTable untouched;
    EXPECT_FALSE(testsupport::DumpTable(other.image(), &untouched) && !untouched.partitions.empty())
        << "the stick chosen during the download was written";
    EXPECT_EQ(Text(u"success_message"), GetLocalizedText(119));
    // The progress page followed the download and then the job.
    EXPECT_TRUE(seen_.count(GetLocalizedText(107)));
    EXPECT_TRUE(seen_.count(GetLocalizedText(115)) || seen_.count(GetLocalizedText(114)) ||
                seen_.count(GetLocalizedText(112)));
    EXPECT_EQ(testsupport::ReadFileBytes(downloads_ / "ZRPE.iso"), testsupport::ReadFileBytes(iso_));
    ExpectCleanStick(&stick);
  }
  {
    SCOPED_TRACE("the cached ISO was cut: it is downloaded again, not written cut");
    std::filesystem::resize_file(downloads_ / "ZRPE.iso", 1000);
    const int asked = http_->connections();
    testsupport::UsbJobTarget stick(work_.path(), 256ull << 20);
    ASSERT_TRUE(stick.ok());
    Choose(&stick);
    ASSERT_EQ(MakeUsbOnly(), kPageSuccess) << Utf8(Text(u"error_message"));
    EXPECT_GT(http_->connections(), asked);
    EXPECT_EQ(testsupport::ReadFileBytes(downloads_ / "ZRPE.iso"), testsupport::ReadFileBytes(iso_));
    ExpectCleanStick(&stick);
  }
  {
    SCOPED_TRACE("cached: the server is gone, the job starts without a download");
    http_.reset();
    testsupport::UsbJobTarget stick(work_.path(), 256ull << 20);
    ASSERT_TRUE(stick.ok());
    Choose(&stick);
    ASSERT_EQ(MakeUsbOnly(), kPageSuccess) << Utf8(Text(u"error_message"));
    ExpectCleanStick(&stick);
  }
}

TEST_F(UsbWizardStory, NotFoundShowsTheDownloadFailure) {
  Open("/missing/ZRPE_404.iso");
  testsupport::UsbJobTarget stick(work_.path(), 256ull << 20);
  ASSERT_TRUE(stick.ok());
  Choose(&stick);
  EXPECT_EQ(MakeUsbOnly(), kPageError);
  EXPECT_EQ(Text(u"error_message"), GetLocalizedText(108));
  // The debug log says which file, from where, and why, in aria2's words; never the RPC secret.
  std::string log;
  for (const std::string& line : log_.lines()) log += line;
  EXPECT_NE(log.find("Download of ZRPE.iso starts from " + http_->Url("/missing/ZRPE_404.iso")), std::string::npos)
      << log;
  EXPECT_NE(log.find("Download of ZRPE.iso failed (error)"), std::string::npos) << log;
  EXPECT_NE(log.find("aria2 error 3: "), std::string::npos) << log;  // aria2's code for a missing resource
  EXPECT_NE(log.find("404"), std::string::npos) << log;
  EXPECT_EQ(log.find(Aria2Service::Instance()->rpcSecret()), std::string::npos);
}

// The wizards that set up the local PE entry and the restore tell a missing file as a failed
// download, not as a failed restore or not at all.
TEST_F(UsbWizardStory, OtherWizardsTellAFailedDownloadAsSuch) {
  std::string xml = "<Default><PELite><URL>" + http_->Url("/missing/ZRPELite.iso") +
                    "</URL><Hint>ZRPELite.iso</Hint></PELite><DriverGenius><URL>" + http_->Url("/missing/Drivers.exe") +
                    "</URL><Hint>Drivers.exe</Hint></DriverGenius></Default>";
  ASSERT_TRUE(GlobalConfig::Instance().LoadDefaultXml(xml.c_str(), xml.size()));
  // A machine with a system disk of two partitions: both buttons have a partition to name.
  testsupport::TempDir tree;
  testsupport::SysfsFixture fixture(tree);
  testsupport::FixtureDisk disk{"sda",  256ull << 30, false,    "ATA", "Samsung SSD",
                                "1.00", std::nullopt, "SYSTEM", true,  true};
  disk.morePartitions = {2};
  ASSERT_TRUE(fixture.Add(disk));
  fixture.Install();
  DiskList::Rebuild();
  Open("/missing/ZRPE_404.iso");
  struct Case {
    int page;
    int subPage;
    const char16_t* button;
  } cases[] = {
      {kPageUdisk, 1, u"btn_make_vezer"},
      {kPageOperation, 0, u"btn_sys_recovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.button));
    frame_->ShowPage(c.page);
    if (c.page == kPageUdisk) frame_->SelectSubPage(u"udisk_pannel", c.subPage);
    PostToUiThread([] {
      if (CPaintManagerUI* box = CPaintManagerUI::FindManagerByName(u"DuiMessageBox"))
        box->SendNotify(box->FindControl(u"btn_ok"), u"click");
    });
    frame_->PaintManager().SendNotify(frame_->FindControl(c.button), u"click");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && WizardBase::AnyRunning()) PumpFor(20);
    PumpFor(50);
    EXPECT_EQ(frame_->CurrentPage(), kPageError);
    EXPECT_EQ(Text(u"error_message"), GetLocalizedText(108));
  }
  CloseOffscreenMainWindow(frame_);
  frame_ = nullptr;
  DiskList::Destroy();
}

// A restore through the recovery PE whose image lies on the partition it would restore is refused
// before the recovery PE is fetched: the server is never asked, nothing lands in the data folder.
TEST_F(UsbWizardStory, RestoreOntoItsImagesPartitionFetchesNothing) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  http_->AddFile("ZRPELite.iso", testsupport::ReadFileBytes(iso_));
  std::string xml =
      "<Default><PELite><URL>" + http_->Url("/ZRPELite.iso") + "</URL><Hint>ZRPELite.iso</Hint></PELite></Default>";
  ASSERT_TRUE(GlobalConfig::Instance().LoadDefaultXml(xml.c_str(), xml.size()));
  // The machine's disk: Windows and a data partition, the image on the data partition.
  const std::string disk = work_ / "disk.img";
  ASSERT_TRUE(testsupport::MakeSparseFile(disk, 96 << 20));
  ASSERT_EQ(testsupport::Run("printf 'label: gpt\\nsize=40M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
                             "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
                             ShellQuote(disk))
                .exitCode,
            0);
  testsupport::DumpedTable table;
  ASSERT_TRUE(testsupport::DumpTable(disk, &table));
  testsupport::LoopDevice whole(disk);
  testsupport::LoopDevice windows(disk, table.partitions[0].start * 512, table.partitions[0].size * 512);
  testsupport::LoopDevice data(disk, table.partitions[1].start * 512, table.partitions[1].size * 512);
  ASSERT_TRUE(whole.ok() && windows.ok() && data.ok());
  ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + windows.device()).exitCode, 0);
  ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + data.device()).exitCode, 0);
  const std::string mount = work_ / "data";
  std::filesystem::create_directories(mount);
  testsupport::MountGuard mounted("ntfs-3g " + data.device() + " " + ShellQuote(mount), mount);
  ASSERT_TRUE(mounted.ok()) << mounted.output();
  std::filesystem::create_directories(mount + "/Backup");
  testsupport::WriteFileBytes(mount + "/Backup/系统.wim", "MSWIM");
  Disk* machine = testsupport::RebuildWithSystemPartition(whole.device(), 1);
  ASSERT_NE(machine, nullptr);
  Partition* target = testsupport::PartitionNumbered(machine, 2);
  ASSERT_TRUE(target && !target->drivePath.IsEmpty());
  frame_ = OpenOffscreenMainWindow();
  ASSERT_NE(frame_, nullptr);

  RestoreParams request;
  request.targetPartition = target;
  request.imagePath = target->drivePath + u"\\Backup\\系统.wim";
  WideString hint;
  const UrlList* pe = GlobalConfig::Instance().GetResource(kResourcePELite, &hint);
  ASSERT_NE(pe, nullptr);
  frame_->ShowPage(kPageProgress);
  auto* wizard = new ImageOpsSetupWizards(frame_);
  wizard->SetTasks({MakeDownloadTask(pe, *pe, hint, DownloadTask::kPeIso)});
  wizard->StartRestore(request);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && WizardBase::AnyRunning()) PumpFor(20);
  PumpFor(50);
  EXPECT_EQ(frame_->CurrentPage(), kPageError);
  EXPECT_EQ(Text(u"error_message"), GetLocalizedText(127));
  EXPECT_EQ(log_.Count("Restore refused: the image lies on the partition it would restore"), 1);
  EXPECT_EQ(http_->connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(downloads_ / "ZRPELite.iso"));
  CloseOffscreenMainWindow(frame_);
  frame_ = nullptr;
  DiskList::Destroy();
}

// A stick too small for the image: the page gives the stick's size, not only that writing failed.
TEST_F(UsbWizardStory, StickTooSmallShowsTheSizes) {
  Open("/ZRPE.iso");
  const uint64_t isoSize = std::filesystem::file_size(iso_);
  const uint64_t mib = std::max<uint64_t>(1, isoSize / 2 / (1 << 20));
  testsupport::UsbJobTarget stick(work_.path(), mib << 20);
  ASSERT_TRUE(stick.ok());
  Choose(&stick);
  EXPECT_EQ(MakeUsbOnly(), kPageError);
  const std::u16string shown = Text(u"error_message");
  EXPECT_NE(shown, GetLocalizedText(110));
  EXPECT_EQ(shown.rfind(u"写入U盘失败", 0), 0u) << Utf8(shown);
  const std::u16string size = WideString::FromUtf8((std::to_string(mib) + ".00 MB").c_str()).GetText();
  EXPECT_NE(shown.find(u"U盘只有 " + size), std::u16string::npos) << Utf8(shown);
}

// The result page of a refused job says what in the image stands in the way, and the stick stays
// as it was; the page of a stick that starts in less than the chosen mode says where it starts.
TEST_F(UsbWizardStory, ResultPagesSayWhyAndWhereTheStickStarts) {
  namespace fs = std::filesystem;
  // An ISO of a tree with a stand-in bootmgr and the given files.
  auto treeIso = [this](const std::string& name, const std::vector<std::string>& files) {
    const std::string tree = dir_ / (name + ".tree");
    for (const std::string& file : files) {
      fs::create_directories(fs::path(tree + "/" + file).parent_path());
      testsupport::WriteFileBytes(tree + "/" + file, file);
    }
    testsupport::WriteFileBytes(tree + "/bootmgr", "a stand-in loader\n");
    const std::string iso = dir_ / (name + ".iso");
    EXPECT_EQ(testsupport::Run("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -joliet-long -o " + ShellQuote(iso) +
                               " " + ShellQuote(tree))
                  .exitCode,
              0);
    return testsupport::ReadFileBytes(iso);
  };
  auto kindIso = [this](testsupport::TestIsoKind kind) {
    std::string iso, tree, error;
    EXPECT_TRUE(testsupport::BuildTestIso(dir_.path(), kind, &iso, &tree, &error)) << error;
    return testsupport::ReadFileBytes(iso);
  };
  // A folder of 80 CJK characters and a name: 260 characters on the drive, one past the limit.
  std::string folder;
  for (int i = 0; i < 20; ++i) folder += "程序文件";
  const std::string overPath = folder + "/" + std::string(258 - 82, 'n');
  struct Case {
    const char* what;
    std::string iso;
    int scheme;  // 0 MBR for BIOS, 1 GPT for UEFI
    int page;
    std::u16string text;  // the page's whole text, or (`part`) a piece of it
    bool part = false;
  };
  const Case cases[] = {
      {"a PE without UEFI loader, for UEFI", treeIso("pe-without-uefi", {"sources/boot.wim", "boot/bcd"}), 1,
       kPageError, GetLocalizedText(189)},
      {"a path past the limit", treeIso("over", {overPath}), 0, kPageError,
       WideString::FromUtf8(("/" + overPath + " 在U盘上长 260 个字符,超过 259 个字符").c_str()).GetText(), true},
      {"isolinux with a UEFI loader, for BIOS", kindIso(testsupport::TestIsoKind::IsolinuxWithUefi), 0, kPageSuccess,
       GetLocalizedText(191)},
      {"isolinux with a 32-bit UEFI loader, for BIOS", kindIso(testsupport::TestIsoKind::IsolinuxWithUefiIa32), 0,
       kPageSuccess, GetLocalizedText(192)},
  };
  Open("/case.iso");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_->AddFile("case.iso", c.iso);
    // The last case's ISO goes, so the cache fetches this one.
    fs::remove(downloads_ / "ZRPE.iso");
    testsupport::TempDir place;
    testsupport::UsbJobTarget stick(place.path(), 256ull << 20);
    ASSERT_TRUE(stick.ok());
    Choose(&stick);
    static_cast<CComboUI*>(frame_->FindControl(u"combo_partition_type")->GetInterface(u"Combo"))
        ->SelectItem(c.scheme, false, false);
    const std::string sum = "sha1sum < " + ShellQuote(stick.image());
    const std::string before = testsupport::Run(sum).output;
    ASSERT_EQ(MakeUsbOnly(), c.page) << Utf8(Text(u"error_message"));
    const std::u16string shown = Text(c.page == kPageError ? u"error_message" : u"success_message");
    if (c.part)
      EXPECT_NE(shown.find(c.text), std::u16string::npos) << Utf8(shown);
    else
      EXPECT_EQ(shown, c.text) << Utf8(shown);
    if (c.page == kPageError) {
      EXPECT_EQ(shown.rfind(u"写入U盘失败", 0), 0u) << Utf8(shown);
      EXPECT_EQ(testsupport::Run(sum).output, before) << "a refused stick was touched";
    }
    stick.Unmount();
  }
}

TEST_F(UsbWizardStory, SystemImageWithoutRoomShowsTheCopyFailure) {
  Open("/ZRPE.iso");
  testsupport::UsbJobTarget stick(work_.path(), 256ull << 20);
  ASSERT_TRUE(stick.ok());
  Choose(&stick);
  // A local image larger than the stick, ticked in the local list.
  const std::string image = work_ / "系统备份.GHO";
  ASSERT_EQ(testsupport::Run("truncate -s 400M " + ShellQuote(image)).exitCode, 0);
  std::u16string program = u"C:";
  for (char16_t c : std::u16string(WideString::FromUtf8(image.c_str()).GetText()))
    program.push_back(c == u'/' ? u'\\' : c);
  auto* list =
      static_cast<CImageFileListUI*>(frame_->FindControl(u"selected_locallist")->GetInterface(u"ImageFileListUI"));
  ASSERT_TRUE(list->AddFile(program.c_str()));
  auto* name = frame_->PaintManager().FindSubControlByName(list->GetItemAt(0), u"el_name");
  static_cast<COptionUI*>(name->GetInterface(u"Option"))->Selected(true);
  EXPECT_EQ(MakeUsbOnly(u"btn_make_udisk_with_system"), kPageError);
  EXPECT_EQ(Text(u"error_message"), GetLocalizedText(132));
}

}  // namespace
