// The library's entries: initialisation, kinds, parameters, the memory buffer, counting, cancel,
// write failures and where messages go.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "media/decompress/decompress.h"
#include "platform/raw_fd.h"
#include "platform/volume_namespace.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// Shared by Collect and CollectOther. SetUp clears it, so each test sees only its own messages.
std::vector<std::string> seen;
// Formats each message into 512 bytes, and vsnprintf cuts anything longer.
void Collect(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  seen.emplace_back(text);
}
void CollectOther(const char*, ...) { seen.emplace_back("other callback"); }

std::string GzipOf(const std::string& data) {
  return GzipMember(RawDeflate(data), Crc32Of(data), static_cast<std::uint32_t>(data.size()));
}

class DecompressFrame : public ::testing::Test {
 protected:
  void SetUp() override { seen.clear(); }
  // Ends the library after every test, so each test begins uninitialised whatever the previous one
  // did.
  void TearDown() override { UncompressExit(); }
  TempDir dir;
};

}  // namespace

TEST_F(DecompressFrame, RefusesCallsWhileNotInitialised) {
  WriteFileBytes(dir / "a.gz", GzipOf("hello"));
  char buf[16];
  // Covers the state before any init and the state after an init followed by exit. Both must
  // refuse the calls and print to standard output.
  for (bool afterExit : {false, true}) {
    if (afterExit) {
      UncompressInit(Collect, nullptr, nullptr, nullptr, nullptr, nullptr);
      UncompressExit();
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UncompressToBuffer((dir / "a.gz").c_str(), buf, sizeof buf, kCompressionGzip), -1);
    EXPECT_EQ(UncompressFromHandles(0, 1, kCompressionGzip), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error: The library has not been initialized\nError: The library has not been initialized\n");
  }
  // Collect was registered in the second pass, yet it got nothing, because after exit the messages
  // go to standard output.
  EXPECT_TRUE(seen.empty());
}

TEST_F(DecompressFrame, SecondInitKeepsTheSettingsInForce) {
  UncompressInit(Collect, nullptr, nullptr, nullptr, nullptr, nullptr);
  UncompressInit(CollectOther, nullptr, nullptr, nullptr, nullptr, nullptr);
  char buf[4];
  EXPECT_EQ(UncompressToBuffer((dir / "missing").c_str(), buf, sizeof buf, kCompressionGzip), -1);
  // One message, and it came from Collect, so the second init neither replaced the callback nor
  // added a second one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "Error: Could not open '" + (dir / "missing") + "' (errno: 2)");
}

TEST_F(DecompressFrame, KindsOutsideTheDecoders) {
  WriteFileBytes(dir / "a.gz", GzipOf("hello"));
  struct Case {
    int kind;
    const char* message;
  } cases[] = {
      {kCompressionNone, "Error: This compression type is not supported"},
      {kCompressionReserved, "Error: This compression type is not supported"},
      {8, "Error: Unsupported compression format"},
      {-1, "Error: Unsupported compression format"},
      {1 << 20, "Error: Unsupported compression format"},
  };
  // The same descriptor is passed as both source and target, so only the kind can cause the
  // rejection.
  UncompressInit(Collect, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    char buf[8];
    seen.clear();
    EXPECT_EQ(UncompressToBuffer((dir / "a.gz").c_str(), buf, sizeof buf, c.kind), -1);
    int fd = OpenHostFileForReading(dir / "a.gz");
    EXPECT_EQ(UncompressFromHandles(fd, fd, c.kind), -1);
    platform::RawFdClose(fd);
    // Each case gives exactly one message per entry point, and both entry points use the same
    // wording for the same kind.
    EXPECT_EQ(seen, (std::vector<std::string>{c.message, c.message}));
  }
}

TEST_F(DecompressFrame, BadParametersAndHandles) {
  WriteFileBytes(dir / "a.gz", GzipOf("hello"));
  UncompressInit(Collect, nullptr, nullptr, nullptr, nullptr, nullptr);
  char buf[8];
  // Null path, null buffer and zero size each give "Invalid parameter". An empty path instead gets
  // as far as the open, which fails with errno 2.
  EXPECT_EQ(UncompressToBuffer(nullptr, buf, sizeof buf, kCompressionGzip), -1);
  EXPECT_EQ(UncompressToBuffer((dir / "a.gz").c_str(), nullptr, 8, kCompressionGzip), -1);
  EXPECT_EQ(UncompressToBuffer((dir / "a.gz").c_str(), buf, 0, kCompressionGzip), -1);
  EXPECT_EQ(UncompressToBuffer("", buf, sizeof buf, kCompressionGzip), -1);
  int fd = OpenHostFileForReading(dir / "a.gz");
  // A bad source handle is reported before the target is looked at, and a bad target after a good
  // source. Both report errno 9.
  EXPECT_EQ(UncompressFromHandles(-5, fd, kCompressionGzip), -1);
  EXPECT_EQ(UncompressFromHandles(fd, 987654, kCompressionGzip), -1);
  platform::RawFdClose(fd);
  EXPECT_EQ(seen, (std::vector<std::string>{"Error: Invalid parameter", "Error: Invalid parameter",
                                            "Error: Invalid parameter", "Error: Could not open '' (errno: 2)",
                                            "Error: Could not get source descriptor (errno: 9)",
                                            "Error: Could not get target descriptor (errno: 9)"}));
}

TEST_F(DecompressFrame, OpensProgramPaths) {
  std::string data = SampleData("text", 3000, 2);
  WriteFileBytes(dir / "image.img.gz", GzipOf(data));
  // Maps drive letter Q to the temporary directory, so a path such as "Q:\image.img.gz" resolves
  // into it.
  ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'Q', dir.path()));
  UncompressInit(Collect, nullptr, nullptr, nullptr, nullptr, nullptr);
  char buf[512];
  EXPECT_EQ(UncompressToBuffer("Q:\\image.img.gz", buf, sizeof buf, kCompressionGzip), 512);
  EXPECT_EQ(std::string(buf, 512), data.substr(0, 512));
  EXPECT_EQ(UncompressToBuffer("R:\\image.img.gz", buf, sizeof buf, kCompressionGzip), -1);
  // A name with the bytes 0xFF 0xFE fails at the open just like a missing file, with errno 2.
  EXPECT_EQ(UncompressToBuffer("Q:\\bad\xFF\xFEname.gz", buf, sizeof buf, kCompressionGzip), -1);
  // An empty path removes the mapping again, so later tests do not see drive Q.
  platform::VolumeNamespace::SetMountPoint(u'Q', "");
  EXPECT_EQ(seen, (std::vector<std::string>{"Error: Could not open 'R:\\image.img.gz' (errno: 2)",
                                            "Error: Could not open 'Q:\\bad\xFF\xFEname.gz' (errno: 2)"}));
}

