// The tool wrappers with the BCD tool from the program's own payload.
#include "boot/tool_runners.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_paths.h"
#include "boot/bcd_fixture.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/volume_namespace.h"
#include "support/log_capture.h"

using bcdtest::Decode;
using bcdtest::Has;
using testsupport::ShellQuote;

namespace {

std::string Narrow(const char16_t* s) { return bcdtest::Ascii(s); }

class ToolRunnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("hivexml")) GTEST_SKIP() << "libhivex-bin missing";
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store_)).exitCode, 0);
  }
  testsupport::TempDir dir_;
  const std::string store_ = dir_ / "BCD";
  bcdtest::StoreSetting setting_{store_};
};

TEST_F(ToolRunnersTest, BcdToolComesFromThePayloadAndItsStoreGuidsAreReadOnce) {
  const std::string a = "{0A1B2C3D-0000-4000-8000-000000000001}";
  ASSERT_EQ(bcdtest::Tool(store_, "/create " + a + " /d \"已有 PE\" /device").exitCode, 0);
  const int registered = RegisteredTempPathCount();

  BCDEditConfig* tool = BCDEditConfig::Instance();
  EXPECT_EQ(BCDEditConfig::Instance(), tool);
  // "%TEMP%\~" and ten characters from A-Z, 0-9 and a-z, a folder of its own, registered once.
  const std::string path = Narrow(BCDEditToolPath);
  const std::string temp = Narrow(std::u16string(platform::GetTempFolder()).c_str());
  ASSERT_EQ(path.rfind(temp + "~", 0), 0u) << path;
  const std::string name = path.substr(temp.size() + 1, 10);
  EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(path.substr(temp.size() + 11), "\\vexedit.exe");
  EXPECT_EQ(RegisteredTempPathCount(), registered + 1);

  // The boot manager and the object made above, each once.
  Guid mgr, made;
  ASSERT_TRUE(GuidFromString(u"{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}", &mgr));
  ASSERT_TRUE(GuidFromString(u"{0A1B2C3D-0000-4000-8000-000000000001}", &made));
  ASSERT_EQ(tool->storeGuids.size(), 2u);
  EXPECT_NE(std::find(tool->storeGuids.begin(), tool->storeGuids.end(), mgr), tool->storeGuids.end());
  EXPECT_NE(std::find(tool->storeGuids.begin(), tool->storeGuids.end(), made), tool->storeGuids.end());

  // A command line in the Windows form reaches the tool word for word: blanks, CJK and a quote
  // escaped the Windows way stay inside the title.
  const char16_t* create = u" /create {0A1B2C3D-0000-4000-8000-000000000002} /d \"澜岳装机 \\\"PE\\\"\" /device";
  EXPECT_EQ(tool->RunCommand(create), 0u);
  EXPECT_NE(tool->RunCommand(create), 0u);  // exists now
  auto d = Decode(store_);
  EXPECT_TRUE(Has(d.output, "element {0a1b2c3d-0000-4000-8000-000000000002} 12000004 澜岳装机 \"PE\"\n")) << d.output;

  // A store the tool cannot read: the listing fails and the list is left as it was.
  testsupport::WriteFileBytes(dir_ / "broken", "regf but not a hive");
  setenv("ZZ_BCD_STORE", (dir_ / "broken").c_str(), 1);
  std::vector<Guid> out{mgr};
  EXPECT_FALSE(tool->EnumerateGuids(&out));
  EXPECT_EQ(out, std::vector<Guid>{mgr});
}

