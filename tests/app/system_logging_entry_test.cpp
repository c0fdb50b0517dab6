/*
 * Checks the debug log writer. Opening the log truncates a file left from an earlier run. Each
 * write returns its byte count, and other readers see the text at once. A path that is a symbolic
 * link or cannot be created gives a log that is not open and takes nothing. Whole lines from
 * concurrent writers stay apart, and the default file sits beside the test executable.
 */
#include "app/system_logging_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;

TEST(SystemLoggingEntry, CreatesTheFileAnewAndWritesTextsAsTheyCome) {
  testsupport::TempDir tmp;
  std::string path = tmp / "DebugOutput.log";
  // The stale line must vanish: the expected contents below show that opening the log truncates
  // rather than appends.
  testsupport::WriteFileBytes(path, "left over from the last run\n");
  {
    SystemLoggingEntry log(path);
    ASSERT_TRUE(log.IsOpen());
    // Write returns the bytes taken: 24 for this 24-character line, newline included.
    EXPECT_EQ(log.Write("make udisk implement: 0\n"), 24);
    EXPECT_EQ(log.Write("partial "), 8);
    EXPECT_EQ(log.Write("line\n"), 5);
    // Empty and null texts both count as zero bytes and add nothing to the file.
    EXPECT_EQ(log.Write(""), 0);
    EXPECT_EQ(log.Write(nullptr), 0);
    // Other readers see the text while the file is open.
    EXPECT_EQ(ReadFileBytes(path), "make udisk implement: 0\npartial line\n");
  }
  // After the log goes out of scope the contents are unchanged, so closing adds nothing of its
  // own.
  EXPECT_EQ(ReadFileBytes(path), "make udisk implement: 0\npartial line\n");
}

TEST(SystemLoggingEntry, NeverWritesThroughASymbolicLink) {
  testsupport::TempDir tmp;
  std::string victim = tmp / "victim.txt";
  testsupport::WriteFileBytes(victim, "precious");
  // The log's name is a link to another file; opening must fail rather than follow it, so the
  // target keeps its bytes.
  fs::create_symlink(victim, tmp / "DebugOutput.log");
  SystemLoggingEntry log(tmp / "DebugOutput.log");
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.Write("overwrite?\n"), 0);
  EXPECT_EQ(ReadFileBytes(victim), "precious");
}

TEST(SystemLoggingEntry, AFileThatCannotBeMadeMakesEveryWriteANoOp) {
  testsupport::TempDir tmp;
  // Three paths that cannot become a file: a missing parent folder, an empty string, and an
  // existing directory.
  for (const std::string& path : {tmp / "no/such/folder/DebugOutput.log", std::string(), tmp.path()}) {
    SystemLoggingEntry log(path);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(log.Write("text\n"), 0);
  }
}

TEST(SystemLoggingEntry, ConcurrentLinesDoNotInterleave) {
  testsupport::TempDir tmp;
  std::string path = tmp / "DebugOutput.log";
  {
    SystemLoggingEntry log(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        // Each thread's line differs in letter and length (3000 + 100·t letters, e.g. 3700 for
        // thread 7), so any mixing of two writes breaks the expected shape of a line.
        std::string line = "thread " + std::to_string(t) + " " + std::string(3000 + t * 100, char('a' + t)) + "\n";
        for (int i = 0; i < 200; ++i) log.Write(line.c_str());
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(ReadFileBytes(path));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_GT(line.size(), 9u);
    // Thread indexes run 0 to 7, a single digit, so index 7, just after "thread ", names the
    // writer.
    int t = line[7] - '0';
    EXPECT_EQ(line, "thread " + std::to_string(t) + " " + std::string(3000 + t * 100, char('a' + t)));
  }
  // 8 threads × 200 writes = 1600 lines: every write must land as one whole line.
  EXPECT_EQ(lines, 8 * 200);
}

TEST(SystemLoggingEntry, DefaultPathIsBesideTheExecutable) {
  std::string path = SystemLoggingEntry::DefaultHostPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).filename(), "DebugOutput.log");
  // The default path's folder must hold the test binary test_app_unit, which makes it the
  // executable's own directory.
  EXPECT_TRUE(fs::exists(fs::path(path).parent_path() / "test_app_unit"));
}

}  // namespace