TEST_F(DecompressFrame, MemoryBufferTakesAtMostItsCapacity) {
  for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 300000u}) {
    SCOPED_TRACE(size);
    std::string data = SampleData("binary", size, 3);
    WriteFileBytes(dir / "a.gz", GzipOf(data));
    UnpackRun run = UnpackFileToBuffer(dir / "a.gz", 512, kCompressionGzip);
    // The expected count is min(size, 512). For example 513 gives 512 and 511 gives 511, and size
    // 0 gives an empty result with no message.
    std::size_t want = size < 512 ? size : 512;
    EXPECT_EQ(run.result, static_cast<std::int64_t>(want));
    EXPECT_EQ(run.output, data.substr(0, want));
    EXPECT_TRUE(run.messages.empty()) << run.messages.front();
  }
}

TEST_F(DecompressFrame, CountsEveryCompressedByteOfEachCall) {
  std::string data = SampleData("text", 2000000, 4);
  std::string packed = GzipOf(data);
  WriteFileBytes(dir / "a.gz", packed);
  WriteFileBytes(dir / "a.Z", PackLzw(data, 16, true));
  // Two rounds on the same files show that the count restarts with each call instead of adding up.
  for (int round = 0; round < 2; ++round) {
    UnpackRun gz = UnpackFileFromHandles(dir / "a.gz", kCompressionGzip);
    EXPECT_EQ(gz.lastProgress, packed.size());
    // Expects at least one progress report for every 256 KiB of compressed input, and a final
    // count equal to the whole file.
    EXPECT_GE(gz.progressCalls, packed.size() / 262144);
    UnpackRun z = UnpackFileFromHandles(dir / "a.Z", kCompressionLzw, {.readLimit = 4096});
    EXPECT_EQ(z.lastProgress, ReadFileBytes(dir / "a.Z").size());
    EXPECT_TRUE(z.output == data);
  }
}

TEST_F(DecompressFrame, CancelWordStopsTheFirstRead) {
  std::string data = SampleData("text", 10000, 4);
  WriteFileBytes(dir / "a.gz", GzipOf(data));
  WriteFileBytes(dir / "a.Z", PackLzw(data, 16, true));
  // The cancel word is nonzero before the call starts, so the first read fails. The run reports
  // "invalid magic" and counts no input bytes.
  std::atomic<std::uint32_t> cancel{0xC0030005u};
  for (auto [path, kind] :
       {std::pair<std::string, int>{dir / "a.gz", kCompressionGzip}, {dir / "a.Z", kCompressionLzw}}) {
    UnpackRun run = UnpackFileFromHandles(path, kind, {.cancel = &cancel});
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.messages, std::vector<std::string>{"Error: invalid magic"});
    EXPECT_EQ(run.lastProgress, 0u);
  }
}

TEST_F(DecompressFrame, WriteFailuresAreReported) {
  const std::string data = SampleData("text", 100000, 4);
  WriteFileBytes(dir / "a.gz", GzipOf(data));
  WriteFileBytes(dir / "a.Z", PackLzw(data, 16, true));
  struct Case {
    const char* file;
    int kind;
    int writeResult;
    std::int64_t result;
    std::vector<std::string> messages;
  } cases[] = {
      {"a.gz", kCompressionGzip, -5, -1, {"Error: write error: -5"}},
      {"a.gz", kCompressionGzip, 7, -1, {"Error: write error: 7 bytes written but 100000 expected"}},
      {"a.Z", kCompressionLzw, -5, -1, {"Error: write error: -5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A write callback that returns a negative value is echoed in the message. One that returns 7
    // for a larger write is reported as a short write, and the 100000 in that message equals the
    // whole input.
    UnpackRun run = UnpackFileFromHandles(dir / c.file, c.kind, {.writeResult = c.writeResult});
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messages, c.messages);
  }
}

TEST_F(DecompressFrame, MessagesWithoutCallbackGoToStandardOutput) {
  // With no message callback, messages are printed to standard output, one line each.
  UncompressInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  char buf[8];
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(UncompressToBuffer((dir / "nothing").c_str(), buf, sizeof buf, kCompressionGzip), -1);
  // Kind 0 still fails at the open with the same message, so the open failure is reported first.
  EXPECT_EQ(UncompressToBuffer((dir / "nothing").c_str(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: Could not open '" + (dir / "nothing") +
                                                          "' (errno: 2)\nError: Could not open '" + (dir / "nothing") +
                                                          "' (errno: 2)\n");
}
