// Throughput of the decompression library's decoders against the libraries and tools that do the
// same job, on the same inputs, in one run. Prints MB/s of decompressed output and our/their ratio.
//
//   decompress_bench [--size MiB] [--runs N] [--only gzip|bzip2|xz|lzma|lzw] [--dir folder]
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "media/decompress/decompress.h"
#include "platform/raw_fd.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

namespace {

// Size of every input read and every output window: 262144 bytes (256 KiB), shared by ReadChunks
// and each library loop.
constexpr unsigned kChunk = 262144;

// Filled by the decoder's write callback; main compares bytes and crc with the source data to
// verify a decode before timing it.
struct Sink {
  std::uint64_t bytes = 0;
  std::uint32_t crc = 0;
};

// Checked-pass callback: adds count to bytes and folds the data into a running zlib CRC-32 that
// starts from 0. When the output matches, crc then equals crc32 of the original. Returning count
// reports the whole block as taken.
int SinkWrite(void* context, int, const void* data, unsigned count) {
  auto* sink = static_cast<Sink*>(context);
  sink->bytes += count;
  sink->crc = static_cast<std::uint32_t>(crc32(sink->crc, static_cast<const Bytef*>(data), count));
  return static_cast<int>(count);
}

// Timing-pass callback: counts bytes only, so timed runs carry no checksum cost.
int SinkWriteFast(void* context, int, const void*, unsigned count) {
  static_cast<Sink*>(context)->bytes += count;
  return static_cast<int>(count);
}

void IgnoreMessage(const char*, ...) {}

// The best of several runs, in processor time of this process (other work on a shared machine
// disturbs it less than wall time), or in wall time for jobs that run another program.
double Seconds(const std::function<void()>& job, int runs, bool wall = false) {
  // Starting at 1e30 makes the first run the best; with runs of zero or less the loop never runs
  // and 1e30 is returned.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // std::clock counts only this process's processor time, not a program started through Run,
    // which is why the lzw tool is timed by wall time.
    std::clock_t c0 = std::clock();
    job();
    double s = wall ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                    : static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (s < best) best = s;
  }
  return best;
}

// Streams a file through a reader of 256 KiB steps.
template <class Feed>
void ReadChunks(const std::string& path, Feed feed) {
  int fd = testsupport::OpenHostFileForReading(path);
  std::vector<unsigned char> in(kChunk);
  for (;;) {
    // Reading ends when RawFdRead returns zero or less, or when feed returns false (a decoder
    // reached its stream end or failed).
    int n = platform::RawFdRead(fd, in.data(), kChunk);
    if (n <= 0) break;
    if (!feed(in.data(), static_cast<unsigned>(n))) break;
  }
  platform::RawFdClose(fd);
}

std::uint64_t ZlibGunzip(const std::string& path) {
  // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream z{};
  // Window bits 31 is 15 plus 16, which tells zlib to expect and check a gzip header and trailer
  // rather than a zlib stream.
  inflateInit2(&z, 31);
  std::vector<unsigned char> out(kChunk);
  std::uint64_t total = 0;
  ReadChunks(path, [&](unsigned char* p, unsigned n) {
    z.next_in = p;
    z.avail_in = n;
    while (z.avail_in > 0) {
      // Each pass gets a fresh output window that is overwritten, since only the byte total
      // matters.
      z.next_out = out.data();
      z.avail_out = kChunk;
      int r = inflate(&z, Z_NO_FLUSH);
      // avail_out is the unused space, so kChunk minus it is the output produced; 100000 left
      // means 162144 bytes.
      total += kChunk - z.avail_out;
      // Stream end stops ReadChunks, so only the first gzip member is counted; Z_BUF_ERROR is not
      // treated as failure.
      if (r == Z_STREAM_END) return false;
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
    }
    return true;
  });
  inflateEnd(&z);
  return total;
}

std::uint64_t LibBunzip(const std::string& path) {
  bz_stream z{};
  // Verbosity 0 and small 0, which selects bzip2's faster, more memory-hungry decoding mode.
  BZ2_bzDecompressInit(&z, 0, 0);
  std::vector<char> out(kChunk);
  std::uint64_t total = 0;
  ReadChunks(path, [&](unsigned char* p, unsigned n) {
    z.next_in = reinterpret_cast<char*>(p);
    z.avail_in = n;
    while (z.avail_in > 0) {
      z.next_out = out.data();
      z.avail_out = kChunk;
      int r = BZ2_bzDecompress(&z);
      total += kChunk - z.avail_out;
      // Anything but BZ_OK, including BZ_STREAM_END, stops reading.
      if (r != BZ_OK) return false;
    }
    return true;
  });
  BZ2_bzDecompressEnd(&z);
  return total;
}