TEST_F(ToolRunnersTest, ToolSeesTheProgramsDriveLetters) {
  // Q: exists only in this process's letter table; the tool gets it through the naming snapshot.
  platform::VolumeNamespace::SetMountPoint(u'Q', dir_.path());
  BCDEditConfig* tool = BCDEditConfig::Instance();
  ASSERT_EQ(tool->RunCommand(u" /create {0A1B2C3D-0000-4000-8000-000000000003} /d \"T\" /device"), 0u);
  EXPECT_EQ(tool->RunCommand(u" /set {0A1B2C3D-0000-4000-8000-000000000003} ramdisksdidevice partition=Q:"), 0u);
  EXPECT_NE(tool->RunCommand(u" /set {0A1B2C3D-0000-4000-8000-000000000003} ramdisksdidevice partition=R:"), 0u);
  platform::VolumeNamespace::SetMountPoint(u'Q', "");
  auto d = Decode(store_);
  EXPECT_TRUE(Has(d.output, "31000003 partition partition=Q:")) << d.output;
}

TEST_F(ToolRunnersTest, ToolsThatCannotStartGiveTheStartErrorNeverZero) {
  BCDEditConfig* tool = BCDEditConfig::Instance();
  const WideString saved = BCDEditToolPath;
  BCDEditToolPath = WideString::FromUtf8((dir_ / "missing\\vexedit.exe").c_str());
  EXPECT_NE(tool->RunCommand(u" /timeout 3"), 0u);
  BCDEditToolPath = u"";
  EXPECT_EQ(tool->RunCommand(u" /timeout 3"), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  BCDEditToolPath = saved;

  // The boot tools are made once, each in a fresh folder of its own; a path that names no file
  // fails with the start error (never run against this machine's disks here).
  BootSectFixup* bootsect = BootSectFixup::Instance();
  BCDBootFixup* bcdboot = BCDBootFixup::Instance();
  EXPECT_EQ(BootSectFixup::Instance(), bootsect);
  const WideString bootsectPath = BootSectToolPath, bcdbootPath = BCDBootToolPath;
  EXPECT_EQ(Narrow(bootsectPath).substr(Narrow(bootsectPath).size() - 13), "\\bootsect.exe");
  EXPECT_EQ(Narrow(bcdbootPath).substr(Narrow(bcdbootPath).size() - 12), "\\bcdboot.exe");
  // The payload's stand-ins refuse a command line that names no volume with their failure code.
  EXPECT_EQ(bootsect->RunCommand(u" /nt60"), 1u);
  EXPECT_EQ(bcdboot->RunCommand(u" /l zh-CN"), 1u);
  BootSectToolPath = WideString::FromUtf8((dir_ / "none\\bootsect.exe").c_str());
  BCDBootToolPath = WideString::FromUtf8((dir_ / "bcdboot.exe").c_str());
  EXPECT_EQ(bootsect->RunCommand(u" /help"), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(bcdboot->RunCommand(u" /help"), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  BootSectToolPath = bootsectPath;
  BCDBootToolPath = bcdbootPath;
}

TEST_F(ToolRunnersTest, ExecuteLogsWhatTheProgramWrites) {
  BCDEditConfig::Instance();
  testsupport::LogCapture log;
  EXPECT_EQ(BCDEditConfig::Instance()->Execute(BCDEditToolPath, u"", true), 0u);
  std::string all;
  for (const auto& line : log.lines()) all += line;
  EXPECT_TRUE(Has(all, "identifier              {9dea862c-5cdd-4e70-acc1-f32b344d4795}")) << all;
  EXPECT_NE(
      BCDEditConfig::Instance()->Execute(BCDEditToolPath, u" /delete {9DEA862C-5CDD-4E70-ACC1-F32B344D4795}", false),
      0u);
}

// The boot tools come from the payload into folders of their own, which go with them when the
// program ends: none is left in the temporary folder, run after run.
TEST(BootTools, TheirFoldersGoAtTheEnd) {
  testsupport::TempDir temp;
  EXPECT_EXIT(
      {
        setenv("TMPDIR", temp.path().c_str(), 1);
        BootSectFixup::Instance();
        BCDBootFixup::Instance();
        std::exit(std::filesystem::is_empty(temp.path()) ? 3 : 0);  // then the register is emptied
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(temp.path())) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
