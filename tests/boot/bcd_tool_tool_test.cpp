// The BCD tool itself, run as the program runs it, its stores read by hivexget, hivexml and the
// test-side decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "boot/bcd_fixture.h"

using bcdtest::Decode;
using bcdtest::Has;
using bcdtest::Tool;
using testsupport::ShellQuote;

namespace {

const std::string kG = "{5A1B2C3D-1111-4222-8333-444455556666}";
const std::string kG1 = "{5A1B2C3E-1111-4222-8333-444455556666}";
const std::string kg = "{5a1b2c3d-1111-4222-8333-444455556666}";
const std::string kg1 = "{5a1b2c3e-1111-4222-8333-444455556666}";

class BcdToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("hivexml") || !testsupport::HaveTool("python3")) GTEST_SKIP() << "libhivex-bin missing";
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store_)).exitCode, 0);
  }
  int Run(const std::string& args) { return Tool(store_, args).exitCode; }

  testsupport::TempDir dir_;
  const std::string store_ = dir_ / "BCD";
};

TEST_F(BcdToolTest, RamdiskEntryReadsBackWithPublishedElementsAndKinds) {
  const char* steps[] = {
      " /create {G} /d \"澜岳装机 PE\" /device",
      " /set {G} ramdisksdidevice partition=C:",
      " /set {G} ramdisksdipath \\boot\\boot.sdi",
      " /create {G1} /d \"澜岳装机 PE\" /application OSLOADER",
      " /set {G1} device ramdisk=[C:]\\KEXOPE\\KEXOBoot.wim,{G}",
      " /set {G1} path \\Windows\\system32\\boot\\winload.efi",
      " /set {G1} osdevice ramdisk=[C:]\\KEXOPE\\KEXOBoot.wim,{G}",
      " /set {G1} systemroot \\Windows",
      " /set {G1} detecthal yes",
      " /set {G1} winpe yes",
      " /set {G1} locale \"zh-CN\"",
      " /set {G1} bootmenupolicy Legacy",
      " /displayorder {G1} /addlast",
      " /set {G} testsigning on",
      " /timeout 0",
      " /default {G1}",
      " /bootsequence {G1}",
  };
  for (std::string step : steps) {
    for (auto [name, value] : {std::pair{std::string("{G1}"), kG1}, {std::string("{G}"), kG}})
      for (size_t at; (at = step.find(name)) != std::string::npos;) step.replace(at, name.size(), value);
    auto r = Tool(store_, step);
    EXPECT_EQ(r.exitCode, 0) << step << "\n" << r.output;
  }
  auto d = Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  const std::string mgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  for (const std::string& line : {
           "object " + kg + " type 30000000",
           "object " + kg1 + " type 10200003",
           "object " + mgr + " type 10100002",
           "element " + kg + " 12000004 澜岳装机 PE",
           "element " + kg + " 31000003 partition partition=C: path=",
           "element " + kg + " 32000004 \\boot\\boot.sdi",
           "element " + kg + " 16000049 1",
           "element " + kg1 + " 11000001 ramdisk partition=C: path=\\KEXOPE\\KEXOBoot.wim options=" + kg,
           "element " + kg1 + " 21000001 ramdisk partition=C: path=\\KEXOPE\\KEXOBoot.wim options=" + kg,
           "element " + kg1 + " 12000002 \\Windows\\system32\\boot\\winload.efi",
           "element " + kg1 + " 22000002 \\Windows",
           "element " + kg1 + " 26000010 1",
           "element " + kg1 + " 26000022 1",
           "element " + kg1 + " 12000005 zh-CN",
           "element " + kg1 + " 250000c2 0",
           "element " + mgr + " 24000001 " + kg1,
           "element " + mgr + " 25000004 0",
           "element " + mgr + " 23000003 " + kg1,
           "element " + mgr + " 24000002 " + kg1,
       })
    EXPECT_TRUE(Has(d.output, line + "\n")) << line << "\n" << d.output;
  // hivexget reads the store's key name and an element by the published path.
  auto k = testsupport::Run("hivexget " + ShellQuote(store_) + " '\\Description' KeyName");
  EXPECT_EQ(k.output, "BCD00000000\n");
  auto t = testsupport::Run("hivexget " + ShellQuote(store_) + " " +
                            ShellQuote("\\Objects\\" + kg1 + "\\Elements\\12000004") + " Element");
  EXPECT_EQ(t.output, "澜岳装机 PE\n");

  // The listing names every object by its identifier.
  auto list = Tool(store_, "");
  ASSERT_EQ(list.exitCode, 0);
  for (const std::string& id : {kg, kg1, mgr})
    EXPECT_TRUE(Has(list.output, "identifier              " + id)) << list.output;

  // Deleting the loader takes it out of every boot-manager list; the store stays consistent.
  ASSERT_EQ(Run("/delete " + kG1), 0);
  d = Decode(store_);
  EXPECT_EQ(d.exitCode, 0) << d.output;
  EXPECT_FALSE(Has(d.output, kg1)) << d.output;
}