std::uint64_t LibLzma(const std::string& path, bool alone) {
  lzma_stream z = LZMA_STREAM_INIT;
  // alone selects the .lzma decoder, otherwise the .xz stream decoder; UINT64_MAX sets no memory
  // limit.
  lzma_ret init = alone ? lzma_alone_decoder(&z, UINT64_MAX) : lzma_stream_decoder(&z, UINT64_MAX, 0);
  if (init != LZMA_OK) return 0;
  std::vector<unsigned char> out(kChunk);
  std::uint64_t total = 0;
  ReadChunks(path, [&](unsigned char* p, unsigned n) {
    z.next_in = p;
    z.avail_in = n;
    while (z.avail_in > 0) {
      z.next_out = out.data();
      z.avail_out = kChunk;
      lzma_ret r = lzma_code(&z, LZMA_RUN);
      total += kChunk - z.avail_out;
      if (r != LZMA_OK) return false;
    }
    return true;
  });
  // drain what the decoder still holds
  for (;;) {
    z.next_out = out.data();
    z.avail_out = kChunk;
    lzma_ret r = lzma_code(&z, LZMA_FINISH);
    total += kChunk - z.avail_out;
    // Stops on stream end or error, or once a call produced nothing (avail_out still kChunk).
    if (r != LZMA_OK || z.avail_out == kChunk) break;
  }
  lzma_end(&z);
  return total;
}

// Decodes the whole file with the library: UncompressInit installs the sink callback,
// UncompressFromHandles reads the descriptor (passed as both handles) as the given kind, and
// UncompressExit tears it down. A negative result is returned as 0. sinkOut receives the count and
// CRC for the checked pass.
std::uint64_t Ours(const std::string& path, int kind, bool checkCrc, Sink* sinkOut = nullptr) {
  Sink sink;
  UncompressInit(IgnoreMessage, nullptr, checkCrc ? SinkWrite : SinkWriteFast, nullptr, nullptr, &sink);
  int fd = testsupport::OpenHostFileForReading(path);
  std::int64_t r = UncompressFromHandles(fd, fd, kind);
  platform::RawFdClose(fd);
  UncompressExit();
  if (sinkOut) *sinkOut = sink;
  return r < 0 ? 0 : static_cast<std::uint64_t>(r);
}

// Writes the compressed form of data for format to path and returns its bytes; an unknown format
// yields an empty string, still written to path.
std::string Compress(const std::string& format, const std::string& data, const std::string& path) {
  std::string out;
  if (format == "gzip") {
    // The gzip member wraps a level-6 raw deflate with the CRC-32 and the size truncated to 32
    // bits, as the gzip trailer stores it.
    out = testsupport::GzipMember(testsupport::RawDeflate(data, 6), testsupport::Crc32Of(data),
                                  static_cast<std::uint32_t>(data.size()));
  } else if (format == "bzip2") {
    // Output room is input plus one fiftieth plus 4096 bytes; 64 MiB of input gives 67108864 +
    // 1342177 + 4096 = 68455137.
    out.resize(data.size() + data.size() / 50 + 4096);
    unsigned len = static_cast<unsigned>(out.size());
    // Block size 9 (900 k blocks), verbosity 0, work factor 0 (the library default); len comes
    // back as the bytes written.
    BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9, 0,
                             0);
    out.resize(len);
  } else if (format == "xz" || format == "lzma") {
    lzma_stream z = LZMA_STREAM_INIT;
    if (format == "xz") {
      if (lzma_easy_encoder(&z, 6, LZMA_CHECK_CRC64) != LZMA_OK) return out;
    } else {
      lzma_options_lzma opt;
      lzma_lzma_preset(&opt, 6);
      if (lzma_alone_encoder(&z, &opt) != LZMA_OK) return out;
    }
    // One buffer holds the whole output; LZMA_FINISH is repeated until the result is no longer
    // LZMA_OK, and total_out trims the buffer.
    out.resize(data.size() + data.size() / 2 + 65536);
    z.next_in = reinterpret_cast<const uint8_t*>(data.data());
    z.avail_in = data.size();
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    z.avail_out = out.size();
    while (lzma_code(&z, LZMA_FINISH) == LZMA_OK) {
    }
    out.resize(z.total_out);
    lzma_end(&z);
  } else if (format == "lzw") {
    // The external compress tool with 16-bit codes reads a temporary .raw file and writes path
    // itself, so the bytes are read back instead of written here.
    testsupport::WriteFileBytes(path + ".raw", data);
    testsupport::Run("compress -b16 -c " + testsupport::ShellQuote(path + ".raw") + " > " +
                     testsupport::ShellQuote(path));
    std::remove((path + ".raw").c_str());
    return testsupport::ReadFileBytes(path);
  }
  testsupport::WriteFileBytes(path, out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  int runs = 5;
  std::string only;
  std::string dirArg;
  // Options are read in pairs; a final option without a value and any unknown name are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
    if (a == "--dir") dirArg = argv[i + 1];
  }
  testsupport::TempDir temp;
  // temp is created even when --dir is given.
  std::string dir = dirArg.empty() ? temp.path() : dirArg;
  struct Format {
    const char* name;
    int kind;
    // Lowest accepted ratio of their time to ours; gzip's 0.8 lets our decoder take up to 1.25
    // times zlib's time.
    double goal;
    const char* theirs;
  };
  const Format formats[] = {
      {"gzip", kCompressionGzip, 0.8, "zlib"},      {"bzip2", kCompressionBzip2, 1.0, "libbz2"},
      {"xz", kCompressionXz, 0.8, "liblzma"},       {"lzma", kCompressionLzmaAlone, 0.8, "liblzma"},
      {"lzw", kCompressionLzw, 1.0, "compress -d"},
  };
  std::printf("%-8s %-7s %10s %12s %12s %8s %6s\n", "format", "data", "packed MB", "ours MB/s", "theirs MB/s", "ratio",
              "goal");
  bool allMet = true;
  for (const char* sample : {"text", "binary"}) {
    // mib << 20 converts MiB to bytes: 64 gives 67108864.
    std::string data = testsupport::SampleData(sample, mib << 20, 11);
    std::uint32_t want = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    for (const Format& f : formats) {
      if (!only.empty() && only != f.name) continue;
      std::string path = dir + "/" + sample + "." + f.name;
      std::string packed = Compress(f.name, data, path);
      Sink check;
      // An untimed pass with the CRC runs first; a mismatch is reported, skips timing and makes
      // the exit status 1.
      Ours(path, f.kind, true, &check);
      if (check.bytes != data.size() || check.crc != want) {
        std::printf("%-8s %-7s our output differs (%llu bytes)\n", f.name, sample,
                    static_cast<unsigned long long>(check.bytes));
        allMet = false;
        continue;
      }
      // Our decoder is timed like the tool when the tool is a program: wall time, whole file.
      double ours = Seconds([&] { Ours(path, f.kind, false); }, runs, std::string(f.name) == "lzw");
      double theirs;
      std::string f2 = f.name;
      if (f2 == "gzip")
        theirs = Seconds([&] { ZlibGunzip(path); }, runs);
      else if (f2 == "bzip2")
        theirs = Seconds([&] { LibBunzip(path); }, runs);
      else if (f2 == "xz")
        theirs = Seconds([&] { LibLzma(path, false); }, runs);
      else if (f2 == "lzma")
        theirs = Seconds([&] { LibLzma(path, true); }, runs);
      else
        // ncompress's own decoder: the "uncompress" first on PATH may be gzip's wrapper.
        theirs = Seconds([&] { testsupport::Run("compress -d -c " + testsupport::ShellQuote(path) + " > /dev/null"); },
                         runs, true);
      double mb = static_cast<double>(data.size()) / 1e6;
      // Above 1 means our decoder is faster: theirs 0.5 s against ours 0.4 s gives 1.25.
      double ratio = theirs / ours;
      if (ratio < f.goal) allMet = false;
      // Both speeds divide the decompressed size in decimal MB, so the columns compare directly;
      // the packed column is the compressed size.
      std::printf("%-8s %-7s %10.1f %12.1f %12.1f %8.2f %6.2f %s\n", f.name, sample, packed.size() / 1e6, mb / ours,
                  mb / theirs, ratio, f.goal, ratio >= f.goal ? "" : "(below goal)");
      std::fflush(stdout);
      // Each compressed file is removed after its timings, so only one sits in the folder at a
      // time.
      std::remove(path.c_str());
    }
  }
  // Exit 0 only when every decode matched and every ratio met its goal.
  return allMet ? 0 : 1;
}