TEST_F(BcdToolTest, RefusesWhatWouldBreakTheStore) {
  ASSERT_EQ(Run("/create " + kG + " /d T /device"), 0);
  const std::string before = testsupport::ReadFileBytes(store_);
  const std::string refused[] = {
      "/create " + kG + " /d Other /application OSLOADER",  // exists already
      "/delete " + kG1,                                     // missing
      "/set " + kG1 + " path \\x",                          // missing object
      "/set " + kG + " osdevice boot",                      // loader element on a device object
      "/set " + kG + " ramdisksdidevice partition=Q:",      // no such volume here
      "/set " + kG + " ramdisksdidevice partition=CC",
      "/set " + kG + " ramdisksdipath",  // no value
      "/set " + kG + " nosuchelement 1",
      "/set " + kG + " device=" + kG,  // the form the entry sequence tolerates failing
      "/displayorder " + kG1 + " /addlast",
      "/default " + kG1,
      "/bootsequence {bootmgr}",
      "/timeout soon",
      "/create {not-a-guid} /d T /device",
      "/frobnicate",
  };
  for (const std::string& args : refused) {
    auto r = Tool(store_, args);
    EXPECT_NE(r.exitCode, 0) << args;
    EXPECT_FALSE(r.output.empty()) << args;
  }
  EXPECT_EQ(testsupport::ReadFileBytes(store_), before);
  // A second store cannot be created over the first.
  EXPECT_NE(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store_)).exitCode, 0);
  EXPECT_EQ(testsupport::ReadFileBytes(store_), before);
}

// The local PE install and the recovery task may run the tool at the same moment: every change
// lands, none is lost under another run's rewrite of the store.
TEST_F(BcdToolTest, ParallelRunsAllLand) {
  constexpr int kRuns = 20;
  std::string script;
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "{5a1b2c3d-1111-4222-8333-4444555566%02d}", i);
    ids.push_back(id);
    script += "(" + ShellQuote(ZZ_VEXEDIT) + " /store " + ShellQuote(store_) + " /create '" + id +
              "' /d T /device >/dev/null 2>&1; echo $? >" + ShellQuote(dir_ / ("rc" + std::to_string(i))) + ") & ";
  }
  auto r = testsupport::Run(script + "wait");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(testsupport::ReadFileBytes(dir_ / ("rc" + std::to_string(i))), "0\n") << i;
  auto d = Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const auto& id : ids) EXPECT_TRUE(Has(d.output, "object " + id + " type 30000000")) << id << "\n" << d.output;
}

// Options that contradict each other are refused, whichever order they come in; the store stays.
TEST_F(BcdToolTest, RefusesContradictoryOptions) {
  const std::string before = testsupport::ReadFileBytes(store_);
  for (const std::string& args : {
           "/create " + kG + " /d T /application osloader /application bootsector",
           "/create " + kG + " /d T /device /application osloader",
           "/create " + kG + " /application bootsector /device /d T",
           "/create " + kG + " /d T /d U /device",
           "/create " + kG + " /device /device /d T",
       }) {
    auto r = Tool(store_, args);
    EXPECT_NE(r.exitCode, 0) << args;
    EXPECT_FALSE(r.output.empty()) << args;
  }
  EXPECT_EQ(testsupport::ReadFileBytes(store_), before);
  auto r = testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /store " + ShellQuote(store_) + " /store " +
                            ShellQuote(dir_ / "other") + " /create " + kG + " /d T /device");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(testsupport::ReadFileBytes(store_), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
}

TEST_F(BcdToolTest, ExportWritesACopyAndNoStoreIsAClearFailure) {
  ASSERT_EQ(Run("/create " + kG + " /d T /application bootsector"), 0);
  const std::string copy = dir_ / "导出 BCD";
  ASSERT_EQ(Run("/export \"" + copy + "\""), 0);
  auto d = Decode(copy);
  EXPECT_EQ(d.exitCode, 0) << d.output;
  EXPECT_TRUE(Has(d.output, "object " + kg + " type 10400008")) << d.output;

  // Without /store and without the setting: this machine has no Windows store.
  auto r = testsupport::Run("env -u ZZ_BCD_STORE " + ShellQuote(ZZ_VEXEDIT));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(Has(r.output, "could not be opened")) << r.output;
  // The setting names the store when /store is not given.
  r = testsupport::Run("ZZ_BCD_STORE=" + ShellQuote(store_) + " " + ShellQuote(ZZ_VEXEDIT));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.output, "identifier              " + kg)) << r.output;
}

// Stores damaged on a user's disk: the delete of an object ends with an error and leaves the store
// as it was, or succeeds; the tool itself never aborts. One store has a key whose class name is no
// cell, which the hive library would free blindly; the others have one 32-bit word changed each: to
// a random value, to another word of the store (a plausible cell offset), or by a few bytes.
TEST_F(BcdToolTest, DeletingFromDamagedStoresFailsCleanly) {
  ASSERT_EQ(Run("/create " + kG + " /d \"澜岳装机 PE\" /device"), 0);
  ASSERT_EQ(Run("/set " + kG + " ramdisksdipath \\boot\\boot.sdi"), 0);
  ASSERT_EQ(Run("/create " + kG1 + " /d \"澜岳装机 PE\" /application OSLOADER"), 0);
  ASSERT_EQ(Run("/set " + kG1 + " path \\Windows\\system32\\boot\\winload.efi"), 0);
  ASSERT_EQ(Run("/displayorder " + kG1 + " /addlast"), 0);
  ASSERT_EQ(Run("/default " + kG1), 0);
  const std::string sound = testsupport::ReadFileBytes(store_);

  std::vector<std::string> stores;
  {
    // The loader's own key: its record's class-name field pointed past the store.
    std::string bytes = sound;
    size_t patched = 0;
    for (size_t at = bytes.find("nk"); at != std::string::npos; at = bytes.find("nk", at + 1)) {
      int32_t cell;
      uint16_t nameLength;
      if (at < 4 || at + 76 + kg1.size() > bytes.size()) continue;
      std::memcpy(&cell, &bytes[at - 4], 4);
      std::memcpy(&nameLength, &bytes[at + 72], 2);
      if (cell >= 0 || nameLength != kg1.size() || bytes.compare(at + 76, kg1.size(), kg1) != 0) continue;
      const uint32_t nowhere = 0x7FFFFFF0;
      std::memcpy(&bytes[at + 48], &nowhere, 4);
      ++patched;
    }
    ASSERT_EQ(patched, 1u);
    stores.push_back(bytes);
  }
  std::mt19937 random(38);
  const size_t words = sound.size() / 4;
  for (int i = 0; i < 100; ++i) {
    std::string bytes = sound;
    const size_t at = 4 * std::uniform_int_distribution<size_t>(0x1000 / 4, words - 1)(random);
    uint32_t word;
    std::memcpy(&word, &bytes[at], 4);
    if (i % 3 == 0) word = static_cast<uint32_t>(random());
    if (i % 3 == 1)
      std::memcpy(&word, &bytes[4 * std::uniform_int_distribution<size_t>(0x1000 / 4, words - 1)(random)], 4);
    if (i % 3 == 2) word += std::uniform_int_distribution<int>(-4, 4)(random) * 4;
    std::memcpy(&bytes[at], &word, 4);
    stores.push_back(bytes);
  }

  int failed = 0;
  for (size_t i = 0; i < stores.size(); ++i) {
    testsupport::WriteFileBytes(store_, stores[i]);
    auto r = Tool(store_, "/delete " + kG1);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "store " << i << " exit " << r.exitCode << "\n" << r.output;
    if (r.exitCode != 0) {
      ++failed;
      EXPECT_EQ(testsupport::ReadFileBytes(store_), stores[i]) << "store " << i;
    }
    if (i == 0) {
      EXPECT_TRUE(Has(r.output, "could not be deleted")) << r.output;
    }
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
